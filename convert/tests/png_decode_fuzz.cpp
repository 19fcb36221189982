// Fuzz target: whatever the libdeflate PNG decoder accepts, libspng must decode to the same
// texels, and the whole decode working in the file's own bytes must answer as the one that does not
// (leaving the bytes as they were when it declines). The streamed rows, when they run
// to the end, must be libspng's texels too, and must run to the end where the whole decode accepts. Built with
// -fsanitize=fuzzer (clang, DDSTOOL_FUZZ=ON) it is a libFuzzer target; otherwise it is a replay program that runs the
// target on every file named on its command line or in the directories named there (fuzz_replay.h).
//
// Every input is tried as it is and once more with its chunks' CRCs repaired: a mutated byte
// almost never keeps a CRC right, and without the repair the fuzzer would hardly get past
// the checksums to the stream, the filters and the header.
#include <libdeflate.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "convert/decode_formats.h"
#include "convert/png_decode.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "png_decode: %s\n", what);
  std::abort();
}

void check(const std::uint8_t* data, std::size_t size) {
  const auto whole = conv::decode_png_whole(data, size);
  // In the file's own bytes: the same answer, and the bytes put back when it declines.
  std::vector<std::uint8_t> own(data, data + size);
  const auto in_place = conv::decode_png_whole_in_place(own.data(), own.size());
  if (in_place.has_value() != whole.has_value()) fail("the in-place decode answered otherwise");
  if (!in_place && size != 0 && std::memcmp(own.data(), data, size) != 0)
    fail("declined, but the file's bytes were not put back");
  if (in_place && (!in_place->image || !whole->image || in_place->image->size_bytes() != whole->image->size_bytes() ||
                   std::memcmp(in_place->image->data(), whole->image->data(), whole->image->size_bytes()) != 0))
    fail("the in-place decode decoded other texels");
  // As rows: they stop, or are libspng's texels to the last row; a file the whole decode takes,
  // they take to the end.
  std::vector<std::uint8_t> texels;
  bool rows_complete = false;
  if (std::unique_ptr<conv::ImageRows> rows = conv::png_rows(data, size)) {
    rows_complete = true;
    for (std::uint32_t y = 0; y < rows->height() && rows_complete; ++y) {
      const std::uint8_t* row = rows->next_row();
      rows_complete = row != nullptr;
      if (row) texels.insert(texels.end(), row, row + std::size_t(rows->width()) * 4);
    }
    if (whole && !rows_complete) fail("the rows stopped on a file the whole decode takes");
  } else if (whole) {
    fail("the rows declined a file the whole decode takes");
  }
  if (!whole && !rows_complete) return;
  const conv::DecodeResult ref = conv::decode_png_spng(data, size);
  if (rows_complete && (!ref || texels.size() != ref.image->size_bytes() ||
                        std::memcmp(texels.data(), ref.image->data(), texels.size()) != 0))
    fail("the rows disagree with libspng");
  if (!whole) return;
  if (!whole->image || !ref || whole->image->width() != ref.image->width() ||
      whole->image->height() != ref.image->height() ||
      std::memcmp(whole->image->data(), ref.image->data(), ref.image->size_bytes()) != 0) {
    std::fprintf(stderr, "png_decode: accepted a file and disagrees with libspng (%s)\n",
                 ref ? "different texels" : ref.error.c_str());
    std::abort();
  }
}

std::vector<std::uint8_t> with_crcs_repaired(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> png(data, data + size);
  std::size_t off = 8;
  while (size >= 8 && off + 12 <= png.size()) {
    const std::uint32_t len = std::uint32_t(png[off]) << 24 | png[off + 1] << 16 | png[off + 2] << 8 | png[off + 3];
    if (len > png.size() - off - 12) break;
    const std::uint32_t crc = std::uint32_t(libdeflate_crc32(0, png.data() + off + 4, std::size_t(len) + 4));
    for (int i = 0; i < 4; ++i) png[off + 8 + len + i] = std::uint8_t(crc >> (24 - 8 * i));
    off += std::size_t(len) + 12;
  }
  return png;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(data, size);
  const std::vector<std::uint8_t> repaired = with_crcs_repaired(data, size);
  check(repaired.data(), repaired.size());
  return 0;
}

#include "convert/tests/fuzz_replay.h"
