// Two-pass separable Lanczos. Why colour is weighted by alpha: averaging a red texel of
// alpha 0 with a white texel of alpha 255 should give white at half coverage, not pink;
// the invisible red has no say. Premultiplying (r*a/255) before filtering and dividing by
// the filtered alpha afterwards gives each texel's colour a say in proportion to its
// coverage: (255*0 + 255*255) / (0 + 255) = white.
//
// The arithmetic is fixed point, so that every path gives the same bytes by construction and
// the multiply-adds are the processor's 16-bit ones (pmaddwd: two products and their sum per
// 32-bit lane):
// - a premultiplied texel is colour (c * a + 1) >> 1 and alpha (255 * a + 1) >> 1, in
//   [0, PMAX = 32513]: half units of c * a, a 127th of a level for an opaque colour. It is held
//   in signed 16 bits less BIAS = 16384, which leaves room from -50 % to +151 % of PMAX for
//   what the kernel's lobes make between the passes (the first pass makes at most -28 % to
//   +128 %: (1.55 -/+ 1) / 2, see below), so nothing is clamped there; only the second pass's
//   result is saturated to 16 bits, which takes effect only where the division clamps anyway
//   or for patterns made to ring in both passes at once;
// - weights are 14-bit fixed point (WEIGHT_ONE = 16384) whose window sums are exactly
//   WEIGHT_ONE, so the bias passes through every weighted sum unchanged (sum of w * (p - B) =
//   sum of w * p - B * WEIGHT_ONE) and is taken out only for the division;
// - each pass sums weight times biased channel in 32 bits, exactly, in any order, and rounds
//   back to 16 bits: (sum + 8192) >> 14, saturated to 16 bits;
// - the division by the filtered alpha is float, one correctly rounded IEEE division and
//   multiply per texel, the same operations on every path.
// Why no sum can overflow: every window's sum of |weight| is checked to be at most
// WEIGHT_ABS_LIMIT = 65535 when the weights are made (AxisWindows), and every biased channel
// that is summed is a 16-bit integer, so a sum, and every partial sum in whatever order,
// is at most 65535 * 32768 = 2,147,450,880 < 2^31 - 1 in magnitude (rounding adds 8192:
// still below).
// The check is what makes this hold for any weights; it never fails for this kernel. A
// window's |weights| before rounding add up to at most 1.55 (the kernel sampled at unit
// spacing half a texel off its centre, as a resize by one texel does: 1.534 / 0.994; stretched
// over a reduction's many taps they approach the kernel's own ratio, about 1.25). Rounding
// moves each weight by at most 1/2 a unit and the correction that brings the window to
// WEIGHT_ONE by at most the sum of those: a few units for the short windows where the ratio
// is highest (a long window is rounded as running sums, which moves each weight by at most a
// unit and needs no correction of its own). Measured over every size from 1 to 300 to every size from 1 to 300, and large
// reductions: at most 1.553 * 16384 = 25,444, under 40 % of the limit.
// A reduction by two, the common case (each mip level; a 2048^2 image brought to 1024^2),
// takes roads of its own where the vector paths have them: its inside windows are all alike,
// so the channels are laid out (a plane per channel across, pairs of rows down) for the
// multiply-adds to need no shuffles; see PairRun and VerticalPass. They sum the same products.
// A reduction by four (a 4096^2 image brought to 1024^2) takes the same layouts, its windows
// twice as far apart: see horizontal_quads_vnni and Plan::vstep.
#include "convert/resample.h"

#include <tbb/parallel_for.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <numbers>
#include <stdexcept>
#include <utility>
#include <vector>

#if DDSTOOL_TEXTURE_X86
#include <immintrin.h>
#endif

#include "texture/isa.h"

namespace conv {

namespace {
constexpr double WEIGHT_ABS_LIMIT = 65535;
// Windows with more taps than this have their held weights rounded as running sums.
constexpr int LONG_WINDOW = 64;
}  // namespace

double lanczos(double x, int radius) noexcept {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= radius) return 0.0;
  // sinc is exactly zero at every other integer; the formula below would give about 1e-16
  // there, which turns a same-size axis into seven taps instead of one.
  if (x == std::floor(x)) return 0.0;
  const double px = std::numbers::pi * x;
  return radius * std::sin(px) * std::sin(px / radius) / (px * px);
}

namespace {

// The table of win, the windows of (src, dst, radius).
AxisWeights held_weights(const AxisWindows& win, std::uint32_t src, std::uint32_t dst, int radius) {
  AxisWeights aw;
  const double fscale = std::max(1.0, double(src) / double(dst));
  aw.stride = int(std::ceil(radius * fscale * 2)) + 2;
  aw.start.resize(dst);
  aw.count.resize(dst);
  aw.w.assign(std::size_t(dst) * aw.stride, 0);
  for (std::uint32_t i = 0; i < dst; ++i) {
    aw.start[i] = win.start(i);
    aw.count[i] = win.count(i);
    for (int t = 0; t < aw.count[i]; ++t)
      aw.w[std::size_t(i) * aw.stride + t] = std::int16_t(win.weight(i, aw.start[i] + t));
  }
  return aw;
}

}  // namespace

AxisWeights lanczos_weights(std::uint32_t src, std::uint32_t dst, int radius) {
  // The windows' own weights, so that a table and the weights worked out one at a time can
  // never differ.
  return held_weights(AxisWindows(src, dst, radius), src, dst, radius);
}

AxisWindows::AxisWindows(std::uint32_t src, std::uint32_t dst, int radius)
    : last_(std::int32_t(src) - 1),
      radius_(radius),
      scale_(double(src) / double(dst)),
      fscale_(std::max(1.0, scale_)),
      support_(radius * fscale_),
      start_(dst),
      count_(dst),
      sum_(dst),
      first_fold_(dst, 0.0),
      last_fold_(dst, 0.0),
      fix_at_(dst, -1),
      fix_(dst, 0),
      offset_(dst, 0) {
  // Weights are held when there are at most this many: a few megabytes. An axis reduced a
  // millionfold has far more, and works each out when it is asked for.
  constexpr std::size_t TABLE_TAPS = std::size_t(1) << 21;
  bool hold = true;
  std::vector<double> bins;
  // A reduction by a whole factor has the same taps, to the bit, in every window that reaches
  // no edge (center - lo is the same exact number in each): those are worked out once.
  const bool whole = src % dst == 0;
  double last_offset = -1, last_sum = 0;
  for (std::uint32_t i = 0; i < dst; ++i) {
    const double center = (i + 0.5) * scale_;
    const int lo = int(std::floor(center - support_));
    const int hi = int(std::ceil(center + support_));
    const int first = std::clamp(lo, 0, last_), end = std::clamp(hi, 0, last_);
    const bool inside = whole && lo >= 0 && hi <= last_;
    // Windows of a huge reduction are not laid out in doubles (an axis of 16 million texels
    // brought to 16 would take 50 MB): their texels' taps are summed when they are needed.
    const bool laid_out = std::size_t(end - first + 1) <= (std::size_t(1) << 16);
    double sum = 0;
    bool again = false;  // the bins of the window before
    if (!laid_out) {
      bins.clear();
      for (int j = lo; j <= hi; ++j) {
        const double wj = lanczos((j + 0.5 - center) / fscale_, radius);
        if (wj != 0.0) sum += wj;
      }
      last_offset = -1;
    } else if (inside && center - lo == last_offset && bins.size() == std::size_t(end - first + 1)) {
      sum = last_sum;
      again = true;
    } else {
      // Each tap once, into the texel it falls on: taps past an edge fold into the edge
      // texel, in the order folded() adds them, so that both give the same doubles.
      bins.assign(std::size_t(end - first + 1), 0.0);
      for (int j = lo; j <= hi; ++j) {
        const double wj = lanczos((j + 0.5 - center) / fscale_, radius);
        if (wj == 0.0) continue;
        bins[std::size_t(std::clamp(j, 0, last_) - first)] += wj;
        sum += wj;
      }
      last_offset = inside ? center - lo : -1;
      last_sum = sum;
    }
    sum_[i] = sum;
    if (laid_out) {
      if (first == 0) first_fold_[i] = bins.front();
      if (end == last_) last_fold_[i] = bins.back();
    } else {
      first_fold_[i] = folded(i, 0);
      last_fold_[i] = folded(i, last_);
    }
    auto at = [&](int k) { return laid_out ? bins[std::size_t(k)] : tap_sum(i, first + k); };
    int a = 0, b = end - first;
    while (a < b && at(a) == 0.0) ++a;
    while (b > a && at(b) == 0.0) --b;
    start_[i] = first + a;
    count_[i] = b - a + 1;
    if (again) {
      // The same bins round the same, a whole number of texels on, and passed every check.
      fix_at_[i] = fix_at_[i - 1] + (start_[i] - start_[i - 1]);
      fix_[i] = fix_[i - 1];
      hold = hold && table_.size() + std::size_t(count_[i]) <= TABLE_TAPS;
      if (hold) {
        const std::size_t from = offset_[i - 1], n = std::size_t(count_[i]);
        offset_[i] = table_.size();
        table_.resize(table_.size() + n);
        std::copy_n(table_.begin() + std::ptrdiff_t(from), n, table_.begin() + std::ptrdiff_t(offset_[i]));
      }
      continue;
    }
    // Rounded weights, their rounding made good on the largest one (the first of equals).
    std::int64_t total = 0;
    double abs_sum = 0, largest = -1;
    // The same window rounded as running sums in one direction, as running_weight() gives it
    // when the axis is not held: its |weights| must fit too.
    double one_way = 0, one_way_abs = 0;
    std::int64_t one_way_made = 0;
    for (int k = a; k <= b; ++k) {
      const double w = at(k) / sum;
      const std::int64_t q = std::int64_t(std::floor(w * WEIGHT_ONE + 0.5));
      total += q;
      abs_sum += double(q < 0 ? -q : q);
      if (std::fabs(w) > largest) {
        largest = std::fabs(w);
        fix_at_[i] = first + k;
      }
      one_way += w * WEIGHT_ONE;
      const std::int64_t made = std::int64_t(std::floor(one_way + 0.5));
      const std::int64_t rq = k == b ? WEIGHT_ONE - one_way_made : made - one_way_made;
      one_way_made = made;
      one_way_abs += double(rq < 0 ? -rq : rq);
      if (count_[i] > LONG_WINDOW && (rq < -32768 || rq > 32767))
        throw std::overflow_error("resampling weights out of range");
    }
    if (count_[i] > LONG_WINDOW && one_way_abs > WEIGHT_ABS_LIMIT) throw std::overflow_error("resampling weights out of range");
    fix_[i] = std::int32_t(WEIGHT_ONE - total);
    abs_sum += std::fabs(double(fix_[i]));
    largest_abs_sum_ = std::max(largest_abs_sum_, abs_sum / WEIGHT_ONE);
    if (abs_sum > WEIGHT_ABS_LIMIT || std::fabs(largest * WEIGHT_ONE) + std::fabs(double(fix_[i])) > 32767)
      throw std::overflow_error("resampling weights out of range");
    hold = hold && table_.size() + std::size_t(count_[i]) <= TABLE_TAPS;
    if (hold && count_[i] > LONG_WINDOW) {
      // A long window's taps are a few units each: rounded one by one they miss WEIGHT_ONE by
      // hundreds of units, and making that good on one tap turns the filter into another (a
      // 16384^2 image brought to 1x1 came out 16 levels off). Rounded as running sums instead,
      // every partial sum stays within half a unit of the exact one and the window still sums
      // to WEIGHT_ONE; the sums run in from both ends, so a symmetric window stays symmetric,
      // and what is left over goes to the middle.
      offset_[i] = table_.size();
      const int n = count_[i], half = n / 2;
      table_.resize(table_.size() + std::size_t(n));
      std::int16_t* q = &table_[offset_[i]];
      std::int64_t made[2] = {0, 0};
      for (int side = 0; side < 2; ++side) {
        double run = 0;
        for (int t = 0; t < half; ++t) {
          const int k = side == 0 ? t : n - 1 - t;
          run += at(a + k) / sum * WEIGHT_ONE;
          const std::int64_t r = std::int64_t(std::floor(run + 0.5));
          const std::int64_t w = r - made[side];
          if (w < -32768 || w > 32767) throw std::overflow_error("resampling weights out of range");
          q[k] = std::int16_t(w);
          made[side] = r;
        }
      }
      const int mid = n % 2 ? half : std::fabs(at(a + half - 1)) >= std::fabs(at(a + half)) ? half - 1 : half;
      const std::int64_t w = std::int64_t(n % 2 ? 0 : q[mid]) + WEIGHT_ONE - made[0] - made[1];
      if (w < -32768 || w > 32767) throw std::overflow_error("resampling weights out of range");
      q[mid] = std::int16_t(w);
      double held_abs = 0;
      for (int t = 0; t < n; ++t) held_abs += std::fabs(double(q[t]));
      if (held_abs > WEIGHT_ABS_LIMIT) throw std::overflow_error("resampling weights out of range");
      largest_abs_sum_ = std::max(largest_abs_sum_, held_abs / WEIGHT_ONE);
    } else if (hold) {
      offset_[i] = table_.size();
      for (int k = a; k <= b; ++k) {
        const std::int32_t q = std::int32_t(std::floor(at(k) / sum * WEIGHT_ONE + 0.5));
        table_.push_back(std::int16_t(first + k == fix_at_[i] ? q + fix_[i] : q));
      }
    }
  }
  if (!hold) {
    table_.clear();
    table_.shrink_to_fit();
  }
}

double AxisWindows::folded(std::uint32_t i, std::int32_t j) const noexcept {
  const double center = (i + 0.5) * scale_;
  const int lo = int(std::floor(center - support_));
  const int hi = int(std::ceil(center + support_));
  // Taps past an edge fold into the edge texel; inside, one tap is one texel.
  const int from = std::max(lo, j == 0 ? lo : j), to = std::min(hi, j == last_ ? hi : j);
  double acc = 0;
  for (int t = from; t <= to; ++t) {
    const double wt = lanczos((t + 0.5 - center) / fscale_, radius_);
    if (wt != 0.0) acc += wt;
  }
  return acc;
}

double AxisWindows::tap_sum(std::uint32_t i, std::int32_t j) const noexcept {
  return j == 0 ? first_fold_[i] : j == last_ ? last_fold_[i] : folded(i, j);
}

std::int32_t AxisWindows::weight(std::uint32_t i, std::int32_t j) const noexcept {
  if (!table_.empty()) return table_[offset_[i] + std::size_t(j - start_[i])];
  if (count_[i] > LONG_WINDOW) return running_weight(i, j);
  const std::int32_t q = std::int32_t(std::floor(exact_weight(i, j) * WEIGHT_ONE + 0.5));
  return j == fix_at_[i] ? q + fix_[i] : q;
}

