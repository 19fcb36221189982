// JPEG through libjpeg-turbo. libjpeg reports fatal errors by calling error_exit, which by
// default ends the process; ours longjmps back instead. Only trivially destructible objects
// live in the frames between setjmp and a longjmp: the C++ state is owned by JpegRows.
#include <csetjmp>
#include <cstdio>
#include <climits>
#include <memory>
#include <string>
#include <vector>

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
  // A file that ends early, or whose scan data stops at a marker before every block is
  // decoded (a cut file with an end marker put back), is only a warning to libjpeg, which
  // pads the rest with grey; here it is a failed decode. Other warnings (stray bytes between
  // markers) are common in real files and are ignored, as is libjpeg's trace output.
  if (level < 0 && (cinfo->err->msg_code == JWRN_JPEG_EOF || cinfo->err->msg_code == JWRN_HIT_MARKER)) on_error(cinfo);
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

// The rows of one JPEG as libjpeg makes them. Each call that can end in libjpeg's error_exit
// sets its own jump target, in a frame that holds nothing to destroy.
class JpegRows final : public ImageRows {
 public:
  // False, with error() set, when the file cannot be decoded from its header on.
  bool open(const std::uint8_t* data, std::size_t size) {
    if (size > ULONG_MAX) return fail("JPEG: file too large");
    if (!create(d_, data, size) || !read_header(&d_.cinfo, &d_.err))
      return fail(std::string("JPEG: ") + d_.err.message);
    if (std::string e = image_size_error(d_.cinfo.image_width, d_.cinfo.image_height); !e.empty()) return fail(e);
    if (!start(&d_.cinfo, &d_.err)) return fail(std::string("JPEG: ") + d_.err.message);
    if (d_.cinfo.output_width != d_.cinfo.image_width || d_.cinfo.output_height != d_.cinfo.image_height)
      return fail("JPEG: unexpected decoded size");
    row_.resize(std::size_t(d_.cinfo.output_width) * 4);  // next_row's; read_into writes where it is told
    return true;
  }

  std::uint32_t width() const noexcept override { return d_.cinfo.output_width; }
  std::uint32_t height() const noexcept override { return d_.cinfo.output_height; }
  std::string error() const override { return error_; }

  const std::uint8_t* next_row() noexcept override { return read_into(row_.data()) ? row_.data() : nullptr; }
  bool next_row_into(std::uint8_t* out) noexcept override { return read_into(out); }

  // The next row into dst (width * 4 bytes). False, with error() set, after a fault.
  bool read_into(std::uint8_t* dst) noexcept {
    if (!error_.empty()) return false;
    try {
      if (d_.cinfo.output_scanline >= d_.cinfo.output_height) return fail("JPEG: no rows left");
      const JDIMENSION before = d_.cinfo.output_scanline;
      if (!read_row(&d_.cinfo, &d_.err, dst)) return fail(std::string("JPEG: ") + d_.err.message);
      if (d_.cinfo.output_scanline != before + 1) return fail("JPEG: no scanline decoded");
    } catch (...) {
      error_ = "out of memory";  // no room for the text: a short one fits in place
      return false;
    }
    if (d_.cinfo.out_color_space == JCS_CMYK) cmyk_to_rgba(dst, width(), d_.cinfo.saw_Adobe_marker != 0);
    return true;
  }

 private:
  static bool start(jpeg_decompress_struct* cinfo, JpegErrorMgr* err) {
    if (setjmp(err->jump)) return false;
    jpeg_start_decompress(cinfo);
    return true;
  }
  // One scanline; after the last, the rest of the file is read as the whole decode reads it.
  static bool read_row(jpeg_decompress_struct* cinfo, JpegErrorMgr* err, std::uint8_t* row) {
    if (setjmp(err->jump)) return false;
    JSAMPROW r = row;
    jpeg_read_scanlines(cinfo, &r, 1);
    if (cinfo->output_scanline == cinfo->output_height) jpeg_finish_decompress(cinfo);
    return true;
  }
  bool fail(std::string e) {
    error_ = std::move(e);
    return false;
  }

  Decompressor d_;
  std::vector<std::uint8_t> row_;
  std::string error_;
};

}  // namespace

std::unique_ptr<ImageRows> jpeg_rows(const std::uint8_t* data, std::size_t size, std::string& error) noexcept {
  try {
    auto rows = std::make_unique<JpegRows>();
    if (!rows->open(data, size)) {
      error = rows->error();
      return nullptr;
    }
    return rows;
  } catch (...) {
    error = "out of memory";
    return nullptr;
  }
}

DecodeResult decode_jpeg(const std::uint8_t* data, std::size_t size) noexcept {
  try {
    // The same rows, each decoded straight into the image.
    JpegRows rows;
    if (!rows.open(data, size)) return decode_failure(rows.error());
    ImageOrError out = allocate_image(rows.width(), rows.height());
    if (!out.image) return decode_failure(std::move(out.error));
    for (std::uint32_t y = 0; y < rows.height(); ++y)
      if (!rows.read_into(out.image->row(y))) return decode_failure(rows.error());
    return decode_success(std::move(out.image));
  } catch (...) {
    return decode_failure("out of memory");
  }
}

}  // namespace conv
