#include "convert/convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "convert/blocks.h"
#include "convert/decode.h"
#include "convert/resample.h"
#include "texture/texture.h"

namespace conv {
namespace {

std::string errno_text(int err, const std::string& path) {
  return std::string(std::strerror(err)) + ": '" + path + "'";
}

std::string parent_dir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The output file while it is being written. Linux gives it no name at all (O_TMPFILE) and
// links it under a temporary name only once complete, so a failure leaves nothing behind
// that would have to be deleted; elsewhere it is a named temporary file removed on failure.
// Either way the final name is taken over by one rename(), so a reader never sees a partial
// file there and an earlier file survives a failed conversion.
class OutputFile {
 public:
  explicit OutputFile(std::string target) : target_(std::move(target)) {}
  ~OutputFile() {
    if (file_) std::fclose(file_);
    if (!temp_name_.empty()) ::unlink(temp_name_.c_str());
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Empty on success, else the error text.
  std::string open() {
    const std::string dir = parent_dir(target_);
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) anonymous_ = true;
#endif
    if (fd < 0) {
      // A named temporary file, created exclusively with the usual 0666 & ~umask (mkstemp
      // would make it 0600, and reading the umask to mend that is not thread-safe).
      for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        std::string name = temp_candidate(attempt);
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
          temp_name_ = name;
        } else if (errno != EEXIST) {
          return errno_text(errno, target_);
        }
      }
      if (fd < 0) return errno_text(EEXIST, target_);
    }
    fd_ = fd;
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
      const int err = errno;
      ::close(fd);
      return errno_text(err, target_);
    }
    return {};
  }

  std::FILE* stream() const { return file_; }

  // Flushes, closes and moves the file to its final name. Empty on success.
  std::string commit() {
    if (std::fflush(file_) != 0 || std::ferror(file_)) return errno_text(errno ? errno : EIO, target_);
    if (anonymous_) {
      // Give the unnamed file a unique temporary name, then rename it over the target.
      const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
      for (int attempt = 0; attempt < 100 && temp_name_.empty(); ++attempt) {
        std::string name = temp_candidate(attempt);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          temp_name_ = name;
        } else if (errno != EEXIST) {
          return errno_text(errno, target_);
        }
      }
      if (temp_name_.empty()) return errno_text(EEXIST, target_);
    }
    const int rc = std::fclose(file_);
    file_ = nullptr;
    if (rc != 0) return errno_text(errno, target_);
    if (std::rename(temp_name_.c_str(), target_.c_str()) != 0) return errno_text(errno, target_);
    temp_name_.clear();
    return {};
  }

 private:
  std::string temp_candidate(int attempt) const {
    return target_ + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(attempt);
  }

  std::string target_;
  std::string temp_name_;
  std::FILE* file_ = nullptr;
  int fd_ = -1;
  bool anonymous_ = false;
};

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
                                std::uint32_t target_h, const std::string& format, bool generate_mips,
                                bool keep_aspect, Pace pace) noexcept {
  try {
    if (target_w == 0 || target_h == 0 || !rgba_bytes(target_w, target_h))
      return {false, "失败: invalid target size " + std::to_string(target_w) + "x" + std::to_string(target_h)};

    // Every road streams where the decoder gives rows: a decoded image is never held for
    // them. A conversion alone shares the threads: they filter the rows already decoded while
    // the decoder makes the next ones.
    const bool share_threads = pace == Pace::automatic && tbb::this_task_arena::max_concurrency() > 1;
    OpenedImage source = open_image(input, true);
    if (!source.rows && !source.whole) return {false, "无法打开: " + source.whole.error};
    const std::uint32_t sw = source.rows ? source.rows->width() : source.whole.image->width();
    const std::uint32_t sh = source.rows ? source.rows->height() : source.whole.image->height();

    // Fitting resamples to the fitted rectangle, then places that on the canvas.
    const bool fitted = keep_aspect && sw != sh;
    const FitRect r = fitted ? fit_rect(sw, sh, target_w, target_h) : FitRect{0, 0, target_w, target_h};
    std::optional<RgbaImage> work;
    if (source.rows) {
      work = resample_rows(*source.rows, r.width, r.height, share_threads);
      if (!work) {
        if (std::string err = source.rows->error(); !err.empty()) return {false, "无法打开: " + err};
        // The fast road gave up part-way: the whole decode judges the file.
        source.whole = source.rows->decode_whole();
        source.rows.reset();
        if (!source.whole) return {false, "无法打开: " + source.whole.error};
      }
    }
    if (!work) work = resample(source.whole.image->view(), r.width, r.height);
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
    Block buf = allocate_block(tex::level_size(levels.front().width(), levels.front().height(), format));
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