// The passes ask for a window's taps in order, so each window's sum goes on from where it
// stood; a tap asked for out of order starts the window's sum again.
std::int32_t AxisWindows::running_weight(std::uint32_t i, std::int32_t j) const noexcept {
  std::lock_guard<std::mutex> lock(runs_->mutex);
  Run& run = runs_->slot[i % std::size(runs_->slot)];
  if (run.i != i || j < run.next - 1) run = Run{i, start_[i], 0, 0, 0};
  for (; run.next <= j; ++run.next) {
    run.sum += exact_weight(i, run.next) * WEIGHT_ONE;
    run.before = run.made;
    run.made = std::int64_t(std::floor(run.sum + 0.5));
  }
  // The last tap takes what is left, so the window sums to WEIGHT_ONE exactly.
  if (j == start_[i] + count_[i] - 1) return std::int32_t(WEIGHT_ONE - run.before);
  return std::int32_t(run.made - run.before);
}

namespace {

// A premultiplied channel, colour (c * a + 1) >> 1 or alpha (255 * a + 1) >> 1, less BIAS.
using Px = std::int16_t;
constexpr std::int32_t PMAX = (255 * 255 + 1) >> 1;
constexpr std::int32_t BIAS = 16384;
constexpr std::int32_t HALF = 1 << (WEIGHT_BITS - 1);
static_assert(-32768 + BIAS <= -PMAX / 2 && 32767 + BIAS >= 3 * PMAX / 2, "room for half of PMAX either side");

// A sum of weights times channels back to a channel.
inline Px narrow_one(std::int32_t s) noexcept {
  s = (s + HALF) >> WEIGHT_BITS;
  return Px(s < -32768 ? -32768 : s > 32767 ? 32767 : s);
}

// The horizontal taps laid out for the vector kernel: four taps a step, each output's steps
// padded with zero weights; a step is eight 32-bit words, the first two taps' weights as a
// pair four times, then the last two's, which is what one pmaddwd of four interleaved texels
// wants.
//
// A window whose weights read the same from either end (every window of a reduction by a
// whole factor, away from the edges) is also laid out folded: tap t and tap n - 1 - t share a
// weight, so their texels are added first and multiplied once, which halves the multiplies of
// the pass that reads the premultiplied source. Its first 4 * sym pairs go four a step; the
// taps between them, mid of them, go as in an unfolded window, four a step.
struct WideTaps {
  std::vector<std::uint32_t> w;
  int steps = 0;  // steps per output
  std::vector<std::uint32_t> folded;    // the folded windows' steps, one output after another
  std::vector<std::size_t> folded_at;   // where an output's steps begin in folded
  std::vector<std::uint8_t> sym, mid;   // steps of pairs, and of taps between them; sym 0: not folded
  // What the folded kernel reads for each output, side by side: the channel offsets of its
  // window and of the window's last four texels, and its weight steps.
  struct Window {
    std::uint32_t at, mirror;
    const std::uint32_t* w;
    std::uint32_t sym, mid;
  };
  std::vector<Window> windows;
};

// One step's weight words from four taps' weights.
void put_step(std::uint32_t* step, const std::int16_t* q, int n) {
  for (int t = 0; t < n; ++t)
    for (int k = 0; k < 4; ++k) step[(t / 2) * 4 + k] |= std::uint32_t(std::uint16_t(q[t])) << (16 * (t % 2));
}

WideTaps widen(const AxisWeights& aw) {
  WideTaps wt;
  wt.steps = (aw.stride + 3) / 4;
  const std::size_t outputs = aw.start.size();
  wt.w.assign(outputs * std::size_t(wt.steps) * 8, 0);
  wt.folded_at.assign(outputs, 0);
  wt.sym.assign(outputs, 0);
  wt.mid.assign(outputs, 0);
  for (std::size_t x = 0; x < outputs; ++x) {
    const std::int16_t* q = &aw.w[x * aw.stride];
    const int n = aw.count[x];
    for (int t = 0; t < n; t += 4) put_step(&wt.w[(x * wt.steps + t / 4) * 8], q + t, std::min(4, n - t));
    bool same = true;
    for (int t = 0; t < n / 2; ++t) same = same && q[t] == q[n - 1 - t];
    const int sym = n / 2 / 4;
    if (!same || sym == 0 || sym > 255) continue;
    const int between = n - 8 * sym, mid = (between + 3) / 4;
    if (mid > 255) continue;
    wt.sym[x] = std::uint8_t(sym);
    wt.mid[x] = std::uint8_t(mid);
    wt.folded_at[x] = wt.folded.size();
    wt.folded.resize(wt.folded.size() + std::size_t(sym + mid) * 8, 0);
    std::uint32_t* steps = &wt.folded[wt.folded_at[x]];
    for (int k = 0; k < sym; ++k) put_step(steps + 8 * k, q + 4 * k, 4);
    for (int m = 0; m < mid; ++m)
      put_step(steps + 8 * (sym + m), q + 4 * sym + 4 * m, std::min(4, between - 4 * m));
  }
  wt.windows.resize(outputs);
  for (std::size_t x = 0; x < outputs; ++x) {
    const std::uint32_t at = std::uint32_t(aw.start[x]) * 4;
    wt.windows[x] = {at, at + 4 * std::uint32_t(std::max(aw.count[x] - 4, 0)),
                     wt.sym[x] ? wt.folded.data() + wt.folded_at[x] : wt.w.data() + x * std::size_t(wt.steps) * 8,
                     wt.sym[x], wt.sym[x] ? wt.mid[x] : std::uint32_t(aw.count[x] + 3) / 4};
  }
  return wt;
}

// Texels past the end of every row the horizontal pass reads: the vector kernel reads each
// window in whole steps of four taps, up to three texels past the row's last, with weights 0.
constexpr std::uint32_t ROW_PAD = 4;

// An x-axis reduced by two has the same taps in every window that reaches no edge, each window
// two texels on from the one before. With a row's channels apart, a plane each, the texels of
// taps 2s and 2s + 1 of eight neighbouring outputs are then sixteen consecutive channels whose
// 32-bit words are those pairs, output by output: one pmaddwd with the pair's weights forms
// the two products of each of the eight outputs and their sum, with no shuffle at all.
struct PairRun {
  std::uint32_t begin = 0, end = 0;  // the outputs whose windows are alike
  std::int32_t start = 0;            // output begin's first tap; output x's is 2 (x - begin) on
                                     // (4 (x - begin) for a reduction by four)
  std::vector<std::uint32_t> pairs;  // weight words: tap 2s low, 2s + 1 high (0 past the last)
  // The window has an even count and reads the same from either end: pair s and the last but s
  // have the same weights the other way round, so that the kernel adds their channels, one
  // pair turned round, and multiplies once.
  bool fold = false;
  // The windows of the outputs before begin and from end on, EDGE_TAPS weights each padded
  // with zeros (QUAD_EDGE_TAPS for a reduction by four, whose windows are 24 taps), for a
  // kernel that takes one such window in one step; empty when one is longer.
  std::vector<std::int16_t> edges;
};

constexpr int EDGE_TAPS = 16, QUAD_EDGE_TAPS = 32;
// The pairs of taps of a reduction by four's inside windows (24 taps).
constexpr int QUAD_PAIRS = 12;

// spacing: texels from one window to the next, 2 for a reduction by two, 4 for one by four.
PairRun pair_run(const AxisWeights& wx, int spacing = 2) {
  PairRun run;
  const std::uint32_t outputs = std::uint32_t(wx.start.size()), mid = outputs / 2;
  if (outputs == 0) return run;
  const int n = wx.count[mid];
  const std::int16_t* w = &wx.w[std::size_t(mid) * wx.stride];
  auto alike = [&](std::uint32_t x) {
    const std::int16_t* v = &wx.w[std::size_t(x) * wx.stride];
    return wx.count[x] == n && wx.start[x] == wx.start[mid] + spacing * (std::int64_t(x) - mid) && std::equal(v, v + n, w);
  };
  run.begin = mid;
  while (run.begin > 0 && alike(run.begin - 1)) --run.begin;
  run.end = mid + 1;
  while (run.end < outputs && alike(run.end)) ++run.end;
  run.start = wx.start[run.begin];
  run.fold = n % 2 == 0;
  for (int t = 0; t < n / 2; ++t) run.fold = run.fold && w[t] == w[n - 1 - t];
  for (int t = 0; t < n; t += 2)
    run.pairs.push_back(std::uint32_t(std::uint16_t(w[t])) |
                        (std::uint32_t(std::uint16_t(t + 1 < n ? w[t + 1] : 0)) << 16));
  bool fits = true;
  const int edge_taps = spacing == 4 ? QUAD_EDGE_TAPS : EDGE_TAPS;
  auto edge = [&](std::uint32_t x) {
    fits = fits && wx.count[x] <= edge_taps;
    if (!fits) return;
    const std::int16_t* v = &wx.w[std::size_t(x) * wx.stride];
    run.edges.insert(run.edges.end(), v, v + wx.count[x]);
    run.edges.resize(run.edges.size() + std::size_t(edge_taps - wx.count[x]), 0);
  };
  for (std::uint32_t x = 0; x < run.begin; ++x) edge(x);
  for (std::uint32_t x = run.end; x < outputs; ++x) edge(x);
  if (!fits) run.edges.clear();
  return run;
}

// Channels past the end of each plane of a planar line: a run's last pair reads one past its
// window when the window has an odd count, and an edge window is read EDGE_TAPS channels
// (QUAD_EDGE_TAPS) from its first.
constexpr std::uint32_t PLANE_PAD = 2 * EDGE_TAPS;
static_assert(QUAD_EDGE_TAPS <= PLANE_PAD, "an edge window's reads stay in its plane");

// ---- The portable kernels. The vector kernels compute exactly these integers; the one float
// step, the unpremultiply, does the same IEEE operations in the same order.

// n source texels to premultiplied channels.
void premultiply_generic(const std::uint8_t* s, std::uint32_t n, Px* out) noexcept {
  for (std::uint32_t x = 0; x < n; ++x, s += 4, out += 4) {
    const std::int32_t a = s[3];
    out[0] = Px(((s[0] * a + 1) >> 1) - BIAS);
    out[1] = Px(((s[1] * a + 1) >> 1) - BIAS);
    out[2] = Px(((s[2] * a + 1) >> 1) - BIAS);
    out[3] = Px(((255 * a + 1) >> 1) - BIAS);
  }
}

// acc[i] += w[k] * rows[k][i] for k < n, i < count, from acc[i] = 0 when fresh (so that no sum
// is ever cleared apart). The vector kernel keeps its sums in an order of its own within each
// 16 of them; narrow() of the same path puts them back.
void accumulate_generic(std::int32_t* acc, const Px* const* rows, const std::int32_t* w, int n, std::size_t count,
                        bool fresh) noexcept {
  if (fresh) std::fill(acc, acc + count, 0);
  for (int k = 0; k < n; ++k)
    for (std::size_t i = 0; i < count; ++i) acc[i] += w[k] * rows[k][i];
}

void narrow_generic(const std::int32_t* acc, std::size_t count, Px* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) out[i] = narrow_one(acc[i]);
}

// The horizontal pass of n <= 4 rows: rows[r] (premultiplied, ROW_PAD texels past its end)
// through the taps of wx into outs[r].
constexpr int H_ROWS = 4;

void horizontal_generic(const Px* const* rows, int n, const AxisWeights& wx, const WideTaps&, std::uint32_t width,
                        Px* const* outs) noexcept {
  for (int r = 0; r < n; ++r)
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::int16_t* w = &wx.w[std::size_t(x) * wx.stride];
      const Px* p = rows[r] + std::size_t(wx.start[x]) * 4;
      std::int32_t a[4] = {0, 0, 0, 0};
      for (int t = 0; t < wx.count[x]; ++t)
        for (int c = 0; c < 4; ++c) a[c] += std::int32_t(w[t]) * p[4 * t + c];
      for (int c = 0; c < 4; ++c) outs[r][4 * x + c] = narrow_one(a[c]);
    }
}

void horizontal_source_generic(const Px* const* rows, int n, const AxisWeights& wx, const WideTaps& wt,
                               std::uint32_t width, Px* const* outs, const std::uint8_t*, std::size_t) noexcept {
  horizontal_generic(rows, n, wx, wt, width, outs);
}

// The filtered alpha, in half units of 255 * a, back to a.
constexpr float ALPHA_SCALE = 2.f / 255.f;

// Back to straight alpha: colour times 255 / filtered alpha; a texel whose alpha rounds to 0
// is black.
void unpremultiply_generic(const Px* p, std::uint32_t n, std::uint8_t* d) noexcept {
  for (std::uint32_t x = 0; x < n; ++x, d += 4, p += 4) {
    const float a = float(p[3] + BIAS);
    float av = a * ALPHA_SCALE;
    av = av < 0.f ? 0.f : av > 255.f ? 255.f : av;
    const std::int32_t a8 = std::int32_t(av + 0.5f);
    if (a8 == 0) {
      std::memset(d, 0, 4);
      continue;
    }
    const float k = 255.f / a;
    for (int c = 0; c < 3; ++c) {
      float v = float(p[c] + BIAS) * k;
      v = v < 0.f ? 0.f : v > 255.f ? 255.f : v;
      d[c] = std::uint8_t(v + 0.5f);
    }
    d[3] = std::uint8_t(a8);
  }
}

#if DDSTOOL_TEXTURE_X86
// The same three steps for rows whose channels lie apart, planes of stride channels each
// (planar lines; see PairRun): texels x of the planes. Only the vector paths lay rows out so
// (these finish what their steps leave), so only they need these.
void premultiply_planes_generic(const std::uint8_t* s, std::uint32_t n, Px* planes, std::size_t stride) noexcept {
  for (std::uint32_t x = 0; x < n; ++x, s += 4) {
    Px t[4];
    premultiply_generic(s, 1, t);
    for (int c = 0; c < 4; ++c) planes[c * stride + x] = t[c];
  }
}

// Outputs [x0, x1) of each plane of one line through the taps of wx.
void horizontal_planes_generic(const Px* line, std::size_t stride, const AxisWeights& wx, std::uint32_t x0,
                               std::uint32_t x1, std::uint32_t width, Px* out) noexcept {
  for (int c = 0; c < 4; ++c)
    for (std::uint32_t x = x0; x < x1; ++x) {
      const std::int16_t* w = &wx.w[std::size_t(x) * wx.stride];
      const Px* p = line + c * stride + wx.start[x];
      std::int32_t a = 0;
      for (int t = 0; t < wx.count[x]; ++t) a += std::int32_t(w[t]) * p[t];
      out[c * std::size_t(width) + x] = narrow_one(a);
    }
}

void unpremultiply_planes_generic(const Px* planes, std::size_t stride, std::uint32_t x0, std::uint32_t x1,
                                  std::uint8_t* d) noexcept {
  for (std::uint32_t x = x0; x < x1; ++x) {
    const Px t[4] = {planes[x], planes[stride + x], planes[2 * stride + x], planes[3 * stride + x]};
    unpremultiply_generic(t, 1, d + 4 * std::size_t(x));
  }
}

// Rows a and b (zeros when b is null) of count channels side by side, as sum_pairs_avx2 reads
// them: each whole 16 channels as the two unpackings of a's and b's, the rest channel by
// channel.
void interleave_tail(const Px* a, const Px* b, std::size_t from, std::size_t count, Px* pair) noexcept {
  for (std::size_t i = from; i < count; ++i) {
    pair[2 * i] = a[i];
    pair[2 * i + 1] = b ? b[i] : Px(0);
  }
}

