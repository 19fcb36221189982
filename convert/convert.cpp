#include "convert/convert.h"

#include <tbb/task_arena.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "convert/buffer_pool.h"
#include "convert/decode.h"
#include "convert/files.h"
#include "convert/resample.h"
#include "texture/texture.h"

namespace conv {
namespace {

// src, scaled to r, inside a transparent canvas of the target size: the scaled texels
// replace the canvas texels, no blending.
std::optional<RgbaImage> place(const RgbaImage& scaled, const FitRect& r, std::uint32_t tw, std::uint32_t th) {
  auto canvas = RgbaImage::zeroed(tw, th);
  if (!canvas) return std::nullopt;
  for (std::uint32_t y = 0; y < r.height; ++y)
    std::memcpy(canvas->row(r.y + y) + std::size_t(r.x) * 4, scaled.row(y), std::size_t(r.width) * 4);
  return canvas;
}

void encode_level(const RgbaImage& level, tex::Payload payload, std::uint8_t* out) {
  // The encoders split whole levels across the shared threads themselves.
  switch (payload) {
    case tex::Payload::bc1: return tex::c_dxt1(level.data(), level.width(), level.height(), out);
    case tex::Payload::bc3: return tex::c_dxt5(level.data(), level.width(), level.height(), out);
    case tex::Payload::rgba: return tex::w_rgba(level.data(), level.width(), level.height(), out);
  }
}

}  // namespace

FitRect fit_rect(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t target_w, std::uint32_t target_h) noexcept {
  // In double precision, each product from the one scale: 237 * (1024 / 237) is just below
  // 1024 and truncates to 1023; callers rely on exactly these rectangles.
  const double scale = std::min(double(target_w) / src_w, double(target_h) / src_h);
  FitRect r;
  r.width = std::max<std::uint32_t>(1, std::uint32_t(src_w * scale));
  r.height = std::max<std::uint32_t>(1, std::uint32_t(src_h * scale));
  r.x = (target_w - r.width) / 2;
  r.y = (target_h - r.height) / 2;
  return r;
}

ConversionResult convert_to_dds(const std::string& input, const std::string& output, std::uint32_t target_w,
                                std::uint32_t target_h, const std::string& format, bool generate_mips,
                                bool keep_aspect) noexcept {
  return convert_to_dds(input, output, target_w, target_h, format, generate_mips, keep_aspect, Pace::automatic);
}

ConversionResult convert_to_dds(const std::string& input, const std::string& output, std::uint32_t target_w,
                                std::uint32_t target_h, const std::string& format, bool generate_mips, bool keep_aspect,
                                Pace pace) noexcept {
  return convert_to_dds(InputFile(), input, output, target_w, target_h, format, generate_mips, keep_aspect, pace);
}

ConversionResult convert_to_dds(InputFile input_file, const std::string& input, const std::string& output,
                                std::uint32_t target_w, std::uint32_t target_h, const std::string& format,
                                bool generate_mips, bool keep_aspect, Pace pace) noexcept {
  try {
    if (target_w == 0 || target_h == 0 || !rgba_bytes(target_w, target_h))
      return {false, "失败: invalid target size " + std::to_string(target_w) + "x" + std::to_string(target_h)};

    if (!input_file.is_open())
      if (std::string err = input_file.open(input); !err.empty()) return {false, "无法打开: " + err};
    // Every road streams where the decoder gives rows: a decoded image is never held for
    // them. A conversion alone shares the threads: they filter the rows already decoded while
    // the decoder makes the next ones.
    const bool share_threads = pace == Pace::automatic && tbb::this_task_arena::max_concurrency() > 1;
    OpenedImage source = open_image(std::move(input_file), input, true);
    if (!source.rows && !source.whole) return {false, "无法打开: " + source.whole.error};
    const std::uint32_t sw = source.rows ? source.rows->width() : source.whole.image->width();
    const std::uint32_t sh = source.rows ? source.rows->height() : source.whole.image->height();

    // Fitting resamples to the fitted rectangle, then places that on the canvas.
    const bool fitted = keep_aspect && sw != sh;
    const FitRect r = fitted ? fit_rect(sw, sh, target_w, target_h) : FitRect{0, 0, target_w, target_h};
    std::optional<RgbaImage> work;
    if (source.rows) {
      work = resample_rows(*source.rows, r.width, r.height, share_threads);
      if (!work)
        if (std::string err = source.rows->error(); !err.empty()) return {false, "无法打开: " + err};
    } else {
      work = resample(source.whole.image->view(), r.width, r.height);
    }
    source = OpenedImage{};  // the source is no longer needed; free it before encoding
    if (work && fitted) work = place(*work, r, target_w, target_h);
    if (!work) return {false, "失败: out of memory while resampling"};

    std::vector<RgbaImage> levels;
    if (generate_mips) {
      levels = gen_mips(std::move(*work), 20);
      if (levels.empty()) return {false, "失败: out of memory while building mip levels"};
    } else {
      levels.push_back(std::move(*work));
    }

    OutputFile file(output);
    if (std::string err = file.open(); !err.empty()) return {false, "失败: " + err};
    const std::uint32_t mip_count = generate_mips ? std::uint32_t(levels.size()) : 0;
    if (!tex::w_dds_h(file.stream(), target_w, target_h, format, mip_count))
      return {false, "失败: " + errno_text(errno ? errno : EIO, output)};

    const tex::Payload payload = tex::payload_of(format);
    // The first level is the largest; one buffer serves them all.
    Buffer buf = allocate_buffer(tex::level_size(levels.front().width(), levels.front().height(), format));
    if (!buf) return {false, "失败: out of memory while encoding"};
    for (const RgbaImage& level : levels) {
      const std::size_t size = tex::level_size(level.width(), level.height(), format);
      encode_level(level, payload, buf.get());
      if (std::fwrite(buf.get(), 1, size, file.stream()) != size)
        return {false, "失败: " + errno_text(errno ? errno : EIO, output)};
    }
    if (std::string err = file.commit(); !err.empty()) return {false, "失败: " + err};
    return {true, "OK (" + format + " " + std::to_string(target_w) + "x" + std::to_string(target_h) + ")"};
  } catch (const std::bad_alloc&) {
    return {false, "失败: out of memory"};
  } catch (const std::exception& e) {
    return {false, std::string("失败: ") + e.what()};
  } catch (...) {
    return {false, "失败: unknown error"};
  }
}

}  // namespace conv
