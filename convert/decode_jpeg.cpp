// JPEG through libjpeg-turbo. libjpeg reports fatal errors by calling error_exit, which by
// default ends the process; ours longjmps back instead. Only trivially destructible objects
// live in the frames between setjmp and a longjmp: the C++ state is owned by decode_jpeg.
#include <csetjmp>
#include <cstdio>
#include <climits>

#include <jpeglib.h>
#include <jerror.h>

#include "convert/decode_formats.h"

namespace conv {

namespace {

struct JpegErrorMgr {
  jpeg_error_mgr pub;  // first, so libjpeg's pointer is also ours
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr cinfo, int level) {
  // A file that ends early is only a warning to libjpeg (it pads with grey); a truncated
  // input is a failed decode here. Other warnings (stray bytes between markers) are common
  // in real files and are ignored, as is libjpeg's trace output.
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error(cinfo);
}

// Reads the header and chooses the output colour space. False after a libjpeg error.
bool read_header(jpeg_decompress_struct* cinfo, JpegErrorMgr* err) {
  if (setjmp(err->jump)) return false;
  jpeg_read_header(cinfo, TRUE);
  // CMYK and YCCK arrive as CMYK for our own conversion; everything else (grey, YCbCr, RGB)
  // libjpeg-turbo converts straight to RGBA with alpha 255.
  if (cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK)
    cinfo->out_color_space = JCS_CMYK;
  else
    cinfo->out_color_space = JCS_EXT_RGBA;
  return true;
}

// Decodes every scanline into pixels (rows of width * 4 bytes). False after a libjpeg error.
bool read_pixels(jpeg_decompress_struct* cinfo, JpegErrorMgr* err, std::uint8_t* pixels) {
  if (setjmp(err->jump)) return false;
  jpeg_start_decompress(cinfo);
  const std::size_t pitch = std::size_t(cinfo->output_width) * 4;
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = pixels + std::size_t(cinfo->output_scanline) * pitch;
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

void cmyk_to_rgba(std::uint8_t* p, std::size_t texels, bool inverted) {
  for (std::size_t i = 0; i < texels; ++i, p += 4) {
    // Adobe's writers store 255 - ink; a plain CMYK file stores the ink itself.
    unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    p[0] = std::uint8_t((c * k + 127) / 255);
    p[1] = std::uint8_t((m * k + 127) / 255);
    p[2] = std::uint8_t((y * k + 127) / 255);
    p[3] = 255;
  }
}

struct Decompressor {
  jpeg_decompress_struct cinfo{};
  JpegErrorMgr err{};
  bool created = false;
  ~Decompressor() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool create(Decompressor& d, const std::uint8_t* data, std::size_t size) {
  d.cinfo.err = jpeg_std_error(&d.err.pub);
  d.err.pub.error_exit = on_error;
  d.err.pub.emit_message = on_message;
  if (setjmp(d.err.jump)) return false;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  jpeg_mem_src(&d.cinfo, data, static_cast<unsigned long>(size));
  return true;
}

}  // namespace

DecodeResult decode_jpeg(const std::uint8_t* data, std::size_t size) noexcept {
  try {
    if (size > ULONG_MAX) return decode_failure("JPEG: file too large");
    Decompressor d;
    if (!create(d, data, size) || !read_header(&d.cinfo, &d.err))
      return decode_failure(std::string("JPEG: ") + d.err.message);

    ImageOrError out = allocate_image(d.cinfo.image_width, d.cinfo.image_height);
    if (!out.image) return decode_failure(std::move(out.error));
    if (!read_pixels(&d.cinfo, &d.err, out.image->data()))
      return decode_failure(std::string("JPEG: ") + d.err.message);
    if (d.cinfo.output_width != out.image->width() || d.cinfo.output_height != out.image->height())
      return decode_failure("JPEG: unexpected decoded size");

    if (d.cinfo.out_color_space == JCS_CMYK)
      cmyk_to_rgba(out.image->data(), std::size_t(out.image->width()) * out.image->height(),
                   d.cinfo.saw_Adobe_marker != 0);

    return decode_success(std::move(out.image));
  } catch (...) {
    return decode_failure("out of memory");
  }
}

}  // namespace conv