void sum_pairs_tail(const Px* const* pairs, const std::uint32_t* w, int n, std::size_t from, std::size_t count,
                    Px* out) noexcept {
  for (std::size_t i = from; i < count; ++i) {
    std::int32_t a = 0;
    for (int s = 0; s < n; ++s)
      a += std::int32_t(std::int16_t(w[s] & 0xFFFF)) * pairs[s][2 * i] +
           std::int32_t(std::int16_t(w[s] >> 16)) * pairs[s][2 * i + 1];
    out[i] = narrow_one(a);
  }
}

// ---- AVX2 kernels. Self-contained intrinsics only: these functions are compiled for AVX2
// and called only when the processor has it.

// Four texels a step: bytes widened to 16 bits, times their alpha (255 for the alpha lane),
// halved with rounding ((x + 1) >> 1 is the unsigned average with 0), less the bias.
__attribute__((target("avx2"))) void premultiply_avx2(const std::uint8_t* s, std::uint32_t n, Px* out) noexcept {
  const __m256i spread = _mm256_setr_epi8(6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15,  //
                                          6, 7, 6, 7, 6, 7, 6, 7, 14, 15, 14, 15, 14, 15, 14, 15);
  const __m256i full = _mm256_set1_epi16(255), bias = _mm256_set1_epi16(Px(BIAS)), zero = _mm256_setzero_si256();
  std::uint32_t x = 0;
  auto four = [&](std::uint32_t at) __attribute__((target("avx2"))) {
    const __m256i v = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * std::size_t(at))));
    const __m256i k = _mm256_blend_epi16(_mm256_shuffle_epi8(v, spread), full, 0x88);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * std::size_t(at)),
                        _mm256_sub_epi16(_mm256_avg_epu16(_mm256_mullo_epi16(v, k), zero), bias));
  };
  for (; x + 8 <= n; x += 8) {
    // The source comes from memory, once: asked for well ahead, it is there when it is needed.
    _mm_prefetch(reinterpret_cast<const char*>(s + 4 * std::size_t(x)) + 1024, _MM_HINT_T0);
    four(x);
    four(x + 4);
  }
  for (; x + 4 <= n; x += 4) four(x);
  if (x < n) premultiply_generic(s + 4 * std::size_t(x), n - x, out + 4 * std::size_t(x));
}

// Two rows a step, their channels interleaved (row k and row k + 1 side by side), so that one
// pmaddwd forms both rows' products and their sum in each 32-bit lane. Within each 16 sums,
// lanes hold them as unpacking leaves them: 0-3, 8-11, then 4-7, 12-15; narrow_avx2 packs
// them back in order. An odd last row is paired with zeros.
__attribute__((target("avx2"))) void accumulate_avx2(std::int32_t* acc, const Px* const* rows, const std::int32_t* w,
                                                     int n, std::size_t count, bool fresh) noexcept {
  static const Px zeros[16] = {};
  // Up to this many rows at a time, their weight pairs made once.
  constexpr int CHUNK = 32;
  for (int k0 = 0; k0 < n; k0 += CHUNK) {
    const int m = std::min(CHUNK, n - k0);
    __m256i wk[CHUNK / 2];
    const Px* ra[CHUNK / 2];
    const Px* rb[CHUNK / 2];
    for (int k = 0; k < m; k += 2) {
      const bool pair = k + 1 < m;
      wk[k / 2] = _mm256_set1_epi32(std::int32_t(std::uint32_t(std::uint16_t(w[k0 + k])) |
                                                 (std::uint32_t(std::uint16_t(pair ? w[k0 + k + 1] : 0)) << 16)));
      ra[k / 2] = rows[k0 + k];
      rb[k / 2] = pair ? rows[k0 + k + 1] : nullptr;
    }
    const int pairs = (m + 1) / 2;
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
      const bool start = fresh && k0 == 0;
      __m256i lo = start ? _mm256_setzero_si256() : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + i));
      __m256i hi = start ? _mm256_setzero_si256() : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + i + 8));
      for (int k = 0; k < pairs; ++k) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ra[k] + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rb[k] ? rb[k] + i : zeros));
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), wk[k]));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), wk[k]));
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + i), lo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + i + 8), hi);
    }
    if (i < count) {
      const Px* tail[CHUNK];
      for (int k = 0; k < m; ++k) tail[k] = rows[k0 + k] + i;
      accumulate_generic(acc + i, tail, w + k0, m, count - i, fresh && k0 == 0);
    }
  }
}

__attribute__((target("avx2"))) void narrow_avx2(const std::int32_t* acc, std::size_t count, Px* out) noexcept {
  const __m256i half = _mm256_set1_epi32(HALF);
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i lo = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + i)), half), WEIGHT_BITS);
    const __m256i hi = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + i + 8)), half), WEIGHT_BITS);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packs_epi32(lo, hi));
  }
  if (i < count) narrow_generic(acc + i, count - i, out + i);
}

// Four taps a step: their texels are 16 contiguous channels; a shuffle puts each channel of
// taps 0 and 1 side by side in the low half and of taps 2 and 3 in the high half, and one
// pmaddwd with the step's weight pairs sums two taps per lane. The halves are added at the
// end. Four rows share each step's weights, which are the bigger stream otherwise. Steps past
// a window's last tap have zero weights, and read at most three texels past the row's end,
// into its padding. Missing rows repeat the last one.
//
// Folded windows (source rows only: two premultiplied source channels, each in [-16384, 16129]
// less the bias, add up within 16 bits, which two channels filtered once may not) add each
// step's four texels to the four mirrored ones, turned round, before the shuffle.
//
// ahead: bytes the caller reads next from memory, asked for a cache line per output so that
// memory is busy while the multipliers are (nothing when null).
template <bool FOLD>
__attribute__((target("avx2"))) void horizontal_avx2_rows(const Px* const* rows, int n, const AxisWeights& wx,
                                                          const WideTaps& wt, std::uint32_t width, Px* const* outs,
                                                          const std::uint8_t* ahead, std::size_t ahead_bytes) noexcept {
  static_assert(H_ROWS == 4, "the kernel takes four rows");
  const __m256i pairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m128i half = _mm_set1_epi32(HALF);
  const std::size_t steps = std::size_t(wt.steps);
  const Px* r0 = rows[0];
  const Px* r1 = rows[n > 1 ? 1 : 0];
  const Px* r2 = rows[n > 2 ? 2 : n - 1];
  const Px* r3 = rows[n > 3 ? 3 : n - 1];
  // A missing row's results are those of the last row, stored over them.
  Px* const o0 = outs[0];
  Px* const o1 = outs[n > 1 ? 1 : 0];
  Px* const o2 = outs[n > 2 ? 2 : n - 1];
  Px* const o3 = outs[n > 3 ? 3 : n - 1];
  auto reduce = [&](__m256i a) __attribute__((target("avx2"))) {
    return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)), half),
                          WEIGHT_BITS);
  };
  auto tap4 = [&](const Px* p) __attribute__((target("avx2"))) {
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), pairs);
  };
  auto pair4 = [&](const Px* p, const Px* mirror) __attribute__((target("avx2"))) {
    const __m256i b = _mm256_permute4x64_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mirror)), 0x1B);
    return _mm256_shuffle_epi8(_mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), b), pairs);
  };
  const std::size_t lines_ahead = ahead ? (ahead_bytes + 63) / 64 : 0;
  const std::size_t per_output = (lines_ahead + width - 1) / width;
  for (std::uint32_t x = 0; x < width; ++x) {
    for (std::size_t l = x * per_output; l < std::min(lines_ahead, (x + 1) * per_output); ++l)
      _mm_prefetch(reinterpret_cast<const char*>(ahead) + 64 * l, _MM_HINT_T0);
    const WideTaps::Window& win = wt.windows[x];
    std::size_t at = win.at;
    const __m256i* w = reinterpret_cast<const __m256i*>(FOLD || !win.sym ? win.w : wt.w.data() + std::size_t(x) * steps * 8);
    int m = FOLD || !win.sym ? int(win.mid) : (wx.count[x] + 3) / 4;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    if (FOLD && win.sym) {
      const int sym = int(win.sym);
      for (int s = 0; s < sym; ++s) {
        const __m256i ws = _mm256_loadu_si256(w + s);
        const std::size_t o = at + 16 * std::size_t(s), mo = win.mirror - 16 * std::size_t(s);
        a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(pair4(r0 + o, r0 + mo), ws));
        a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(pair4(r1 + o, r1 + mo), ws));
        a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(pair4(r2 + o, r2 + mo), ws));
        a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(pair4(r3 + o, r3 + mo), ws));
      }
      // Then the taps between the pairs, unfolded.
      at += 16 * std::size_t(sym);
      w += sym;
    }
    for (int s = 0; s < m; ++s) {
      const __m256i ws = _mm256_loadu_si256(w + s);
      const std::size_t o = at + 16 * std::size_t(s);
      a0 = _mm256_add_epi32(a0, _mm256_madd_epi16(tap4(r0 + o), ws));
      a1 = _mm256_add_epi32(a1, _mm256_madd_epi16(tap4(r1 + o), ws));
      a2 = _mm256_add_epi32(a2, _mm256_madd_epi16(tap4(r2 + o), ws));
      a3 = _mm256_add_epi32(a3, _mm256_madd_epi16(tap4(r3 + o), ws));
    }
    const __m128i p01 = _mm_packs_epi32(reduce(a0), reduce(a1)), p23 = _mm_packs_epi32(reduce(a2), reduce(a3));
    const std::size_t d = 4 * std::size_t(x);
    _mm_storeh_pd(reinterpret_cast<double*>(o3 + d), _mm_castsi128_pd(p23));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o2 + d), p23);
    _mm_storeh_pd(reinterpret_cast<double*>(o1 + d), _mm_castsi128_pd(p01));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o0 + d), p01);
  }
}

__attribute__((target("avx2"))) void horizontal_avx2(const Px* const* rows, int n, const AxisWeights& wx,
                                                     const WideTaps& wt, std::uint32_t width,
                                                     Px* const* outs) noexcept {
  horizontal_avx2_rows<false>(rows, n, wx, wt, width, outs, nullptr, 0);
}

__attribute__((target("avx2"))) void horizontal_source_avx2(const Px* const* rows, int n, const AxisWeights& wx,
                                                            const WideTaps& wt, std::uint32_t width, Px* const* outs,
                                                            const std::uint8_t* ahead,
                                                            std::size_t ahead_bytes) noexcept {
  horizontal_avx2_rows<true>(rows, n, wx, wt, width, outs, ahead, ahead_bytes);
}

// Two texels per register, four per step, with the portable kernel's float operations.
__attribute__((target("avx2"))) void unpremultiply_avx2(const Px* p, std::uint32_t n, std::uint8_t* d) noexcept {
  const __m256 lo = _mm256_setzero_ps(), hi = _mm256_set1_ps(255.f), half = _mm256_set1_ps(0.5f),
               scale = _mm256_set1_ps(ALPHA_SCALE);
  const __m256i bias = _mm256_set1_epi32(BIAS);
  auto two = [&](const Px* t) __attribute__((target("avx2"))) {
    const __m256 v = _mm256_cvtepi32_ps(
        _mm256_add_epi32(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t))), bias));
    const __m256 colour = _mm256_mul_ps(v, _mm256_div_ps(hi, _mm256_permute_ps(v, 0xFF)));
    const __m256 alpha = _mm256_mul_ps(v, scale);
    // max(x, 0) takes 0 for the NaN of a zero alpha; such texels are cleared below anyway.
    const __m256i q = _mm256_cvttps_epi32(
        _mm256_add_ps(_mm256_min_ps(_mm256_max_ps(_mm256_blend_ps(colour, alpha, 0x88), lo), hi), half));
    const __m256i clear = _mm256_cmpeq_epi32(_mm256_shuffle_epi32(q, 0xFF), _mm256_setzero_si256());
    return _mm256_andnot_si256(clear, q);
  };
  auto pack = [&](__m256i q01, __m256i q23) __attribute__((target("avx2"))) {
    // Words in the order texel 0, 2, 1, 3; bytes in the same order; then put right. Both
    // packs saturate, which clamps what finish() leaves above 255.
    const __m256i w = _mm256_packs_epi32(q01, q23);
    const __m256i b = _mm256_packus_epi16(w, w);
    return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0)));
  };
  auto load = [&](const Px* t) __attribute__((target("avx2"))) {
    return _mm256_cvtepi32_ps(
        _mm256_add_epi32(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t))), bias));
  };
  // The same with one division for eight texels: their alphas gathered into one register.
  // Values above 255 are left to the packs' saturation, which gives the 255 that clamping first
  // gives (v + 0.5 truncated is then at least 255, and below 2^31: a texel kept has a filtered
  // alpha of at least 63.75 half units, so 255 / alpha <= 4 and v <= 4 * 49151).
  auto finish = [&](__m256 v, __m256 k) __attribute__((target("avx2"))) {
    const __m256 scaled = _mm256_mul_ps(v, _mm256_blend_ps(k, scale, 0x88));
    const __m256i q = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_max_ps(scaled, lo), half));
    const __m256i clear = _mm256_cmpeq_epi32(_mm256_shuffle_epi32(q, 0xFF), _mm256_setzero_si256());
    return _mm256_andnot_si256(clear, q);
  };
  std::uint32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const Px* t = p + 4 * std::size_t(x);
    const __m256 v0 = load(t), v1 = load(t + 8), v2 = load(t + 16), v3 = load(t + 24);
    const __m256 alphas = _mm256_shuffle_ps(_mm256_shuffle_ps(v0, v1, 0xFF), _mm256_shuffle_ps(v2, v3, 0xFF), 0x88);
    const __m256 k = _mm256_div_ps(hi, alphas);
    const __m256i q0 = finish(v0, _mm256_permute_ps(k, 0x00)), q1 = finish(v1, _mm256_permute_ps(k, 0x55));
    const __m256i q2 = finish(v2, _mm256_permute_ps(k, 0xAA)), q3 = finish(v3, _mm256_permute_ps(k, 0xFF));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * std::size_t(x)), pack(q0, q1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * std::size_t(x) + 16), pack(q2, q3));
  }
  for (; x + 4 <= n; x += 4) {
    const __m256i q01 = two(p + 4 * std::size_t(x)), q23 = two(p + 4 * std::size_t(x) + 8);
    // Words in the order texel 0, 2, 1, 3; bytes in the same order; then put right.
    const __m256i w = _mm256_packus_epi32(q01, q23);
    const __m256i b = _mm256_packus_epi16(w, w);
    const __m256i fixed = _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * std::size_t(x)), _mm256_castsi256_si128(fixed));
  }
  if (x < n) unpremultiply_generic(p + 4 * std::size_t(x), n - x, d + 4 * std::size_t(x));
}

