// TIFF through libtiff, first image of the file. 8-bit contiguous grey and RGB strips (what
// most writers produce) are read scanline by scanline and expanded here, which keeps
// unassociated alpha exact; every other layout goes through libtiff's RGBA reader.
#include <tiffio.h>

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "convert/decode_formats.h"

namespace conv {

namespace {

struct MemoryFile {
  const std::uint8_t* data;
  std::uint64_t size;
  std::uint64_t pos = 0;
  std::string error;  // libtiff's first error message
};

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (n <= 0 || f->pos >= f->size) return 0;
  const std::uint64_t count = std::min<std::uint64_t>(std::uint64_t(n), f->size - f->pos);
  std::memcpy(buf, f->data + f->pos, count);
  f->pos += count;
  return tmsize_t(count);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR)
    base = f->pos;
  else if (whence == SEEK_END)
    base = f->size;
  // libtiff passes negative relative offsets as wrapped unsigned values.
  f->pos = base + off;
  return f->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
  auto* f = static_cast<MemoryFile*>(user);
  if (f->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    // The function name in module is noise to a user; libtiff often also starts the text
    // with the handle's name, which is "TIFF" and would double the prefix added later.
    (void)module;
    f->error = std::strncmp(text, "TIFF: ", 6) == 0 ? text + 6 : text;
  }
  return 1;  // handled: nothing reaches libtiff's default stderr handler
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffClose {
  void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const noexcept { TIFFOpenOptionsFree(o); }
};

std::string tiff_error(const MemoryFile& f, const char* fallback) {
  return "TIFF: " + (f.error.empty() ? std::string(fallback) : f.error);
}

// What the first extra sample means for the direct path.
enum class Alpha { none, straight, premultiplied };

Alpha extra_alpha(TIFF* tif) {
  std::uint16_t count = 0;
  std::uint16_t* kinds = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count == 0 || !kinds) return Alpha::none;
  if (kinds[0] == EXTRASAMPLE_ASSOCALPHA) return Alpha::premultiplied;
  if (kinds[0] == EXTRASAMPLE_UNASSALPHA) return Alpha::straight;
  return Alpha::none;
}

// 8-bit, contiguous, strips, top-left, grey or RGB (with extra samples): read directly.
bool direct_layout(TIFF* tif, std::uint16_t photometric, std::uint16_t spp) {
  std::uint16_t bps = 0, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT, format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  if (TIFFIsTiled(tif) || bps != 8 || planar != PLANARCONFIG_CONTIG || orientation != ORIENTATION_TOPLEFT ||
      format != SAMPLEFORMAT_UINT || spp > 16)
    return false;
  return (photometric == PHOTOMETRIC_MINISBLACK && spp >= 1) || (photometric == PHOTOMETRIC_RGB && spp >= 3);
}

bool read_direct(TIFF* tif, RgbaImage& img, std::uint16_t photometric, std::uint16_t spp) {
  const unsigned base = photometric == PHOTOMETRIC_RGB ? 3 : 1;
  const Alpha alpha = spp > base ? extra_alpha(tif) : Alpha::none;
  const std::uint64_t line_size = std::uint64_t(TIFFScanlineSize64(tif));
  if (line_size < std::uint64_t(img.width()) * spp) return false;
  std::vector<std::uint8_t> line(line_size);
  for (std::uint32_t y = 0; y < img.height(); ++y) {
    if (TIFFReadScanline(tif, line.data(), y, 0) < 0) return false;
    const std::uint8_t* s = line.data();
    std::uint8_t* d = img.row(y);
    for (std::uint32_t x = 0; x < img.width(); ++x, s += spp, d += 4) {
      if (base == 3) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
      } else {
        d[0] = d[1] = d[2] = s[0];
      }
      d[3] = alpha == Alpha::none ? 255 : s[base];
    }
  }
  if (alpha == Alpha::premultiplied) unpremultiply_rgba8(img.data(), std::size_t(img.width()) * img.height());
  return true;
}

