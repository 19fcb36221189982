// Fuzz target: whatever the libdeflate PNG road accepts, libspng must decode to the same
// texels. Built with -fsanitize=fuzzer (clang, DDSTOOL_FUZZ=ON) it is a libFuzzer target;
// otherwise it is a replay program that runs the target on every file named on its command
// line (a corpus, or the crashes a fuzzing run left behind) and exits non-zero on a mismatch.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "convert/decode_formats.h"
#include "convert/png_fast.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fast = conv::decode_png_fast(data, size);
  if (!fast) return 0;
  const conv::DecodeResult ref = conv::decode_png(data, size);
  if (!fast->image || !ref || fast->image->width() != ref.image->width() ||
      fast->image->height() != ref.image->height() ||
      std::memcmp(fast->image->data(), ref.image->data(), ref.image->size_bytes()) != 0) {
    std::fprintf(stderr, "png_fast: accepted a file and disagrees with libspng (%s)\n",
                 ref ? "different texels" : ref.error.c_str());
    std::abort();
  }
  return 0;
}

#ifndef DDSTOOL_LIBFUZZER
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "%s: cannot read\n", argv[i]);
      return 1;
    }
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(f)), {});
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  std::printf("%d files replayed, no disagreement\n", argc - 1);
  return 0;
}
#endif
