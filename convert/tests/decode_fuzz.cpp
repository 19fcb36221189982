// Fuzz targets for the decoders, one executable per target (DDSTOOL_FUZZ_TARGET names it):
// each format's adaptor, the ICO directory reader, the TGA plausibility check and the
// header-size reader. Besides crashes and sanitizer findings they check that
// - a decoded image is within the size limit and says so consistently;
// - a file whose header declares more texels than the limit never decodes;
// - for PNG and JPEG, the rows a conversion streams from the file give the whole decode's
//   texels, or its error, and never stop without a reason;
// - in the replay build without sanitizers, where every malloc is seen: no single
//   allocation of 64 MiB or more is made for a file whose header is over the limit.
// Built with -fsanitize=fuzzer (clang, DDSTOOL_FUZZ=ON) each is a libFuzzer target;
// otherwise a replay program that runs the target on every file (or every file in every
// directory) named on its command line and exits non-zero on the first finding.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert/buffer_pool.h"
#include "convert/decode.h"
#include "convert/decode_formats.h"
#include "convert/image.h"

#if !defined(DDSTOOL_LIBFUZZER) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define DDSTOOL_COUNT_ALLOCATIONS 1
#endif

namespace {

std::atomic<std::size_t> g_largest{0};

#ifdef DDSTOOL_COUNT_ALLOCATIONS
void note(std::size_t n) {
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
#endif

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", DDSTOOL_FUZZ_TARGET, what.c_str());
  std::abort();
}

std::vector<std::uint8_t> texels_of(const conv::RgbaImage& img) {
  return std::vector<std::uint8_t>(img.data(), img.data() + img.size_bytes());
}

void check_result(const conv::DecodeResult& r, const std::uint8_t*, std::size_t) {
  if (r.image.has_value() == !r.error.empty()) fail("an image and an error, or neither");
  if (r) {
    if (r.image->width() == 0 || r.image->height() == 0 || !conv::rgba_bytes(r.image->width(), r.image->height()))
      fail("decoded an image outside the limits");
  }
}

// The rows a conversion takes from the file, through a memory file so that the real reader
// (descriptor, PNG stream, JPEG rows and their fallback) runs.
void check_rows(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) return;
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) fail("cannot write the memory file");
    done += std::size_t(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Under the same name: the EXR library's messages name the file.
  const conv::DecodeResult whole = conv::decode_memory(data, size, path);
  conv::OpenedImage opened = conv::open_image(path, true);
  ::close(fd);
  if (!opened.rows) {
    if (opened.whole.error != whole.error) fail("the whole read of the file says otherwise: " + opened.whole.error);
    return;
  }
  if (!whole && whole.error.rfind("image too large", 0) == 0) fail("streams a file over the limit");
  std::vector<std::uint8_t> texels;
  for (std::uint32_t y = 0; y < opened.rows->height(); ++y) {
    const std::uint8_t* row = opened.rows->next_row();
    if (!row) {
      const std::string error = opened.rows->error();
      if (error.empty()) fail("the rows stopped without a reason");
      if (error != whole.error) fail("the rows fail otherwise: " + error + " / " + whole.error);
      return;
    }
    texels.insert(texels.end(), row, row + std::size_t(opened.rows->width()) * 4);
  }
  if (!whole) fail("the rows ran to the end of a file the whole decode refuses: " + whole.error);
  if (opened.rows->width() != whole.image->width() || opened.rows->height() != whole.image->height() ||
      texels != texels_of(*whole.image))
    fail("the rows give other texels than the whole decode");
}

using Adaptor = conv::DecodeResult (*)(const std::uint8_t*, std::size_t);

conv::DecodeResult exr(const std::uint8_t* data, std::size_t size) { return conv::decode_exr(data, size); }

void run(const std::uint8_t* data, std::size_t size) {
  const std::string target = DDSTOOL_FUZZ_TARGET;
  const struct {
    const char* name;
    Adaptor decode;
    bool rows;
  } adaptors[] = {
      {"png", conv::decode_png, true},    {"jpeg", conv::decode_jpeg, true},  {"gif", conv::decode_gif, false},
      {"webp", conv::decode_webp, false}, {"tiff", conv::decode_tiff, false}, {"exr", exr, false},
      {"bmp", conv::decode_bmp, false},   {"psd", conv::decode_psd, false},   {"ico", conv::decode_ico, false},
  };
  g_largest.store(0);
  for (const auto& a : adaptors) {
    if (target != a.name) continue;
    const conv::DecodeResult r = a.decode(data, size);
    check_result(r, data, size);
    if (a.rows) check_rows(data, size);
    if (!r && r.error.rfind("image too large", 0) == 0 && g_largest.load() >= (std::size_t(64) << 20))
      fail("allocated " + std::to_string(g_largest.load() >> 20) + " MiB for a file over the size limit");
    return;
  }
  if (target == "tga") {
    // TGA has no signature: the plausibility check chooses it, and the decoder must stand
    // any header the check lets through.
    if (conv::tga_header_plausible(data, size)) check_result(conv::decode_tga(data, size), data, size);
    check_result(conv::decode_memory(data, size, "fuzz.tga"), data, size);
    return;
  }
  if (target == "header") {
    // The header-size reader reads only what it is given, and declares what the decoders
    // decode (the batch orders its files by it).
    const std::optional<std::uint64_t> said = conv::header_texels(data, size);
    if (!said) return;
    const conv::DecodeResult r = conv::decode_memory(data, size);
    check_result(r, data, size);
    if (*said > conv::MAX_IMAGE_TEXELS && r) fail("decoded a file whose header is over the limit");
    if (r && *said != std::uint64_t(r.image->width()) * r.image->height())
      fail("the header declares " + std::to_string(*said) + " texels, the decode gives " +
           std::to_string(std::uint64_t(r.image->width()) * r.image->height()));
    return;
  }
  fail("unknown target");
}

}  // namespace

#ifdef DDSTOOL_COUNT_ALLOCATIONS
// Every allocation of the program and its libraries passes through here, to glibc's own.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* malloc(std::size_t n) {
  note(n);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
  note(m != 0 && n > SIZE_MAX / m ? SIZE_MAX : n * m);
  return __libc_calloc(n, m);
}
void* realloc(void* p, std::size_t n) {
  note(n);
  return __libc_realloc(p, n);
}
void* memalign(std::size_t a, std::size_t n) {
  note(n);
  return __libc_memalign(a, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) {
  note(n);
  return __libc_memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) {
  note(n);
  void* p = __libc_memalign(a, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Freed image buffers are kept for reuse up to a budget of the machine's memory; here they
  // would only hide what each input itself holds.
  static const bool unpooled = (conv::set_kept_buffer_budget(0), true);
  (void)unpooled;
  run(data, size);
  return 0;
}

#include "convert/tests/fuzz_replay.h"