bool read_rgba(TIFF* tif, RgbaImage& img, MemoryFile& file) {
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif, message)) {
    if (file.error.empty()) file.error = message;
    return false;
  }
  TIFFRGBAImage reader{};
  if (!TIFFRGBAImageBegin(&reader, tif, /*stop_on_error=*/1, message)) {
    if (file.error.empty()) file.error = message;
    return false;
  }
  reader.req_orientation = ORIENTATION_TOPLEFT;
  // libtiff packs each texel as A<<24 | B<<16 | G<<8 | R: R,G,B,A in memory on little-endian
  // machines. RgbaImage buffers come from operator new[] and are aligned for uint32_t.
  const int ok = TIFFRGBAImageGet(&reader, reinterpret_cast<std::uint32_t*>(img.data()), img.width(), img.height());
  const int alpha = reader.alpha;
  const std::uint16_t photometric = reader.photometric;
  TIFFRGBAImageEnd(&reader);
  if (!ok) return false;

  const std::size_t texels = std::size_t(img.width()) * img.height();
  if constexpr (std::endian::native == std::endian::big) {
    auto* p = reinterpret_cast<std::uint32_t*>(img.data());
    for (std::size_t i = 0; i < texels; ++i) p[i] = __builtin_bswap32(p[i]);
  }
  // The RGBA reader hands associated alpha through as stored, and premultiplies
  // unassociated alpha of RGB images itself; grey with unassociated alpha stays straight.
  if (alpha == EXTRASAMPLE_ASSOCALPHA || (alpha == EXTRASAMPLE_UNASSALPHA && photometric == PHOTOMETRIC_RGB))
    unpremultiply_rgba8(img.data(), texels);
  return true;
}

// Why the file's strips (or tiles) cannot hold the image, or empty. libtiff pads a short
// offset or byte-count table with zeros (only a warning), which would decode the missing
// strips as nothing and report the image as read; every strip must lie inside the file and
// have data.
std::string strile_error(TIFF* tif, std::uint64_t file_size) {
  const std::uint32_t count = TIFFNumberOfStrips(tif);
  if (count == 0) return "TIFF: no image data";
  for (std::uint32_t i = 0; i < count; ++i) {
    int err = 0;
    const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
    const std::uint64_t bytes = err ? 0 : TIFFGetStrileByteCountWithErr(tif, i, &err);
    if (err || bytes == 0 || offset > file_size || bytes > file_size - offset)
      return "TIFF: " + std::string(TIFFIsTiled(tif) ? "tile " : "strip ") + std::to_string(i) + " of " +
             std::to_string(count) + " is missing or past the end of the file";
  }
  return {};
}

}  // namespace

DecodeResult decode_tiff(const std::uint8_t* data, std::size_t size) noexcept {
  try {
    MemoryFile file{data, size, 0, {}};
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) return decode_failure("out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &file);
    // No single allocation of libtiff's beyond a 16-bit RGBA image at the size limit.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(MAX_IMAGE_TEXELS * 8));
    // "m": no memory mapping; every read goes through mem_read.
    std::unique_ptr<TIFF, TiffClose> tif(TIFFClientOpenExt("TIFF", "rm", &file, mem_read, mem_write, mem_seek,
                                                           mem_close, mem_size, mem_map, mem_unmap, options.get()));
    if (!tif) return decode_failure(tiff_error(file, "cannot open"));

    std::uint32_t width = 0, height = 0;
    std::uint16_t photometric = 0, spp = 1;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
      return decode_failure(tiff_error(file, "no image size"));
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    const bool has_photometric = TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric) != 0;

    if (std::string e = image_size_error(width, height); !e.empty()) return decode_failure(std::move(e));
    if (std::string e = strile_error(tif.get(), size); !e.empty()) return decode_failure(std::move(e));
    ImageOrError out = allocate_image(width, height);
    if (!out.image) return decode_failure(std::move(out.error));

    const bool ok = has_photometric && direct_layout(tif.get(), photometric, spp)
                        ? read_direct(tif.get(), *out.image, photometric, spp)
                        : read_rgba(tif.get(), *out.image, file);
    if (!ok) return decode_failure(tiff_error(file, "cannot read the image data"));

    return decode_success(std::move(out.image));
  } catch (...) {
    return decode_failure("out of memory");
  }
}

}  // namespace conv
