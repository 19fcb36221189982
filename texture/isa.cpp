// Choosing the encoder path at run time, and splitting whole levels across the shared threads.
#include "texture/isa.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <atomic>

#include "texture/block.h"

namespace tex::detail {
namespace {

Isa detect() noexcept {
#if DDSTOOL_TEXTURE_X86
  __builtin_cpu_init();
  // The checks include the operating system's consent to save the wide registers.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
    return Isa::avx512;
  if (__builtin_cpu_supports("avx2")) return Isa::avx2;
#endif
  return Isa::scalar;
}

Isa detected() noexcept {
  static const Isa isa = detect();
  return isa;
}

std::atomic<Isa>& current() noexcept {
  static std::atomic<Isa> isa{detected()};
  return isa;
}

}  // namespace

bool isa_supported(Isa isa) noexcept { return static_cast<int>(isa) <= static_cast<int>(detected()); }
Isa best_isa() noexcept { return detected(); }
Isa active_isa() noexcept { return current().load(std::memory_order_relaxed); }

Isa set_isa(Isa isa) noexcept {
  if (isa_supported(isa)) current().store(isa, std::memory_order_relaxed);
  return active_isa();
}

const char* isa_name(Isa isa) noexcept {
  switch (isa) {
    case Isa::scalar: return "scalar";
    case Isa::avx2: return "avx2";
    case Isa::avx512: return "avx512";
  }
  return "?";
}

// Processors with AVX-512 take the AVX2 rows (see bc_avx2.cpp).
RowsFn bc1_rows() noexcept {
  switch (active_isa()) {
#if DDSTOOL_TEXTURE_X86
    case Isa::avx512:
    case Isa::avx2: return bc1_rows_avx2;
#endif
    default: return bc1_rows_scalar;
  }
}

RowsFn bc3_rows() noexcept {
  switch (active_isa()) {
#if DDSTOOL_TEXTURE_X86
    case Isa::avx512:
    case Isa::avx2: return bc3_rows_avx2;
#endif
    default: return bc3_rows_scalar;
  }
}

void encode_level(RowsFn rows, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* out) noexcept {
  const std::uint32_t block_rows = (height + 3) / 4, bw = (width + 3) / 4;
  // Below about a quarter of a million texels a level costs less than waking the threads.
  constexpr std::uint64_t SERIAL_BLOCKS = 16384;
  if (std::uint64_t{block_rows} * bw <= SERIAL_BLOCKS) {
    rows(rgba, width, height, 0, block_rows, out);
    return;
  }
  // Slices of about 4096 blocks: small enough to balance across cores, large enough that
  // scheduling costs nothing next to encoding them.
  const std::uint32_t grain = bw >= 4096 ? 1 : 4096 / bw;
  try {
    tbb::parallel_for(
        tbb::blocked_range<std::uint32_t>(0, block_rows, grain),
        [&](const tbb::blocked_range<std::uint32_t>& r) { rows(rgba, width, height, r.begin(), r.end(), out); });
  } catch (...) {
    // The scheduler could not start (no memory for its tasks): do it on this thread. A
    // slice already written is simply written again with the same bytes.
    rows(rgba, width, height, 0, block_rows, out);
  }
}

}  // namespace tex::detail