// Sixteen texels a step: each 128-bit half's four texels gathered channel by channel, the
// halves' channels put side by side, then premultiplied as premultiply_avx2 does, into the
// four planes.
__attribute__((target("avx2"))) void premultiply_planes_avx2(const std::uint8_t* s, std::uint32_t n, Px* planes,
                                                             std::size_t stride) noexcept {
  const __m256i group = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                         0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i full = _mm256_set1_epi16(255), bias = _mm256_set1_epi16(Px(BIAS)), zero = _mm256_setzero_si256();
  Px* const r = planes;
  Px* const g = planes + stride;
  Px* const b = planes + 2 * stride;
  Px* const a = planes + 3 * stride;
  std::uint32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const std::uint8_t* t = s + 4 * std::size_t(x);
    _mm_prefetch(reinterpret_cast<const char*>(t) + 1024, _MM_HINT_T0);
    // Each: eight bytes of red, then of green, blue and alpha.
    const __m256i v0 = _mm256_permutevar8x32_epi32(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t)), group), order);
    const __m256i v1 = _mm256_permutevar8x32_epi32(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 32)), group), order);
    const __m256i rb = _mm256_unpacklo_epi64(v0, v1), ga = _mm256_unpackhi_epi64(v0, v1);
    const __m256i a16 = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(ga, 1));
    auto put = [&](Px* plane, __m128i c) __attribute__((target("avx2"))) {
      const __m256i p = _mm256_avg_epu16(_mm256_mullo_epi16(_mm256_cvtepu8_epi16(c), a16), zero);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(plane + x), _mm256_sub_epi16(p, bias));
    };
    put(r, _mm256_castsi256_si128(rb));
    put(g, _mm256_castsi256_si128(ga));
    put(b, _mm256_extracti128_si256(rb, 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + x),
                        _mm256_sub_epi16(_mm256_avg_epu16(_mm256_mullo_epi16(a16, full), zero), bias));
  }
  if (x < n) premultiply_planes_generic(s + 4 * std::size_t(x), n - x, planes + x, stride);
}

// The outputs outside a run, a window a step: its EDGE_TAPS weights against EDGE_TAPS channels
// of each plane, the four planes' sums added across in the end.
__attribute__((target("avx2"))) void horizontal_edges_avx2(const Px* line, std::size_t stride, const PairRun& run,
                                                           const AxisWeights& wx, std::uint32_t width,
                                                           Px* out) noexcept {
  if (run.edges.empty()) {
    horizontal_planes_generic(line, stride, wx, 0, run.begin, width, out);
    horizontal_planes_generic(line, stride, wx, run.end, width, width, out);
    return;
  }
  static_assert(EDGE_TAPS == 16, "a window is one register of weights");
  const __m128i half = _mm_set1_epi32(HALF);
  auto one = [&](std::uint32_t x, const std::int16_t* weights) __attribute__((target("avx2"))) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights));
    const Px* p = line + wx.start[x];
    auto dot = [&](int c) __attribute__((target("avx2"))) {
      return _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + c * stride)), w);
    };
    const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(dot(0), dot(1)), _mm256_hadd_epi32(dot(2), dot(3)));
    const __m128i sums = _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    const __m128i v = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(sums, half), WEIGHT_BITS), sums);
    out[x] = Px(_mm_extract_epi16(v, 0));
    out[width + x] = Px(_mm_extract_epi16(v, 1));
    out[2 * std::size_t(width) + x] = Px(_mm_extract_epi16(v, 2));
    out[3 * std::size_t(width) + x] = Px(_mm_extract_epi16(v, 3));
  };
  const std::int16_t* w = run.edges.data();
  for (std::uint32_t x = 0; x < run.begin; ++x, w += EDGE_TAPS) one(x, w);
  for (std::uint32_t x = run.end; x < width; ++x, w += EDGE_TAPS) one(x, w);
}

// The bytes a caller reads next from memory, asked for a share at a time, so that memory is busy
// while the multipliers are.
class Fetch {
 public:
  Fetch(const std::uint8_t* ahead, std::size_t bytes, std::size_t shares)
      : at_(reinterpret_cast<const char*>(ahead)),
        lines_(ahead ? (bytes + 63) / 64 : 0),
        per_share_((lines_ + shares - 1) / std::max<std::size_t>(shares, 1)) {}
  void share() noexcept {
    for (const std::size_t until = std::min(lines_, done_ + per_share_); done_ < until; ++done_)
      _mm_prefetch(at_ + 64 * done_, _MM_HINT_T0);
  }

 private:
  const char* at_;
  std::size_t lines_, per_share_, done_ = 0;
};

// Sixteen outputs of a plane a step (see PairRun), as two sets of eight 32-bit sums; PAIRS, the
// pairs of taps, known at compile time keeps the weights in registers (0: any). A run's last
// outputs short of sixteen are the last sixteen, some of them made twice.
template <int PAIRS, bool FOLD>
__attribute__((target("avx2"))) void horizontal_planes_avx2_n(const Px* line, std::size_t stride,
                                                               const PairRun& run, const AxisWeights& wx,
                                                               std::uint32_t width, Px* out, const std::uint8_t* ahead,
                                                               std::size_t ahead_bytes) noexcept {
  constexpr int MAX_PAIRS = 16;
  const int pairs = PAIRS ? PAIRS : int(run.pairs.size());
  __m256i w[PAIRS ? PAIRS : MAX_PAIRS];
  for (int t = 0; t < pairs; ++t) w[t] = _mm256_set1_epi32(std::int32_t(run.pairs[std::size_t(t)]));
  const __m256i half = _mm256_set1_epi32(HALF);
  // The two channels of each 32-bit word swapped.
  const __m256i turn = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                                        2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  horizontal_edges_avx2(line, stride, run, wx, width, out);
  const std::uint32_t n = run.end - run.begin;
  Fetch fetch(ahead, ahead_bytes, 4);
  for (int c = 0; c < 4; ++c) {
    const Px* p = line + c * stride + run.start;
    Px* o = out + c * std::size_t(width) + run.begin;
    fetch.share();
    for (std::uint32_t i = 0; i < n; i += 16) {
      const std::uint32_t x = std::min(i, n - 16);
      const Px* q = p + 2 * std::size_t(x);
      auto at = [&](int t) __attribute__((target("avx2"))) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2 * t));
      };
      auto at_hi = [&](int t) __attribute__((target("avx2"))) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 16 + 2 * t));
      };
      __m256i lo = _mm256_setzero_si256(), hi = lo;
      int t = 0;
      if constexpr (FOLD)
        for (; t < pairs / 2; ++t) {
          const int m = pairs - 1 - t;
          lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_add_epi16(at(t), _mm256_shuffle_epi8(at(m), turn)), w[t]));
          hi = _mm256_add_epi32(hi,
                                _mm256_madd_epi16(_mm256_add_epi16(at_hi(t), _mm256_shuffle_epi8(at_hi(m), turn)), w[t]));
        }
      for (const int to = FOLD ? pairs - t : pairs; t < to; ++t) {
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(at(t), w[t]));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(at_hi(t), w[t]));
      }
      lo = _mm256_srai_epi32(_mm256_add_epi32(lo, half), WEIGHT_BITS);
      hi = _mm256_srai_epi32(_mm256_add_epi32(hi, half), WEIGHT_BITS);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + x),
                          _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8));
    }
  }
}

#define DDSTOOL_VNNI "avx2,avx512f,avx512bw,avx512vl,avx512vnni"

// GCC 12 takes the undefined source of the unmasked AVX-512 intrinsics for an uninitialised
// variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The same with the multiply-add and the sum in one instruction (vpdpwssd: the same exact
// 32-bit sums), from the rounding half. (Thirty-two outputs a step in 512-bit registers were
// slower here: each of their loads straddles two cache lines.)
template <int PAIRS, bool FOLD>
__attribute__((target(DDSTOOL_VNNI))) void horizontal_planes_vnni_n(const Px* line, std::size_t stride,
                                                                    const PairRun& run, const AxisWeights& wx,
                                                                    std::uint32_t width, Px* out,
                                                                    const std::uint8_t* ahead,
                                                                    std::size_t ahead_bytes) noexcept {
  constexpr int MAX_PAIRS = 16;
  const int pairs = PAIRS ? PAIRS : int(run.pairs.size());
  __m256i w[PAIRS ? PAIRS : MAX_PAIRS];
  for (int t = 0; t < pairs; ++t) w[t] = _mm256_set1_epi32(std::int32_t(run.pairs[std::size_t(t)]));
  horizontal_edges_avx2(line, stride, run, wx, width, out);
  const std::uint32_t n = run.end - run.begin;
  Fetch fetch(ahead, ahead_bytes, 4);
  for (int c = 0; c < 4; ++c) {
    const Px* p = line + c * stride + run.start;
    Px* o = out + c * std::size_t(width) + run.begin;
    fetch.share();
    for (std::uint32_t i = 0; i < n; i += 16) {
      const std::uint32_t x = std::min(i, n - 16);
      const Px* q = p + 2 * std::size_t(x);
      auto at = [&](int t) __attribute__((target(DDSTOOL_VNNI))) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2 * t));
      };
      auto at_hi = [&](int t) __attribute__((target(DDSTOOL_VNNI))) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 16 + 2 * t));
      };
      __m256i lo = _mm256_set1_epi32(HALF), hi = lo;
      int t = 0;
      if constexpr (FOLD)
        for (; t < pairs / 2; ++t) {
          const int m = pairs - 1 - t;
          lo = _mm256_dpwssd_epi32(lo, _mm256_add_epi16(at(t), _mm256_rol_epi32(at(m), 16)), w[t]);
          hi = _mm256_dpwssd_epi32(hi, _mm256_add_epi16(at_hi(t), _mm256_rol_epi32(at_hi(m), 16)), w[t]);
        }
      for (const int to = FOLD ? pairs - t : pairs; t < to; ++t) {
        lo = _mm256_dpwssd_epi32(lo, at(t), w[t]);
        hi = _mm256_dpwssd_epi32(hi, at_hi(t), w[t]);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + x),
                          _mm256_permute4x64_epi64(_mm256_packs_epi32(_mm256_srai_epi32(lo, WEIGHT_BITS),
                                                                      _mm256_srai_epi32(hi, WEIGHT_BITS)),
                                                   0xD8));
    }
  }
}

// Thirty-two outputs a step for the six pairs of a reduction by two, in 512-bit registers: the
// planes' run starts on a cache line (Plan::planes_in), each step loads two whole lines, and
// the pairs of taps 2t, 2t + 1 are those lines' words shifted by t (valignd), not loads that
// straddle lines.
template <int... T>
__attribute__((target(DDSTOOL_VNNI))) inline void sum_six(__m512i& lo, __m512i& hi, __m512i a, __m512i b, __m512i c,
                                                          const __m512i* w, std::integer_sequence<int, T...>) noexcept {
  ((lo = _mm512_dpwssd_epi32(lo, _mm512_alignr_epi32(b, a, T), w[T]),
    hi = _mm512_dpwssd_epi32(hi, _mm512_alignr_epi32(c, b, T), w[T])),
   ...);
}

__attribute__((target(DDSTOOL_VNNI))) void horizontal_planes_vnni_six(const Px* line, std::size_t stride,
                                                                      const PairRun& run, const AxisWeights& wx,
                                                                      std::uint32_t width, Px* out,
                                                                      const std::uint8_t* ahead,
                                                                      std::size_t ahead_bytes) noexcept {
  __m512i w[6];
  for (int t = 0; t < 6; ++t) w[t] = _mm512_set1_epi32(std::int32_t(run.pairs[std::size_t(t)]));
  __m256i w8[6];
  for (int t = 0; t < 6; ++t) w8[t] = _mm256_set1_epi32(std::int32_t(run.pairs[std::size_t(t)]));
  // packs leaves four outputs of the first half, then four of the second, lane by lane.
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  horizontal_edges_avx2(line, stride, run, wx, width, out);
  const std::uint32_t n = run.end - run.begin;
  Fetch fetch(ahead, ahead_bytes, 4);
  for (int c = 0; c < 4; ++c) {
    const Px* p = line + c * stride + run.start;
    Px* o = out + c * std::size_t(width) + run.begin;
    fetch.share();
    std::uint32_t i = 0;
    if (n >= 32) {
      __m512i a = _mm512_loadu_si512(p);
      for (; i + 32 <= n; i += 32) {
        const Px* q = p + 2 * std::size_t(i);
        const __m512i b = _mm512_loadu_si512(q + 32), next = _mm512_loadu_si512(q + 64);
        __m512i lo = _mm512_set1_epi32(HALF), hi = lo;
        sum_six(lo, hi, a, b, next, w, std::make_integer_sequence<int, 6>());
        const __m512i packed =
            _mm512_packs_epi32(_mm512_srai_epi32(lo, WEIGHT_BITS), _mm512_srai_epi32(hi, WEIGHT_BITS));
        _mm512_storeu_si512(o + i, _mm512_permutexvar_epi64(order, packed));
        a = next;
      }
    }
    for (; i < n; i += 16) {
      const std::uint32_t x = std::min(i, n - 16);
      const Px* q = p + 2 * std::size_t(x);
      __m256i lo = _mm256_set1_epi32(HALF), hi = lo;
      for (int t = 0; t < 6; ++t) {
        lo = _mm256_dpwssd_epi32(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 2 * t)), w8[t]);
        hi = _mm256_dpwssd_epi32(hi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 16 + 2 * t)), w8[t]);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + x),
                          _mm256_permute4x64_epi64(_mm256_packs_epi32(_mm256_srai_epi32(lo, WEIGHT_BITS),
                                                                      _mm256_srai_epi32(hi, WEIGHT_BITS)),
                                                   0xD8));
    }
  }
}


// A reduction by four has 24 taps, twelve pairs, and output x's pair t is the 32-bit word
// 2 (x - begin) + t of the run: sixteen outputs' pair t are every other word. The even and the
// odd words of a step's three cache lines gathered (vpermt2d) are pairs 0 and 1 of its sixteen
// outputs, and pairs 2s and 2s + 1 are those shifted by s (valignd), so no load straddles a
// line but the run's last. Each step's lines begin on a cache line when the run does
// (Plan::planes_in): sixteen outputs are 64 channels on. Unfolded, as the six pairs are.
template <int... S>
__attribute__((target(DDSTOOL_VNNI))) inline void sum_twelve(__m512i& acc, __m512i e0, __m512i e1, __m512i o0,
                                                             __m512i o1, const __m512i* w,
                                                             std::integer_sequence<int, S...>) noexcept {
  ((acc = _mm512_dpwssd_epi32(acc, _mm512_alignr_epi32(e1, e0, S), w[2 * S]),
    acc = _mm512_dpwssd_epi32(acc, _mm512_alignr_epi32(o1, o0, S), w[2 * S + 1])),
   ...);
}

