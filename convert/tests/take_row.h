// Taking a source's next row either way it gives them, shared by the tests of the decoders' rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "convert/image.h"

namespace {

// The next row of rows into at: written there by the source itself (next_row_into) when
// in_place, else handed out (next_row) and copied. False once the rows stop.
inline bool take_row(conv::RowSource& rows, std::uint8_t* at, bool in_place) {
  if (in_place) return rows.next_row_into(at);
  const std::uint8_t* row = rows.next_row();
  if (row) std::memcpy(at, row, std::size_t(rows.width()) * 4);
  return row != nullptr;
}

}  // namespace
