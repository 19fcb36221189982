// Internal: the encoder paths and the choice between them at run time.
//
// Every path produces the same bytes; they differ only in speed. The public encoders call
// the path in force, which is the best one the processor supports unless a test or a
// benchmark forced another with set_isa().
#pragma once

#include <cstdint>

namespace tex::detail {

enum class Isa { scalar, avx2, avx512 };

// A block-row encoder: block rows [row_begin, row_end) of a width x height level into out,
// which points at the start of the level's payload.
using RowsFn = void (*)(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, std::uint32_t row_begin,
                        std::uint32_t row_end, std::uint8_t* out);

// Whether this build contains the path and this processor can run it.
bool isa_supported(Isa isa) noexcept;
// The fastest supported path.
Isa best_isa() noexcept;
// The path the public encoders use now.
Isa active_isa() noexcept;
// Makes isa the path in force when it is supported; returns the path in force afterwards.
Isa set_isa(Isa isa) noexcept;
const char* isa_name(Isa isa) noexcept;

// The paths themselves. The vector ones encode whole blocks with SIMD and hand edge blocks
// (those that reach past the level) to the scalar block encoder.
void bc1_rows_scalar(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                     std::uint8_t*) noexcept;
void bc3_rows_scalar(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                     std::uint8_t*) noexcept;
#if DDSTOOL_TEXTURE_X86
void bc1_rows_avx2(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                   std::uint8_t*) noexcept;
void bc3_rows_avx2(const std::uint8_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                   std::uint8_t*) noexcept;
#endif

// The row encoders of the path in force.
RowsFn bc1_rows() noexcept;
RowsFn bc3_rows() noexcept;

// Encodes a whole level with rows, split into block-row slices across the shared threads
// when it is large enough to gain from them.
void encode_level(RowsFn rows, const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* out) noexcept;

}  // namespace tex::detail
