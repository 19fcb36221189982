// GIF through giflib, first frame only. Records are read one at a time up to the first
// image, so a long animation costs no more than its first frame. Texels outside that frame
// and texels of the frame's transparent index are (0, 0, 0, 0).
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "convert/decode_formats.h"

namespace conv {

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
};

int read_bytes(GifFileType* gif, GifByteType* buf, int n) {
  auto* r = static_cast<Reader*>(gif->UserData);
  if (n <= 0) return 0;
  const std::size_t count = std::min<std::size_t>(std::size_t(n), r->size - r->pos);
  std::memcpy(buf, r->data + r->pos, count);
  r->pos += count;
  return int(count);
}

struct GifClose {
  void operator()(GifFileType* gif) const noexcept {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};

std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return std::string("GIF: ") + (text ? text : "unknown error");
}

}  // namespace

DecodeResult decode_gif(const std::uint8_t* data, std::size_t size) noexcept {
  try {
    Reader reader{data, size};
    int err = 0;
    std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&reader, read_bytes, &err));
    if (!gif) return decode_failure(gif_error(err));
    // The logical screen alone may already be over the limit; say so before reading on.
    if (!rgba_bytes(std::max(gif->SWidth, 1), std::max(gif->SHeight, 1)))
      return decode_failure(too_large_text(std::uint64_t(gif->SWidth), std::uint64_t(gif->SHeight)));

    int transparent = -1;  // from the graphic control extension before the first image
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return decode_failure(gif_error(gif->Error));
      if (type == TERMINATE_RECORD_TYPE) return decode_failure("GIF: no image in the file");
      if (type == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return decode_failure(gif_error(gif->Error));
        // Graphic control block: length 4, flags (bit 0: transparency), delay, index.
        if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) transparent = (block[1] & 0x01) ? block[4] : -1;
        while (block) {
          if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return decode_failure(gif_error(gif->Error));
        }
        continue;
      }
      if (type != IMAGE_DESC_RECORD_TYPE) continue;

      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return decode_failure(gif_error(gif->Error));
      const GifImageDesc& frame = gif->Image;
      if (frame.Left < 0 || frame.Top < 0 || frame.Width <= 0 || frame.Height <= 0)
        return decode_failure("GIF: invalid frame size");
      // A frame reaching past a too-small logical screen widens the canvas instead of being cut.
      const std::uint64_t canvas_w = std::max<std::uint64_t>(gif->SWidth, std::uint64_t(frame.Left) + frame.Width);
      const std::uint64_t canvas_h = std::max<std::uint64_t>(gif->SHeight, std::uint64_t(frame.Top) + frame.Height);
      const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
      if (!map || !map->Colors || map->ColorCount <= 0) return decode_failure("GIF: no colour table");
      // An LZW code is at least two bits and stands for at most 4096 texels, so the rest of
      // the file bounds the frame it can hold; a frame beyond that is damaged and is refused
      // before its canvas is allocated.
      if (std::uint64_t(frame.Width) * std::uint64_t(frame.Height) > (std::uint64_t(size - reader.pos) * 4 + 1) * 4096)
        return decode_failure("GIF: image data too short for a " + std::to_string(frame.Width) + "x" +
                              std::to_string(frame.Height) + " frame");

      ImageOrError out = allocate_image(canvas_w, canvas_h, /*zero=*/true);
      if (!out.image) return decode_failure(std::move(out.error));
      RgbaImage& img = *out.image;

      std::uint8_t palette[256][4] = {};  // indices past the table's end stay black
      for (int i = 0; i < std::min(map->ColorCount, 256); ++i) {
        palette[i][0] = map->Colors[i].Red;
        palette[i][1] = map->Colors[i].Green;
        palette[i][2] = map->Colors[i].Blue;
        palette[i][3] = 255;
      }
      if (transparent >= 0) std::memset(palette[transparent], 0, 4);

      // Interlaced frames store rows in four passes: every 8th from 0, every 8th from 4,
      // every 4th from 2, every 2nd from 1.
      static constexpr int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      const int passes = frame.Interlace ? 4 : 1;
      std::vector<GifPixelType> line(std::size_t(frame.Width));
      for (int pass = 0; pass < passes; ++pass) {
        const int start = frame.Interlace ? kStart[pass] : 0, step = frame.Interlace ? kStep[pass] : 1;
        for (int y = start; y < frame.Height; y += step) {
          if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR)
            return decode_failure(gif_error(gif->Error));
          std::uint8_t* d = img.row(std::uint32_t(frame.Top + y)) + std::size_t(frame.Left) * 4;
          for (int x = 0; x < frame.Width; ++x, d += 4) std::memcpy(d, palette[line[std::size_t(x)]], 4);
        }
      }
      return decode_success(std::move(out.image));
    }
  } catch (...) {
    return decode_failure("out of memory");
  }
}

}  // namespace conv
