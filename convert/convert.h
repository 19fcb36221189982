// One image file to one DDS file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "convert/files.h"
#include "convert/image.h"

namespace conv {

struct ConversionResult {
  bool ok = false;
  std::string message;
};

// Decodes input, brings it to RGBA, resamples it to target_w x target_h (stretched, or with
// keep_aspect fitted inside a transparent canvas), optionally builds the mip chain, and writes
// the DDS file in format fmt ("DXT1", "DXT5"; any other tag is uncompressed RGBA). The file
// takes the output's name only when complete (OutputFile), so a failure never leaves a
// partial file nor damages an earlier one.
// Messages: "OK ({fmt} {tw}x{th})", "无法打开: {e}" when the input cannot be decoded,
// "失败: {e}" when creating, encoding or writing the output failed. Never throws.
ConversionResult convert_to_dds(const std::string& input, const std::string& output, std::uint32_t target_w,
                                std::uint32_t target_h, const std::string& format, bool generate_mips = false,
                                bool keep_aspect = false) noexcept;

// How a conversion spends the shared threads. Either way gives the same bytes.
enum class Pace {
  // The conversion has the shared threads to itself: a PNG or JPEG streams its rows from the
  // decoder while the other threads filter the rows already decoded; any other image is
  // decoded whole and its resampling split across them.
  automatic,
  // Other conversions keep every core busy (run_batch): a PNG or JPEG streams, its rows
  // resampled on this thread as they are decoded, while they are still in the cache.
  // Either way neither its decoded image nor (PNG) its gathered image data is ever held.
  among_many,
};
ConversionResult convert_to_dds(const std::string& input, const std::string& output, std::uint32_t target_w,
                                std::uint32_t target_h, const std::string& format, bool generate_mips, bool keep_aspect,
                                Pace pace) noexcept;
// The same for an input the caller has opened already (run_batch opens each input once);
// input names it in messages and, for TGA, by its extension. A file that is not open is
// opened from input.
ConversionResult convert_to_dds(InputFile file, const std::string& input, const std::string& output,
                                std::uint32_t target_w, std::uint32_t target_h, const std::string& format,
                                bool generate_mips, bool keep_aspect, Pace pace) noexcept;

// Where keep_aspect puts a src_w x src_h image inside a target_w x target_h canvas.
struct FitRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};
FitRect fit_rect(std::uint32_t src_w, std::uint32_t src_h, std::uint32_t target_w, std::uint32_t target_h) noexcept;

// The mip chain of image: level 0 is a copy of the image, each further level is the level-0
// image resampled to half the previous size (at least 1), until 1x1 or max_levels levels.
// Empty when memory runs out.
std::vector<RgbaImage> gen_mips(const RgbaImage& image, int max_levels = 20) noexcept;
// The same, taking image over as level 0 instead of copying it.
std::vector<RgbaImage> gen_mips(RgbaImage&& image, int max_levels = 20) noexcept;

// A batch of conversions run concurrently, reported in list order.
struct BatchJob {
  std::string input;
  std::string output;
};
struct BatchOptions {
  std::uint32_t width = 1024, height = 1024;
  std::string format = "DXT5";
  bool generate_mips = false;
  bool keep_aspect = false;
  int jobs = 0;  // conversions at once; 0: one per core
};
// Runs every job and calls, on the calling thread and in list order, on_start(k) just before
// waiting for job k and on_done(k, result) once it has finished. Jobs with the same output
// path are converted one after another in list order, so the later one wins. Either callback
// may be empty.
void run_batch(const std::vector<BatchJob>& jobs, const BatchOptions& options,
               const std::function<void(std::size_t)>& on_start,
               const std::function<void(std::size_t, const ConversionResult&)>& on_done);
// The same, with on_done also given how many seconds job k's own conversion took.
void run_batch(const std::vector<BatchJob>& jobs, const BatchOptions& options,
               const std::function<void(std::size_t)>& on_start,
               const std::function<void(std::size_t, const ConversionResult&, double)>& on_done);

}  // namespace conv
