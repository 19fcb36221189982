// Separable Lanczos resampling of RGBA images, colour weighted by alpha.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "convert/image.h"

namespace conv {

inline constexpr int LANCZOS_RADIUS = 3;

// Weights are fixed point with this many fraction bits: every window's weights sum to exactly
// WEIGHT_ONE, so a constant image stays constant.
inline constexpr int WEIGHT_BITS = 14;
inline constexpr std::int32_t WEIGHT_ONE = 1 << WEIGHT_BITS;

// The filter taps of one axis: output texel i reads count[i] consecutive source texels
// starting at start[i], with weights w[i * stride .. i * stride + count[i]). Source indices
// past either edge are clamped to the edge texel (their weights are folded into it), and
// every output's weights sum to WEIGHT_ONE.
struct AxisWeights {
  std::vector<std::int32_t> start;
  std::vector<std::int32_t> count;
  std::vector<std::int16_t> w;
  int stride = 0;
};

// Lanczos weights for resampling src texels to dst texels. When reducing, the kernel is
// stretched by src/dst so that every source texel under the output's footprint takes part
// (a 4:1 reduction filters over 4 * 2 * radius source texels).
AxisWeights lanczos_weights(std::uint32_t src, std::uint32_t dst, int radius = LANCZOS_RADIUS);

// The kernel itself: sinc(x) * sinc(x / radius) for |x| < radius, else 0.
double lanczos(double x, int radius = LANCZOS_RADIUS) noexcept;

// The windows of lanczos_weights(src, dst, radius) with their weights worked out one at a
// time instead of held: an axis reduced a millionfold would need gigabytes of weights, of
// which the resampler uses a few windows at once. start(i) and count(i) are those of
// lanczos_weights, and weight(i, j) for j in [start(i), start(i) + count(i)) is exactly the
// fixed-point weight it holds for source texel j; exact_weight(i, j) is the same weight before
// rounding. Throws std::overflow_error for weights whose sums could leave 32 bits (no
// Lanczos kernel of LANCZOS_RADIUS makes such weights; see the constructor).
class AxisWindows {
 public:
  AxisWindows(std::uint32_t src, std::uint32_t dst, int radius = LANCZOS_RADIUS);
  std::uint32_t size() const noexcept { return std::uint32_t(start_.size()); }
  std::int32_t start(std::uint32_t i) const noexcept { return start_[i]; }
  std::int32_t count(std::uint32_t i) const noexcept { return count_[i]; }
  std::int32_t weight(std::uint32_t i, std::int32_t j) const noexcept;
  double exact_weight(std::uint32_t i, std::int32_t j) const noexcept { return tap_sum(i, j) / sum_[i]; }
  // The largest sum of |weight| over one window, in units of WEIGHT_ONE.
  double largest_abs_sum() const noexcept { return largest_abs_sum_; }

 private:
  // The kernel's taps that fall on source texel j once the edges are clamped, summed; and the
  // same with the edge texels' sums kept from the start.
  double folded(std::uint32_t i, std::int32_t j) const noexcept;
  double tap_sum(std::uint32_t i, std::int32_t j) const noexcept;

  std::int32_t last_;
  int radius_;
  double scale_, fscale_, support_;
  std::vector<std::int32_t> start_, count_;
  std::vector<double> sum_, first_fold_, last_fold_;
  // Where a window rounded tap by tap is made good so that its weights sum to WEIGHT_ONE: on
  // its largest weight, by fix_. (Held windows of many taps are rounded as running sums
  // instead; see the constructor.)
  std::vector<std::int32_t> fix_at_, fix_;
  double largest_abs_sum_ = 0;
  // The weights themselves, window after window, unless there are too many to hold.
  std::vector<std::int16_t> table_;
  std::vector<std::size_t> offset_;
  // Unheld, a long window's weights are its running sums rounded, worked out as they are asked
  // for: where the sums of the last few windows asked stand.
  struct Run {
    std::uint32_t i = UINT32_MAX;
    std::int32_t next = 0;  // the next tap to add
    double sum = 0;         // of the taps before next, in units
    std::int64_t made = 0, before = 0;  // the sum rounded, up to next - 1 and up to next - 2
  };
  struct Runs {
    std::mutex mutex;
    Run slot[16];
  };
  std::int32_t running_weight(std::uint32_t i, std::int32_t j) const noexcept;
  std::unique_ptr<Runs> runs_ = std::make_unique<Runs>();
};

// Resamples src to width x height with the Lanczos filter. Colour is multiplied by alpha
// before filtering and divided by the filtered alpha afterwards, so transparent texels lend
// no colour to their neighbours and fully transparent results are black (0, 0, 0, 0). The
// arithmetic is integer up to that division, which is one IEEE operation per texel, so every
// vector path and every road gives the same bytes.
// Resampling to the same size returns an exact copy. Nothing when memory runs out or a size
// is zero.
std::optional<RgbaImage> resample(const ImageView& src, std::uint32_t width, std::uint32_t height) noexcept;

// The same for a source whose rows come one after another: each row is filtered while it is
// fresh in the cache, added into the few output rows whose windows cover it and dropped, so
// no decoded image is ever held. On the calling thread alone, or with share_threads while
// the shared threads filter the rows already taken as the source makes the next ones. The
// result is byte for byte that of resample() on the whole image. Every row is taken from the
// source, also those no output needs, so that a decoder sees its file to the end. Nothing
// when the source fails, memory runs out or a size is zero.
std::optional<RgbaImage> resample_rows(RowSource& src, std::uint32_t width, std::uint32_t height,
                                       bool share_threads = false) noexcept;

}  // namespace conv