// horizontal_edges_avx2 for the QUAD_EDGE_TAPS windows of a reduction by four.
__attribute__((target(DDSTOOL_VNNI))) void horizontal_quad_edges_vnni(const Px* line, std::size_t stride,
                                                                      const PairRun& run, const AxisWeights& wx,
                                                                      std::uint32_t width, Px* out) noexcept {
  if (run.edges.empty()) {
    horizontal_planes_generic(line, stride, wx, 0, run.begin, width, out);
    horizontal_planes_generic(line, stride, wx, run.end, width, width, out);
    return;
  }
  static_assert(QUAD_EDGE_TAPS == 32, "a window is one register of weights");
  auto one = [&](std::uint32_t x, const std::int16_t* weights) __attribute__((target(DDSTOOL_VNNI))) {
    const __m512i w = _mm512_loadu_si512(weights);
    const Px* p = line + wx.start[x];
    for (int c = 0; c < 4; ++c)
      out[c * std::size_t(width) + x] =
          narrow_one(_mm512_reduce_add_epi32(_mm512_madd_epi16(_mm512_loadu_si512(p + c * stride), w)));
  };
  const std::int16_t* w = run.edges.data();
  for (std::uint32_t x = 0; x < run.begin; ++x, w += QUAD_EDGE_TAPS) one(x, w);
  for (std::uint32_t x = run.end; x < width; ++x, w += QUAD_EDGE_TAPS) one(x, w);
}

__attribute__((target(DDSTOOL_VNNI))) void horizontal_quads_vnni(const Px* line, std::size_t stride,
                                                                 const PairRun& run, const AxisWeights& wx,
                                                                 std::uint32_t width, Px* out,
                                                                 const std::uint8_t* ahead,
                                                                 std::size_t ahead_bytes) noexcept {
  __m512i w[QUAD_PAIRS];
  for (int t = 0; t < QUAD_PAIRS; ++t) w[t] = _mm512_set1_epi32(std::int32_t(run.pairs[std::size_t(t)]));
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  horizontal_quad_edges_vnni(line, stride, run, wx, width, out);
  const std::uint32_t n = run.end - run.begin;
  Fetch fetch(ahead, ahead_bytes, 4);
  for (int c = 0; c < 4; ++c) {
    const Px* p = line + c * stride + run.start;
    Px* o = out + c * std::size_t(width) + run.begin;
    fetch.share();
    for (std::uint32_t i = 0; i < n; i += 16) {
      const std::uint32_t x = std::min(i, n - 16);
      const Px* q = p + 4 * std::size_t(x);
      const __m512i a = _mm512_loadu_si512(q), b = _mm512_loadu_si512(q + 32), l = _mm512_loadu_si512(q + 64);
      // Of the third line's words only the first eight even and odd ones count: output 15's
      // last pair is word 41.
      const __m512i e0 = _mm512_permutex2var_epi32(a, even, b), o0 = _mm512_permutex2var_epi32(a, odd, b);
      const __m512i e1 = _mm512_permutexvar_epi32(even, l), o1 = _mm512_permutexvar_epi32(odd, l);
      __m512i acc = _mm512_set1_epi32(HALF);
      sum_twelve(acc, e0, e1, o0, o1, w, std::make_integer_sequence<int, QUAD_PAIRS / 2>());
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + x), _mm512_cvtsepi32_epi16(_mm512_srai_epi32(acc, WEIGHT_BITS)));
    }
  }
}

#define DDSTOOL_VBMI DDSTOOL_VNNI ",avx512vbmi"

// Sixteen texels a step with byte permutes: each channel's sixteen bytes picked out of the 64
// and widened at once (the odd bytes zeroed), two channels to a register, then premultiplied
// as premultiply_avx2 does.
__attribute__((target(DDSTOOL_VBMI))) void premultiply_planes_vbmi(const std::uint8_t* s, std::uint32_t n,
                                                                   Px* planes, std::size_t stride) noexcept {
  // Word j of each: red and green, blue and alpha, alpha twice, of texel j % 16.
  alignas(64) static const std::uint8_t PICK[3][64] = {
#define DDSTOOL_PICK(c0, c1)                                                                                  \
  {4 * 0 + c0,  0, 4 * 1 + c0,  0, 4 * 2 + c0,  0, 4 * 3 + c0,  0, 4 * 4 + c0,  0, 4 * 5 + c0,  0, 4 * 6 + c0,  0, \
   4 * 7 + c0,  0, 4 * 8 + c0,  0, 4 * 9 + c0,  0, 4 * 10 + c0, 0, 4 * 11 + c0, 0, 4 * 12 + c0, 0, 4 * 13 + c0, 0, \
   4 * 14 + c0, 0, 4 * 15 + c0, 0, 4 * 0 + c1,  0, 4 * 1 + c1,  0, 4 * 2 + c1,  0, 4 * 3 + c1,  0, 4 * 4 + c1,  0, \
   4 * 5 + c1,  0, 4 * 6 + c1,  0, 4 * 7 + c1,  0, 4 * 8 + c1,  0, 4 * 9 + c1,  0, 4 * 10 + c1, 0, 4 * 11 + c1, 0, \
   4 * 12 + c1, 0, 4 * 13 + c1, 0, 4 * 14 + c1, 0, 4 * 15 + c1, 0}
      DDSTOOL_PICK(0, 1), DDSTOOL_PICK(2, 3), DDSTOOL_PICK(3, 3)
#undef DDSTOOL_PICK
  };
  constexpr __mmask64 WORDS = 0x5555555555555555ull;
  const __m512i rg_at = _mm512_load_si512(PICK[0]), ba_at = _mm512_load_si512(PICK[1]),
                aa_at = _mm512_load_si512(PICK[2]);
  const __m512i full = _mm512_set1_epi16(255), bias = _mm512_set1_epi16(Px(BIAS)), zero = _mm512_setzero_si512();
  Px* const r = planes;
  Px* const g = planes + stride;
  Px* const b = planes + 2 * stride;
  Px* const a = planes + 3 * stride;
  std::uint32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const std::uint8_t* t = s + 4 * std::size_t(x);
    _mm_prefetch(reinterpret_cast<const char*>(t) + 1024, _MM_HINT_T0);
    const __m512i v = _mm512_loadu_si512(t);
    const __m512i rg = _mm512_maskz_permutexvar_epi8(WORDS, rg_at, v);
    const __m512i ba = _mm512_maskz_permutexvar_epi8(WORDS, ba_at, v);
    const __m512i aa = _mm512_maskz_permutexvar_epi8(WORDS, aa_at, v);
    const __m512i a_full = _mm512_mask_mov_epi16(aa, 0xFFFF0000u, full);
    const __m512i prg = _mm512_sub_epi16(_mm512_avg_epu16(_mm512_mullo_epi16(rg, aa), zero), bias);
    const __m512i pba = _mm512_sub_epi16(_mm512_avg_epu16(_mm512_mullo_epi16(ba, a_full), zero), bias);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + x), _mm512_castsi512_si256(prg));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(g + x), _mm512_extracti64x4_epi64(prg, 1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + x), _mm512_castsi512_si256(pba));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + x), _mm512_extracti64x4_epi64(pba, 1));
  }
  if (x < n) premultiply_planes_generic(s + 4 * std::size_t(x), n - x, planes + x, stride);
}

// unpremultiply_planes_avx2 sixteen texels a step.
__attribute__((target(DDSTOOL_VNNI))) void unpremultiply_planes_avx512(const Px* planes, std::uint32_t n,
                                                                       std::uint8_t* d) noexcept {
  const __m512 lo = _mm512_setzero_ps(), hi = _mm512_set1_ps(255.f), half = _mm512_set1_ps(0.5f),
               scale = _mm512_set1_ps(ALPHA_SCALE);
  const __m512i bias = _mm512_set1_epi32(BIAS);
  alignas(64) static const std::uint8_t TEXELS[64] = {
      0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
      0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  const __m512i texels = _mm512_load_si512(TEXELS);
  const std::size_t stride = n;
  auto load = [&](const Px* t) __attribute__((target(DDSTOOL_VNNI))) {
    return _mm512_cvtepi32_ps(
        _mm512_add_epi32(_mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t))), bias));
  };
  auto round = [&](__m512 v) __attribute__((target(DDSTOOL_VNNI))) {
    return _mm512_cvttps_epi32(_mm512_add_ps(_mm512_max_ps(v, lo), half));
  };
  std::uint32_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m512 a = load(planes + 3 * stride + x);
    const __m512 k = _mm512_div_ps(hi, a);
    const __m512i qa = round(_mm512_mul_ps(a, scale));
    const __mmask16 keep = _mm512_test_epi32_mask(qa, qa);
    const __m512i qr = _mm512_maskz_mov_epi32(keep, round(_mm512_mul_ps(load(planes + x), k)));
    const __m512i qg = _mm512_maskz_mov_epi32(keep, round(_mm512_mul_ps(load(planes + stride + x), k)));
    const __m512i qb = _mm512_maskz_mov_epi32(keep, round(_mm512_mul_ps(load(planes + 2 * stride + x), k)));
    const __m512i bytes = _mm512_packus_epi16(_mm512_packs_epi32(qr, qg), _mm512_packs_epi32(qb, qa));
    _mm512_storeu_si512(d + 4 * std::size_t(x), _mm512_shuffle_epi8(bytes, texels));
  }
  if (x < n) unpremultiply_planes_generic(planes, stride, x, n, d);
}

// The kernel for a run's pairs and folding: a reduction by two has six pairs, folded.
__attribute__((target("avx2"))) void horizontal_planes_avx2(const Px* line, std::size_t stride, const PairRun& run,
                                                            const AxisWeights& wx, std::uint32_t width, Px* out,
                                                            const std::uint8_t* ahead,
                                                            std::size_t ahead_bytes) noexcept {
  if (run.pairs.size() == 6 && run.fold)
    horizontal_planes_avx2_n<6, true>(line, stride, run, wx, width, out, ahead, ahead_bytes);
  else if (run.fold)
    horizontal_planes_avx2_n<0, true>(line, stride, run, wx, width, out, ahead, ahead_bytes);
  else
    horizontal_planes_avx2_n<0, false>(line, stride, run, wx, width, out, ahead, ahead_bytes);
}

__attribute__((target(DDSTOOL_VNNI))) void horizontal_planes_vnni(const Px* line, std::size_t stride,
                                                                  const PairRun& run, const AxisWeights& wx,
                                                                  std::uint32_t width, Px* out,
                                                                  const std::uint8_t* ahead,
                                                                  std::size_t ahead_bytes) noexcept {
  if (run.pairs.size() == 6)  // unfolded: folding them gained nothing in 512-bit registers
    horizontal_planes_vnni_six(line, stride, run, wx, width, out, ahead, ahead_bytes);
  else if (run.fold)
    horizontal_planes_vnni_n<0, true>(line, stride, run, wx, width, out, ahead, ahead_bytes);
  else
    horizontal_planes_vnni_n<0, false>(line, stride, run, wx, width, out, ahead, ahead_bytes);
}

// Eight texels a step with the portable kernel's float operations, one division for all
// eight; the channels' bytes are then put back texel by texel. Values above 255 are left to
// the packs' saturation, as in unpremultiply_avx2.
__attribute__((target("avx2"))) void unpremultiply_planes_avx2(const Px* planes, std::uint32_t n,
                                                               std::uint8_t* d) noexcept {
  const __m256 lo = _mm256_setzero_ps(), hi = _mm256_set1_ps(255.f), half = _mm256_set1_ps(0.5f),
               scale = _mm256_set1_ps(ALPHA_SCALE);
  const __m256i bias = _mm256_set1_epi32(BIAS);
  const __m256i texels = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                          0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const std::size_t stride = n;
  auto load = [&](const Px* t) __attribute__((target("avx2"))) {
    return _mm256_cvtepi32_ps(
        _mm256_add_epi32(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t))), bias));
  };
  auto round = [&](__m256 v) __attribute__((target("avx2"))) {
    return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_max_ps(v, lo), half));
  };
  std::uint32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256 a = load(planes + 3 * stride + x);
    const __m256 k = _mm256_div_ps(hi, a);
    const __m256i qa = round(_mm256_mul_ps(a, scale));
    const __m256i clear = _mm256_cmpeq_epi32(qa, _mm256_setzero_si256());
    const __m256i qr = _mm256_andnot_si256(clear, round(_mm256_mul_ps(load(planes + x), k)));
    const __m256i qg = _mm256_andnot_si256(clear, round(_mm256_mul_ps(load(planes + stride + x), k)));
    const __m256i qb = _mm256_andnot_si256(clear, round(_mm256_mul_ps(load(planes + 2 * stride + x), k)));
    // Each half: four texels' red, green, blue and alpha bytes, then turned texel by texel.
    const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(qr, qg), _mm256_packs_epi32(qb, qa));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * std::size_t(x)), _mm256_shuffle_epi8(bytes, texels));
  }
  if (x < n) unpremultiply_planes_generic(planes, stride, x, n, d);
}

__attribute__((target("avx2"))) void interleave_avx2(const Px* a, const Px* b, std::size_t count, Px* pair) noexcept {
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = b ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i)) : _mm256_setzero_si256();
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pair + 2 * i), _mm256_unpacklo_epi16(va, vb));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pair + 2 * i + 16), _mm256_unpackhi_epi16(va, vb));
  }
  interleave_tail(a, b, i, count, pair);
}

// interleave_avx2 thirty-two channels a step: the 512-bit unpackings hold each 16 channels' two
// halves in lanes 0-1 and 2-3, which a lane shuffle puts back together, so that each store
// fills one of the ring's cache lines.
__attribute__((target(DDSTOOL_VNNI))) void interleave_avx512(const Px* a, const Px* b, std::size_t count,
                                                             Px* pair) noexcept {
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m512i va = _mm512_loadu_si512(a + i);
    const __m512i vb = b ? _mm512_loadu_si512(b + i) : _mm512_setzero_si512();
    const __m512i lo = _mm512_unpacklo_epi16(va, vb), hi = _mm512_unpackhi_epi16(va, vb);
    _mm512_storeu_si512(pair + 2 * i, _mm512_shuffle_i64x2(lo, hi, 0x44));
    _mm512_storeu_si512(pair + 2 * i + 32, _mm512_shuffle_i64x2(lo, hi, 0xEE));
  }
  interleave_avx2(a + i, b ? b + i : nullptr, count - i, pair + 2 * i);
}

// Output channels from n pairs of rows laid out by interleave_avx2 and their weight words: one
// pmaddwd per pair forms both rows' products and their sum, and the sums of the two
// unpackings pack back into channel order.
// Channels [from, count).
template <int N>
__attribute__((target("avx2"))) void sum_pairs_avx2_n(const Px* const* pairs, const std::uint32_t* weights, int n,
                                                      std::size_t count, Px* out, std::size_t from = 0) noexcept {
  constexpr int MAX_PAIRS = 16;
  const int m = N ? N : n;
  __m256i w[N ? N : MAX_PAIRS];
  for (int s = 0; s < m; ++s) w[s] = _mm256_set1_epi32(std::int32_t(weights[s]));
  const __m256i half = _mm256_set1_epi32(HALF);
  std::size_t i = from;
  for (; i + 16 <= count; i += 16) {
    __m256i lo = _mm256_setzero_si256(), hi = lo;
    for (int s = 0; s < m; ++s) {
      const Px* p = pairs[s] + 2 * i;
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), w[s]));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16)), w[s]));
    }
    lo = _mm256_srai_epi32(_mm256_add_epi32(lo, half), WEIGHT_BITS);
    hi = _mm256_srai_epi32(_mm256_add_epi32(hi, half), WEIGHT_BITS);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_packs_epi32(lo, hi));
  }
  sum_pairs_tail(pairs, weights, m, i, count, out);
}

__attribute__((target("avx2"))) void sum_pairs_avx2(const Px* const* pairs, const std::uint32_t* w, int n,
                                                    std::size_t count, Px* out) noexcept {
  switch (n) {
    case 6: sum_pairs_avx2_n<6>(pairs, w, n, count, out); return;  // 2:1
    default: sum_pairs_avx2_n<0>(pairs, w, n, count, out); return;
  }
}

// The same with the multiply-add and the sum in one instruction, from the rounding half, and
// two groups of 16 channels a step in 512-bit registers (the ring's slots lie on cache lines).
template <int N>
__attribute__((target(DDSTOOL_VNNI))) void sum_pairs_vnni_n(const Px* const* pairs, const std::uint32_t* weights,
                                                            int n, std::size_t count, Px* out) noexcept {
  constexpr int MAX_PAIRS = 16;
  const int m = N ? N : n;
  __m512i w[N ? N : MAX_PAIRS];
  for (int s = 0; s < m; ++s) w[s] = _mm512_set1_epi32(std::int32_t(weights[s]));
  // Each group's sums lie as the unpackings left them: channels 0-3, 8-11, 4-7, 12-15; packs
  // puts four of the first group's and four of the second's lane by lane.
  const __m512i order = _mm512_setr_epi64(0, 4, 2, 6, 1, 5, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    __m512i a = _mm512_set1_epi32(HALF), b = a;
    for (int s = 0; s < m; ++s) {
      const Px* p = pairs[s] + 2 * i;
      a = _mm512_dpwssd_epi32(a, _mm512_loadu_si512(p), w[s]);
      b = _mm512_dpwssd_epi32(b, _mm512_loadu_si512(p + 32), w[s]);
    }
    const __m512i packed = _mm512_packs_epi32(_mm512_srai_epi32(a, WEIGHT_BITS), _mm512_srai_epi32(b, WEIGHT_BITS));
    _mm512_storeu_si512(out + i, _mm512_permutexvar_epi64(order, packed));
  }
  sum_pairs_avx2_n<0>(pairs, weights, m, count, out, i);
}

__attribute__((target(DDSTOOL_VNNI))) void sum_pairs_vnni(const Px* const* pairs,
                                                                        const std::uint32_t* w, int n,
                                                                        std::size_t count, Px* out) noexcept {
  switch (n) {
    case 6: sum_pairs_vnni_n<6>(pairs, w, n, count, out); return;  // 2:1
    case 12: sum_pairs_vnni_n<12>(pairs, w, n, count, out); return;  // 4:1
    default: sum_pairs_vnni_n<0>(pairs, w, n, count, out); return;
  }
}
// K output rows from n + K - 1 pairs, row j from pairs j .. j + n - 1, each pair loaded once
// for all K. Each output row's pairs are read from the ring, which is larger than the
// first-level cache; four rows at once read it nine times instead of twenty-four.
template <int N, int K>
__attribute__((target(DDSTOOL_VNNI))) void sum_pairs_k_vnni_n(const Px* const* pairs, const std::uint32_t* weights,
                                                              int n, std::size_t count, Px* const* outs) noexcept {
  constexpr int MAX_PAIRS = 16;
  const int m = N ? N : n;
  __m512i w[N ? N : MAX_PAIRS];
  for (int s = 0; s < m; ++s) w[s] = _mm512_set1_epi32(std::int32_t(weights[s]));
  const __m512i order = _mm512_setr_epi64(0, 4, 2, 6, 1, 5, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    __m512i a[K], b[K];
    for (int j = 0; j < K; ++j) a[j] = b[j] = _mm512_set1_epi32(HALF);
    for (int s = 0; s < m + K - 1; ++s) {
      const Px* p = pairs[s] + 2 * i;
      const __m512i x = _mm512_loadu_si512(p), y = _mm512_loadu_si512(p + 32);
      for (int j = 0; j < K; ++j) {
        if (s - j < 0 || s - j >= m) continue;
        a[j] = _mm512_dpwssd_epi32(a[j], x, w[s - j]);
        b[j] = _mm512_dpwssd_epi32(b[j], y, w[s - j]);
      }
    }
    for (int j = 0; j < K; ++j) {
      const __m512i packed =
          _mm512_packs_epi32(_mm512_srai_epi32(a[j], WEIGHT_BITS), _mm512_srai_epi32(b[j], WEIGHT_BITS));
      _mm512_storeu_si512(outs[j] + i, _mm512_permutexvar_epi64(order, packed));
    }
  }
  for (int j = 0; j < K; ++j) sum_pairs_avx2_n<0>(pairs + j, weights, m, count, outs[j], i);
}

template <int K>
__attribute__((target(DDSTOOL_VNNI))) void sum_pairs_k_vnni_k(const Px* const* pairs, const std::uint32_t* w, int n,
                                                              std::size_t count, Px* const* outs) noexcept {
  if (n == 6)  // 2:1
    sum_pairs_k_vnni_n<6, K>(pairs, w, n, count, outs);
  else
    sum_pairs_k_vnni_n<0, K>(pairs, w, n, count, outs);
}

__attribute__((target(DDSTOOL_VNNI))) void sum_pairs_k_vnni(const Px* const* pairs, const std::uint32_t* w, int n,
                                                            std::size_t count, Px* const* outs, int k) noexcept {
  switch (k) {
    case 1: sum_pairs_vnni(pairs, w, n, count, outs[0]); return;
    case 2: sum_pairs_k_vnni_k<2>(pairs, w, n, count, outs); return;
    case 3: sum_pairs_k_vnni_k<3>(pairs, w, n, count, outs); return;
    default: sum_pairs_k_vnni_k<4>(pairs, w, n, count, outs); return;
  }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// Output rows the vertical pass of a reduction by two sums at once (see Kernels::sum_pairs_k).
constexpr int SUM_ROWS = 4;

// The kernels of one path.
struct Kernels {
  void (*premultiply)(const std::uint8_t*, std::uint32_t, Px*) noexcept;
  void (*accumulate)(std::int32_t*, const Px* const*, const std::int32_t*, int, std::size_t, bool) noexcept;
  void (*narrow)(const std::int32_t*, std::size_t, Px*) noexcept;
  void (*horizontal)(const Px* const*, int, const AxisWeights&, const WideTaps&, std::uint32_t, Px* const*) noexcept;
  // The same for premultiplied source rows, whose channels have the range that folding needs,
  // with bytes to fetch from memory meanwhile.
  void (*horizontal_source)(const Px* const*, int, const AxisWeights&, const WideTaps&, std::uint32_t, Px* const*,
                            const std::uint8_t*, std::size_t) noexcept;
  void (*unpremultiply)(const Px*, std::uint32_t, std::uint8_t*) noexcept;
  // The same for planar lines (see PairRun): a source row into planes of a stride, a line of
  // planes through a run of alike windows and the taps of the others, and a row of planes of
  // the output width back to texels. Null on the portable path, which has no use for planes.
  void (*premultiply_planes)(const std::uint8_t*, std::uint32_t, Px*, std::size_t) noexcept;
  void (*horizontal_planes)(const Px*, std::size_t, const PairRun&, const AxisWeights&, std::uint32_t, Px*,
                            const std::uint8_t*, std::size_t) noexcept;
  void (*unpremultiply_planes)(const Px*, std::uint32_t, std::uint8_t*) noexcept;
  // Two rows side by side for sum_pairs (b null: zeros), and output channels from pairs of
  // rows and their weight words (see VerticalPass); null on the portable path.
  void (*interleave)(const Px*, const Px*, std::size_t, Px*) noexcept;
  void (*sum_pairs)(const Px* const*, const std::uint32_t*, int, std::size_t, Px*) noexcept;
  // k <= SUM_ROWS output rows from n + k - 1 pairs, row j from pairs j .. j + n - 1; null
  // where sum_pairs row by row does as well.
  void (*sum_pairs_k)(const Px* const*, const std::uint32_t*, int, std::size_t, Px* const*, int) noexcept = nullptr;
  // horizontal_planes for a run of QUAD_PAIRS pairs four texels apart (a reduction by four);
  // null where the interleaved kernels do as well.
  void (*horizontal_quads)(const Px*, std::size_t, const PairRun&, const AxisWeights&, std::uint32_t, Px*,
                           const std::uint8_t*, std::size_t) noexcept = nullptr;
};

// The path in force for the encoders too, so that one switch (tex::detail::set_isa)
// selects every vector path of a conversion. Processors with AVX-512 take the AVX2 kernels,
// with the sums of pairs in one instruction where they have its dot products.
Kernels kernels() noexcept {
  switch (tex::detail::active_isa()) {
#if DDSTOOL_TEXTURE_X86
    case tex::detail::Isa::avx512:
      if (__builtin_cpu_supports("avx512vnni")) {
        Kernels k = {premultiply_avx2,        accumulate_avx2,        narrow_avx2,
                     horizontal_avx2,         horizontal_source_avx2, unpremultiply_avx2,
                     premultiply_planes_avx2, horizontal_planes_vnni, unpremultiply_planes_avx2,
                     interleave_avx2,         sum_pairs_vnni};
        k.unpremultiply_planes = unpremultiply_planes_avx512;
        k.interleave = interleave_avx512;
        k.sum_pairs_k = sum_pairs_k_vnni;
        k.horizontal_quads = horizontal_quads_vnni;
        if (__builtin_cpu_supports("avx512vbmi")) k.premultiply_planes = premultiply_planes_vbmi;
        return k;
      }
      [[fallthrough]];
    case tex::detail::Isa::avx2:
      return {premultiply_avx2,        accumulate_avx2,        narrow_avx2,
              horizontal_avx2,         horizontal_source_avx2, unpremultiply_avx2,
              premultiply_planes_avx2, horizontal_planes_avx2, unpremultiply_planes_avx2,
              interleave_avx2,         sum_pairs_avx2};
#endif
    default:
      return {premultiply_generic, accumulate_generic,        narrow_generic,
              horizontal_generic,  horizontal_source_generic, unpremultiply_generic,
              nullptr,             nullptr,                   nullptr,
              nullptr,             nullptr};
  }
}

// Rows wider than this are filtered horizontally texel by texel from their bytes, their
// weights worked out as they are needed: a line of such a row, or a weight table for it,
// would be hundreds of megabytes (16.7 million texels: 134 MB a line, 200 MB of weights for 16
// outputs), where the decoded row is 4 bytes a texel.
constexpr std::uint32_t WIDE_ROW_TEXELS = 1u << 19;

// The horizontal pass of one source row of bytes straight into out. Such windows reach over
// tens of thousands of texels, where 14-bit weights would round most taps to nothing, so the
// sums are double with the weights before rounding; one road for every path, scalar, so the
// same bytes everywhere.
void horizontal_wide(const std::uint8_t* src, const AxisWindows& wx, std::uint32_t width, Px* out) noexcept {
  for (std::uint32_t x = 0; x < width; ++x) {
    double a[4] = {0, 0, 0, 0};
    for (std::int32_t t = 0; t < wx.count(x); ++t) {
      const std::int32_t j = wx.start(x) + t;
      const std::uint8_t* s = src + 4 * std::size_t(j);
      const double w = wx.exact_weight(x, j);
      for (int c = 0; c < 4; ++c) a[c] += w * double(((c < 3 ? s[c] : 255) * s[3] + 1) >> 1);
    }
    for (int c = 0; c < 4; ++c) {
      const double v = std::floor(a[c] + 0.5);
      out[4 * x + c] = Px(std::clamp(v - BIAS, -32768.0, 32767.0));
    }
  }
}

// What one resampling does, worked out once for all its rows. A source row is "prepared":
// premultiplied, and also filtered horizontally when that pass comes first; the vertical pass
// sums prepared rows into output rows, which are then "finished": narrowed back to channels,
// filtered horizontally when that pass comes second, and unpremultiplied into the output.
struct Plan {
  Plan(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t out_width, std::uint32_t out_height)
      : sw(source_width),
        sh(source_height),
        width(out_width),
        height(out_height),
        wide_rows(sw > WIDE_ROW_TEXELS),
        wy(sh, height),
        // A square resampled to a square has the same windows on both axes: made once.
        wx(wide_rows                           ? AxisWeights{}
           : sw == sh && width == height ? held_weights(wy, sw, width, LANCZOS_RADIUS)
                                         : lanczos_weights(sw, width)),
        k(kernels()),
        wide(wide_rows || k.horizontal == horizontal_generic ? WideTaps{} : widen(wx)) {
    // Only an axis halved has runs of alike windows two rows apart (see PairRun); an axis
    // reduced by four has them four rows apart, its output rows two pairs of rows apart.
    if (k.sum_pairs && (sh == 2 * std::uint64_t(height) || sh == 4 * std::uint64_t(height))) {
      const int spacing = int(sh / height);
      vrun = pair_run(sw == sh && width == height && !wide_rows ? wx : held_weights(wy, sh, height, LANCZOS_RADIUS),
                      spacing);
      vstep = spacing / 2;
      if (vrun.pairs.size() > 16) vrun = PairRun{};
    }
    if (wide_rows) {
      // The horizontal pass always comes first for such rows, so that no line of their width
      // is ever held.
      wx_windows.emplace(sw, width);
      across_first = true;
      return;
    }
    // Whether filtering horizontally first costs no more taps than vertically first. On a tie
    // (a square reduction) it wins: the rows the vertical pass sums are then the narrow output
    // width.
    double taps_x = 0, taps_y = 0;
    for (int c : wx.count) taps_x += c;
    for (std::uint32_t y = 0; y < height; ++y) taps_y += wy.count(y);
    across_first = double(sh) * taps_x + double(width) * taps_y <= double(sw) * taps_y + double(height) * taps_x;
    if (across_first && k.horizontal_planes) {
      run = pair_run(wx);
      planar = run.end - run.begin >= 16 && run.pairs.size() <= 16;
      if (!planar && k.horizontal_quads && sw == 4 * std::uint64_t(width)) {
        run = pair_run(wx, 4);
        quads = planar = run.end - run.begin >= 16 && run.pairs.size() == QUAD_PAIRS;
      }
    }
  }

  // Texels in a prepared row: the output width, or the source width with the padding that
  // the horizontal pass reads past its end.
  std::size_t prepared_texels() const noexcept { return across_first ? width : std::size_t(sw) + ROW_PAD; }
  // Channels of a prepared row that carry texels: what the vertical pass sums.
  std::size_t summed() const noexcept { return std::size_t(across_first ? width : sw) * 4; }
  // Texels of a scratch line prepare() needs H_ROWS of: a premultiplied source row and its
  // padding.
  std::size_t line_texels() const noexcept {
    return wide_rows || !across_first ? 0 : planar ? plane_stride() + PLANE_ALIGN : std::size_t(sw) + ROW_PAD;
  }
  // A planar line's planes are this many channels apart, whole cache lines, and begin where
  // the run's first window does on a cache line, so that the kernels' loads straddle fewer.
  static constexpr std::size_t PLANE_ALIGN = 64 / sizeof(Px);
  std::size_t plane_stride() const noexcept { return (std::size_t(sw) + PLANE_PAD + PLANE_ALIGN - 1) / PLANE_ALIGN * PLANE_ALIGN; }
  Px* planes_in(Px* line) const noexcept {
    const std::size_t at = reinterpret_cast<std::uintptr_t>(line + run.start) / sizeof(Px) % PLANE_ALIGN;
    return line + (PLANE_ALIGN - at) % PLANE_ALIGN;
  }

  // n <= H_ROWS source rows src[i] into out[i] (prepared_texels() each, padding zero); lines:
  // H_ROWS lines of line_texels(). ahead: the bytes the caller prepares next, if they come
  // from memory.
  void prepare(const std::uint8_t* const* src, int n, Px* lines, Px* const* out, const std::uint8_t* ahead = nullptr,
               std::size_t ahead_bytes = 0) const noexcept {
    if (planar) {
      const std::size_t stride = plane_stride();
      Px* planes = planes_in(lines);
      // The bytes ahead are fetched a row's share at a time.
      const std::size_t share = (ahead_bytes + std::size_t(n) - 1) / std::size_t(n);
      for (int i = 0; i < n; ++i) {
        const std::size_t from = std::min(ahead_bytes, share * std::size_t(i));
        k.premultiply_planes(src[i], sw, planes, stride);
        (quads ? k.horizontal_quads : k.horizontal_planes)(planes, stride, run, wx, width, out[i],
                                                            ahead ? ahead + from : nullptr,
                                                            std::min(share, ahead_bytes - from));
      }
      return;
    }
    if (across_first && !wide_rows) {
      const Px* in[H_ROWS];
      for (int i = 0; i < n; ++i) {
        Px* line = lines + std::size_t(i) * line_texels() * 4;
        k.premultiply(src[i], sw, line);
        in[i] = line;
      }
      k.horizontal_source(in, n, wx, wide, width, out, ahead, ahead_bytes);
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (wide_rows) {
        horizontal_wide(src[i], *wx_windows, width, out[i]);
      } else {
        k.premultiply(src[i], sw, out[i]);
      }
    }
  }

  // Output row y from a prepared row's worth of channels (padding zero); line: width texels.
  void finish(std::uint32_t y, const Px* row, Px* line, RgbaImage& out) const noexcept {
    if (planar) {
      k.unpremultiply_planes(row, width, out.row(y));
    } else if (across_first) {
      k.unpremultiply(row, width, out.row(y));
    } else {
      k.horizontal(&row, 1, wx, wide, width, &line);
      k.unpremultiply(line, width, out.row(y));
    }
  }

  std::uint32_t sw, sh, width, height;
  bool wide_rows;
  AxisWindows wy;
  AxisWeights wx;  // empty for wide rows, which use wx_windows
  std::optional<AxisWindows> wx_windows;
  Kernels k;
  WideTaps wide;
  bool across_first = true;
  // Rows go through as planes (see PairRun): prepared rows are then four planes of the output
  // width, which the vertical pass sums as it sums texels.
  bool planar = false;
  // The run's windows are four texels apart (horizontal_quads), not two.
  bool quads = false;
  PairRun run;
  // The output rows whose windows are alike, each two rows on (none when begin == end): the
  // vertical pass sums them from pairs of rows.
  PairRun vrun;
  int vstep = 1;  // pairs of rows from one of those output rows to the next
};

// A buffer kept by its thread for the next resampling's pass, a slot for each ROLE. The ring of
// pairs of a 1024-wide reduction is 144 KiB, which the heap maps afresh for every resampling:
// its page faults and the unmapping took 3 % of a 2048^2 image's resampling, and the lines
// and rows of a Block 2 % more. One buffer a thread and role, taken by one pass at a time (a
// thread waiting for tasks can run another resampling's band while its own pass lives); larger
// ones than KEEP are not kept. Its contents are left as they are unless zeros are asked for.
template <int ROLE>
class KeptBuffer {
 public:
  explicit KeptBuffer(std::size_t n, bool zero = false) {
    Slot& slot = slot_();
    if (!slot.busy && slot.buffer.size() >= n) {
      slot.busy = true;
      mine_ = true;
      buffer_.swap(slot.buffer);
      if (zero) std::fill_n(buffer_.begin(), n, Px(0));
    } else {
      buffer_.resize(n);
    }
  }
  KeptBuffer(const KeptBuffer&) = delete;
  KeptBuffer& operator=(const KeptBuffer&) = delete;
  ~KeptBuffer() {
    Slot& slot = slot_();
    if (mine_) {
      buffer_.swap(slot.buffer);
      slot.busy = false;
    } else if (!slot.busy && buffer_.size() <= KEEP && buffer_.size() > slot.buffer.size()) {
      buffer_.swap(slot.buffer);
    }
  }
  Px* data() noexcept { return buffer_.data(); }

 private:
  static constexpr std::size_t KEEP = (std::size_t(1) << 20) / sizeof(Px);
  struct Slot {
    std::vector<Px> buffer;
    bool busy = false;
  };
  static Slot& slot_() noexcept {
    thread_local Slot slot;
    return slot;
  }
  std::vector<Px> buffer_;
  bool mine_ = false;
};

// The vertical pass over output rows [y0, y1), fed the prepared source rows first_row() to
// last_row() in order, each once.
//
// A reduction keeps only the output rows whose windows are open: each source row is added
// into those that cover it, with their weights, and an output row is finished as its last
// source row is added, so a few output rows are all it holds, however long the windows are (a
// 1024 x 1024 image brought to 1 x 1 sums all 1024 rows into one).
//
// An enlargement's windows are a few source rows, each in many output rows: it keeps those
// source rows in a ring instead, and sums each output row from it when its window is complete.
//
// A reduction by two sums the output rows of its run of alike windows (Plan::vrun) from pairs
// of source rows instead: rows start + 2m and start + 2m + 1 side by side in one slot of a ring
// of as many slots as a window has pairs, so that each output row is one pmaddwd per pair
// and 16 channels, its sums kept in registers from the first pair to the last. A reduction by
// four does the same, its output rows two pairs apart.
class VerticalPass {
 public:
  VerticalPass(const Plan& plan, std::uint32_t y0, std::uint32_t y1, RgbaImage& out)
      : plan_(plan),
        out_(out),
        y1_(y1),
        next_(y0),
        ring_(plan.height > plan.sh),
        mid_(plan.prepared_texels() * 4, 0),
        line_(plan.across_first ? 0 : std::size_t(plan.width) * 4, 0) {
    const AxisWindows& wy = plan.wy;
    first_ = wy.start(y0);
    for (std::uint32_t y = y0; y < y1; ++y) {
      first_ = std::min(first_, wy.start(y));
      last_ = std::max(last_, wy.start(y) + wy.count(y) - 1);
    }
    const PairRun& vr = plan.vrun;
    if (!ring_ && vr.begin < vr.end) {
      pair_y0_ = std::max(y0, vr.begin);
      pair_y1_ = std::min(y1, vr.end);
    }
    if (pair_y0_ < pair_y1_) {
      const std::int32_t spacing = 2 * plan.vstep;
      pair_start_ = vr.start + spacing * std::int32_t(pair_y0_ - vr.begin);
      pair_last_ = pair_start_ + spacing * std::int32_t(pair_y1_ - 1 - pair_y0_) + wy.count(pair_y0_) - 1;
      pairs_ = int(vr.pairs.size());
      // Slots on cache lines, so that the 512-bit kernel's loads each read one.
      // SUM_ROWS - 1 slots more than a window's pairs, so that output rows can wait for the
      // next ones' pairs and be summed together (Kernels::sum_pairs_k).
      slots_pairs_ = pairs_ + SUM_ROWS - 1;
      // Every slot is written before it is read: the ring needs no zeros.
      pair_ring_.emplace(std::size_t(slots_pairs_) * plan.summed() * 2 + 32);
      Px* ring = pair_ring_->data();
      pair_slots_ = ring + (64 - reinterpret_cast<std::uintptr_t>(ring) % 64) % 64 / sizeof(Px);
      pending_.assign(plan.summed(), 0);
      for (auto& mid : mids_) mid.assign(mid_.size(), 0);
    }
    // The other output rows in the order their windows open. Trimming a window's zero taps
    // can move its ends, so that order is not taken for granted.
    if (!ring_) {
      next_ = 0;
      for (std::uint32_t y = y0; y < y1; ++y)
        if (y < pair_y0_ || y >= pair_y1_) by_start_.push_back(y);
      std::stable_sort(by_start_.begin(), by_start_.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return wy.start(a) < wy.start(b); });
    }
    if (ring_) {
      // Enough slots that every row of a window is still there when the windows before it are
      // complete, as rows come in order.
      std::int64_t reach = -1;
      for (std::uint32_t y = y0; y < y1; ++y) {
        reach = std::max<std::int64_t>(reach, std::int64_t(wy.start(y)) + wy.count(y) - 1);
        slots_ = std::max<int>(slots_, int(reach - wy.start(y) + 1));
      }
      ring_rows_.assign(std::size_t(slots_) * plan.prepared_texels() * 4, 0);
      sum_.assign(plan.summed(), 0);
    }
  }

  std::int32_t first_row() const noexcept { return first_; }
  std::int32_t last_row() const noexcept { return last_; }

  // Source rows r0 .. r0 + n - 1 (prepared_texels() texels each), n <= MAX_ROWS. May throw
  // std::bad_alloc.
  void push(std::int32_t r0, int n, const Px* const* rows) {
    if (ring_) {
      for (int i = 0; i < n; ++i) push_ring(r0 + i, rows[i]);
      return;
    }
    if (pair_y0_ < pair_y1_) push_pairs(r0, n, rows);
    const AxisWindows& wy = plan_.wy;
    const std::int32_t r1 = r0 + n;
    for (; next_ < by_start_.size() && wy.start(by_start_[next_]) < r1; ++next_) {
      if (free_.empty()) free_.emplace_back(plan_.summed(), 0);
      open_.push_back({by_start_[next_], std::move(free_.back()), true});
      free_.pop_back();
    }
    for (std::size_t i = 0; i < open_.size();) {
      Open& o = open_[i];
      const std::int32_t start = wy.start(o.y), end = start + wy.count(o.y);
      const std::int32_t from = std::max(r0, start), to = std::min(r1, end);
      if (from < to) {
        if (wy.count(o.y) == 1 && wy.weight(o.y, start) == WEIGHT_ONE) {
          finish(o.y, rows[start - r0]);  // an axis kept at its size: the row itself
        } else {
          const Px* taps[MAX_ROWS];
          std::int32_t w[MAX_ROWS];
          for (std::int32_t r = from; r < to; ++r) {
            taps[r - from] = rows[r - r0];
            w[r - from] = wy.weight(o.y, r);
          }
          plan_.k.accumulate(o.sum.data(), taps, w, to - from, plan_.summed(), o.fresh);
          o.fresh = false;
          if (to == end) finish_sum(o.y, o.sum.data());
        }
      }
      if (r1 >= end) {
        // Done: its buffer serves the next output row, which starts its sums afresh.
        free_.push_back(std::move(o.sum));
        open_.erase(open_.begin() + std::ptrdiff_t(i));
      } else {
        ++i;
      }
    }
  }

  static constexpr int MAX_ROWS = 4;

 private:
  struct Open {
    std::uint32_t y;
    std::vector<std::int32_t> sum;
    bool fresh;  // no row added yet: the sums hold the last row's
  };

  void finish(std::uint32_t y, const Px* row) { plan_.finish(y, row, line_.data(), out_); }
  void finish_sum(std::uint32_t y, const std::int32_t* sum) {
    // Into a line whose padding past the summed channels stays zero, for the horizontal pass.
    plan_.k.narrow(sum, plan_.summed(), mid_.data());
    finish(y, mid_.data());
  }

  // Rows into the pairs' ring; an output row of the run is summed as its last pair is made.
  // A pair's first row waits in pending_ when its second comes with the next push.
  // An output row whose last pair is made waits for the next ones' until SUM_ROWS are ready, or
  // the run's last pair is made, so that they are summed in one sweep over the ring.
  void push_pairs(std::int32_t r0, int n, const Px* const* rows) {
    const std::size_t count = plan_.summed();
    auto slot_of = [&](std::int32_t m) { return pair_slots_ + std::size_t(m % slots_pairs_) * count * 2; };
    const std::int32_t last_pair = (pair_last_ - pair_start_) / 2;
    // The waiting output rows: pair_y0_ + m - pairs_ + 1 for the m from waiting_ on; their
    // pairs, oldest first.
    auto sum = [&](std::int32_t m1) {
      const int k = int(m1 - waiting_ + 1);
      const Px* taps[16 + SUM_ROWS];
      for (int t = 0; t < pairs_ + k - 1; ++t) taps[t] = slot_of(waiting_ - pairs_ + 1 + t);
      Px* outs[SUM_ROWS];
      for (int j = 0; j < k; ++j) outs[j] = mids_[std::size_t(j)].data();
      if (plan_.k.sum_pairs_k) {
        plan_.k.sum_pairs_k(taps, plan_.vrun.pairs.data(), pairs_, count, outs, k);
      } else {
        for (int j = 0; j < k; ++j) plan_.k.sum_pairs(taps + j, plan_.vrun.pairs.data(), pairs_, count, outs[j]);
      }
      const std::uint32_t y = pair_y0_ + std::uint32_t(waiting_ - pairs_ + 1);
      for (int j = 0; j < k; ++j) finish(y + std::uint32_t(j), outs[j]);
      waiting_ = -1;
    };
    // The pairs of the output row whose last pair is m, oldest first.
    const Px* window[16];
    auto taps_of = [&](std::int32_t m) {
      for (int t = 0; t < pairs_; ++t) window[t] = slot_of(m - pairs_ + 1 + t);
      return window;
    };
    const Px* first = pending_row_;
    for (int i = 0; i < n; ++i) {
      const std::int32_t r = r0 + i;
      if (r < pair_start_ || r > pair_last_) continue;
      const std::int32_t m = (r - pair_start_) / 2;
      Px* slot = slot_of(m);
      if ((r - pair_start_) % 2 == 0) {
        if (r + 1 <= pair_last_) {
          first = rows[i];
          continue;
        }
        plan_.k.interleave(rows[i], nullptr, count, slot);  // the last pair of an odd window
      } else {
        plan_.k.interleave(first, rows[i], count, slot);
      }
      first = nullptr;
      if (m + 1 >= pairs_ && plan_.vstep > 1) {
        // Output rows two pairs apart share no sweep: each is summed as its last pair is made.
        if ((m + 1 - pairs_) % plan_.vstep == 0) {
          plan_.k.sum_pairs(taps_of(m), plan_.vrun.pairs.data(), pairs_, count, mids_[0].data());
          finish(pair_y0_ + std::uint32_t((m + 1 - pairs_) / plan_.vstep), mids_[0].data());
        }
      } else if (m + 1 >= pairs_) {
        if (waiting_ < 0) waiting_ = m;
        if (m - waiting_ + 1 == SUM_ROWS || m == last_pair) sum(m);
      }
    }
    pending_row_ = nullptr;
    if (first) {
      std::memcpy(pending_.data(), first, count * sizeof(Px));
      pending_row_ = pending_.data();
    }
  }

  void push_ring(std::int32_t r, const Px* row) {
    const std::size_t channels = plan_.prepared_texels() * 4;
    std::memcpy(ring_rows_.data() + std::size_t(r % slots_) * channels, row, channels * sizeof(Px));
    for (; next_ < y1_ && plan_.wy.start(next_) + plan_.wy.count(next_) - 1 <= r; ++next_) sum_ring(next_);
  }

  void sum_ring(std::uint32_t y) {
    const AxisWindows& wy = plan_.wy;
    const std::int32_t s = wy.start(y), n = wy.count(y);
    const std::size_t channels = plan_.prepared_texels() * 4;
    auto slot = [&](std::int32_t r) { return ring_rows_.data() + std::size_t(r % slots_) * channels; };
    if (n == 1 && wy.weight(y, s) == WEIGHT_ONE) {
      finish(y, slot(s));
      return;
    }
    // The whole window in one call, so that each sum stays in a register over all its rows.
    taps_.resize(std::size_t(n));
    weights_.resize(std::size_t(n));
    for (std::int32_t t = 0; t < n; ++t) {
      taps_[std::size_t(t)] = slot(s + t);
      weights_[std::size_t(t)] = wy.weight(y, s + t);
    }
    plan_.k.accumulate(sum_.data(), taps_.data(), weights_.data(), n, plan_.summed(), true);
    finish_sum(y, sum_.data());
  }

  const Plan& plan_;
  RgbaImage& out_;
  std::uint32_t y1_;
  std::uint32_t next_;  // reduction: the next of by_start_ to open; enlargement: the next row to sum
  bool ring_;
  std::int32_t first_ = 0, last_ = -1;
  std::vector<std::uint32_t> by_start_;
  std::vector<Open> open_;
  std::vector<std::vector<std::int32_t>> free_;
  int slots_ = 1;
  std::vector<Px> ring_rows_;
  std::vector<std::int32_t> sum_;
  std::vector<const Px*> taps_;
  std::vector<std::int32_t> weights_;
  std::vector<Px> mid_, line_;
  // The run of output rows summed from pairs: [pair_y0_, pair_y1_), their rows pair_start_ to
  // pair_last_, in a ring of pairs_ slots, and a pair's first row when it waits for its second.
  std::uint32_t pair_y0_ = 0, pair_y1_ = 0;
  std::int32_t pair_start_ = 0, pair_last_ = -1;
  int pairs_ = 0, slots_pairs_ = 1;
  std::int32_t waiting_ = -1;  // the first pair of the output rows waiting to be summed, if any
  std::optional<KeptBuffer<0>> pair_ring_;
  std::vector<Px> pending_;
  std::vector<Px> mids_[SUM_ROWS];
  Px* pair_slots_ = nullptr;  // in pair_ring_
  const Px* pending_row_ = nullptr;
};

constexpr int MAX_ROWS = VerticalPass::MAX_ROWS;
static_assert(MAX_ROWS <= H_ROWS, "a block of rows goes through the horizontal pass at once");

// Source rows prepared MAX_ROWS at a time, so that the vertical pass takes them in pairs.
class Block {
 public:
  explicit Block(const Plan& plan)
      : plan_(plan),
        // Zeros, for the padding the passes read past the rows' ends.
        lines_(std::size_t(H_ROWS) * plan.line_texels() * 4, true),
        prepared_(std::size_t(MAX_ROWS) * plan.prepared_texels() * 4, true) {
    for (int i = 0; i < MAX_ROWS; ++i) out_[i] = prepared_.data() + std::size_t(i) * plan.prepared_texels() * 4;
  }
  // Rows r0 .. r0 + n - 1, n <= MAX_ROWS, into the pass.
  void run(std::int32_t r0, int n, const std::uint8_t* const* src, VerticalPass& pass,
           const std::uint8_t* ahead = nullptr, std::size_t ahead_bytes = 0) {
    plan_.prepare(src, n, lines_.data(), out_, ahead, ahead_bytes);
    pass.push(r0, n, out_);
  }

 private:
  const Plan& plan_;
  KeptBuffer<1> lines_;
  KeptBuffer<2> prepared_;
  Px* out_[MAX_ROWS];
};

// Output rows [y0, y1) of the image src.
void band(const Plan& plan, const ImageView& src, std::uint32_t y0, std::uint32_t y1, RgbaImage& out) {
  VerticalPass pass(plan, y0, y1, out);
  Block block(plan);
  for (std::int32_t r = pass.first_row(); r <= pass.last_row(); r += MAX_ROWS) {
    const int n = std::min<std::int32_t>(MAX_ROWS, pass.last_row() + 1 - r);
    const std::uint8_t* rows[MAX_ROWS];
    for (int i = 0; i < n; ++i) rows[i] = src.pixels + std::size_t(r + i) * src.width * 4;
    // The image's next rows are fetched while these are filtered.
    const std::int32_t next = std::min<std::int32_t>(MAX_ROWS, pass.last_row() + 1 - (r + n));
    block.run(r, n, rows, pass, next > 0 ? rows[0] + std::size_t(n) * src.width * 4 : nullptr,
              std::size_t(std::max(next, 0)) * src.width * 4);
  }
}

// The rows of src in turn on the calling thread. False when the source failed.
bool stream_alone(const Plan& plan, RowSource& src, RgbaImage& out) {
  VerticalPass pass(plan, 0, plan.height, out);
  Block block(plan);
  // The source's rows last only until the next one: a few are copied to go through together,
  // unless they are so wide that each goes through alone.
  const std::size_t row_bytes = std::size_t(plan.sw) * 4;
  const int together = plan.wide_rows ? 1 : MAX_ROWS;
  std::vector<std::uint8_t> copies(plan.wide_rows ? 0 : std::size_t(MAX_ROWS) * row_bytes);
  const std::uint8_t* rows[MAX_ROWS];
  std::int32_t r0 = 0;
  int n = 0;
  for (std::int32_t r = 0; r < std::int32_t(plan.sh); ++r) {
    const std::uint8_t* row = src.next_row();
    if (!row) return false;
    if (r < pass.first_row() || r > pass.last_row()) continue;
    if (n == 0) r0 = r;
    if (plan.wide_rows) {
      rows[n] = row;
    } else {
      std::memcpy(copies.data() + std::size_t(n) * row_bytes, row, row_bytes);
      rows[n] = copies.data() + std::size_t(n) * row_bytes;
    }
    if (++n == together || r == pass.last_row()) {
      block.run(r0, n, rows, pass);
      n = 0;
    }
  }
  return true;
}

// The rows of src with the shared threads. The calling thread does nothing but take the
// source's rows, in groups, so that the decoder never waits; each group is prepared by a task
// of its own, and whichever task finds the next group in order ready adds the ready groups to
// the vertical pass, in order. Only the groups in flight are held; when all are, the calling
// thread works through them too. A group added to the pass is free for the next one, so that
// the calling thread writes into the one freed last, which is still in the caches, and no more
// groups are made than were ever in flight at once.
bool stream_shared(const Plan& plan, RowSource& src, RgbaImage& out) {
  struct Group {
    std::int32_t r0 = 0, n = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<Px> prepared;
    std::atomic<bool> ready{false};
  };
  VerticalPass pass(plan, 0, plan.height, out);
  const std::size_t row_bytes = std::size_t(plan.sw) * 4;
  const std::size_t channels = plan.prepared_texels() * 4;
  // Groups of about 1 MiB. Each group is a task, and a task handed to a sleeping thread wakes
  // it, which costs the decoder's thread a system call: with groups of 256 KiB those calls
  // took a tenth of its time on a 4096^2 PNG. Twice as large, a group no longer fits the
  // caches while it is made and the decoder's thread slows again.
  const std::size_t per_row = row_bytes + channels * sizeof(Px);
  const std::int32_t rows_per_group =
      std::int32_t(std::clamp<std::size_t>((1024u << 10) / per_row / MAX_ROWS, 1, 32)) * MAX_ROWS;
  // At most a group for every thread, and a few to fill while they work.
  const int threads = tbb::this_task_arena::max_concurrency();
  const std::size_t slots = std::size_t(std::max(2, threads + threads / 2));
  // The premultiplied source lines, a source row wide each, belong to the threads, not to the
  // groups waiting in line.
  tbb::enumerable_thread_specific<std::vector<Px>> lines(std::size_t(H_ROWS) * plan.line_texels() * 4, Px(0));
  std::vector<std::unique_ptr<Group>> made;  // every group, made as first needed
  std::vector<Group*> free_groups;
  free_groups.reserve(slots);
  std::mutex freeing;
  auto free_group = [&]() -> Group& {
    {
      std::lock_guard<std::mutex> lock(freeing);
      if (!free_groups.empty()) {
        Group* g = free_groups.back();
        free_groups.pop_back();
        return *g;
      }
    }
    auto g = std::make_unique<Group>();
    g->bytes.resize(std::size_t(rows_per_group) * row_bytes);
    g->prepared.assign(std::size_t(rows_per_group) * channels, 0);
    made.push_back(std::move(g));
    return *made.back();
  };
  std::vector<std::atomic<Group*>> groups(slots);

  // Group k is groups[k % slots]; taken counts the groups filled, added those in the pass.
  std::atomic<std::size_t> taken{0}, added{0};
  std::atomic<bool> broken{false};
  std::mutex adding;
  auto add_ready = [&] {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(adding, std::try_to_lock);
        if (!lock.owns_lock()) return;
        try {
          for (std::size_t k = added.load(); k < taken.load(); k = added.load()) {
            Group& g = *groups[k % slots].load(std::memory_order_acquire);
            if (!g.ready.load(std::memory_order_acquire)) break;
            const std::int32_t from = std::max(g.r0, pass.first_row());
            const std::int32_t to = std::min(g.r0 + g.n, pass.last_row() + 1);
            const Px* rows[MAX_ROWS];
            for (std::int32_t r = from; r < to; r += MAX_ROWS) {
              const int n = std::min<std::int32_t>(MAX_ROWS, to - r);
              for (int j = 0; j < n; ++j) rows[j] = g.prepared.data() + std::size_t(r + j - g.r0) * channels;
              pass.push(r, n, rows);
            }
            g.ready.store(false, std::memory_order_relaxed);
            {
              std::lock_guard<std::mutex> hold(freeing);
              free_groups.push_back(&g);  // room reserved: no more groups than slots are made
            }
            added.store(k + 1, std::memory_order_release);
          }
        } catch (...) {
          broken = true;  // out of memory for a sum: the caller gives up
          return;
        }
      }
      // A group that became ready while the lock was held found it taken: look once more.
      const std::size_t k = added.load();
      if (k >= taken.load() || !groups[k % slots].load(std::memory_order_acquire)->ready.load(std::memory_order_acquire))
        return;
    }
  };

  tbb::task_group tasks;
  bool failed = false;
  for (std::int32_t next = 0; next < std::int32_t(plan.sh) && !failed && !broken;) {
    const std::size_t k = taken.load();
    if (k >= added.load(std::memory_order_acquire) + slots) {
      // Every group is in flight: the filtering is behind the decoder, so this thread helps
      // it until all are done rather than wait for a thread that may be busy elsewhere.
      tasks.wait();
      add_ready();
      if (broken) break;
    }
    Group& g = free_group();
    groups[k % slots].store(&g, std::memory_order_release);
    g.r0 = next;
    g.n = std::min<std::int32_t>(rows_per_group, std::int32_t(plan.sh) - next);
    // Written in place. The last group's last row stays put until this group's first is made,
    // as next_row_into asks: that group is still in flight, or it was freed and is this one,
    // whose first row lies before its last (a group holds at least MAX_ROWS rows).
    for (std::int32_t i = 0; i < g.n; ++i) {
      if (!src.next_row_into(g.bytes.data() + std::size_t(i) * row_bytes)) {
        failed = true;
        g.n = i;
        break;
      }
    }
    next += g.n;
    taken.store(k + 1, std::memory_order_release);
    tasks.run([&, gp = &g] {
      std::vector<Px>& scratch = lines.local();
      const std::uint8_t* src_rows[MAX_ROWS];
      Px* out_rows[MAX_ROWS];
      for (std::int32_t i = 0; i < gp->n; i += MAX_ROWS) {
        const int n = std::min<std::int32_t>(MAX_ROWS, gp->n - i);
        for (int j = 0; j < n; ++j) {
          src_rows[j] = gp->bytes.data() + std::size_t(i + j) * row_bytes;
          out_rows[j] = gp->prepared.data() + std::size_t(i + j) * channels;
        }
        plan.prepare(src_rows, n, scratch.data(), out_rows);
      }
      gp->ready.store(true, std::memory_order_release);
      add_ready();
    });
  }
  tasks.wait();
  add_ready();
  return !failed && !broken && added.load() == taken.load();
}

}  // namespace

std::optional<RgbaImage> resample(const ImageView& src, std::uint32_t width, std::uint32_t height) noexcept {
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return std::nullopt;
  auto out = RgbaImage::create(width, height);
  if (!out) return std::nullopt;
  if (src.width == width && src.height == height) {
    std::memcpy(out->data(), src.pixels, out->size_bytes());
    return out;
  }
  try {
    const Plan plan(src.width, src.height, width, height);
    // Bands of output rows across the shared threads. Each band prepares the source rows
    // under its windows once; neighbouring bands share a window's worth of rows, so bands are
    // made no smaller than needed to keep every thread busy.
    const std::uint32_t threads = std::uint32_t(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::uint32_t rows_per_band = std::max<std::uint32_t>(8, (height + 2 * threads - 1) / (2 * threads));
    tbb::parallel_for(
        tbb::blocked_range<std::uint32_t>(0, height, rows_per_band),
        [&](const tbb::blocked_range<std::uint32_t>& r) { band(plan, src, r.begin(), r.end(), *out); },
        tbb::simple_partitioner());
  } catch (...) {
    return std::nullopt;
  }
  return out;
}

std::optional<RgbaImage> resample_rows(RowSource& src, std::uint32_t width, std::uint32_t height,
                                       bool share_threads) noexcept {
  const std::uint32_t sw = src.width(), sh = src.height();
  if (sw == 0 || sh == 0 || width == 0 || height == 0) return std::nullopt;
  auto out = RgbaImage::create(width, height);
  if (!out) return std::nullopt;
  try {
    if (sw == width && sh == height) {
      for (std::uint32_t y = 0; y < sh; ++y) {
        const std::uint8_t* row = src.next_row();
        if (!row) return std::nullopt;
        std::memcpy(out->row(y), row, std::size_t(width) * 4);
      }
      return out;
    }
    const Plan plan(sw, sh, width, height);
    // Groups of rows that wide would be hundreds of megabytes: those go through one by one.
    const bool shared = share_threads && !plan.wide_rows && tbb::this_task_arena::max_concurrency() > 1;
    if (!(shared ? stream_shared(plan, src, *out) : stream_alone(plan, src, *out))) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  return out;
}

}  // namespace conv
