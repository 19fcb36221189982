// One conversion under an address-space limit, for the memory tests: sets the limit, runs
// the file as a batch of one on the given number of threads (as the command line and the
// window do) and prints the result and how much the process's peak resident memory grew
// during the conversion.
//   limited_convert LIMIT_MB THREADS INPUT OUTPUT WIDTH HEIGHT FORMAT MIPS(0/1) KEEP_ASPECT(0/1)
// Prints "ok|fail <grown KiB> <message>" and exits 0 when the conversion succeeded, 1 when it
// failed, 2 on bad arguments.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert/convert.h"

namespace {

long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10) {
    std::fprintf(stderr, "usage: %s LIMIT_MB THREADS INPUT OUTPUT W H FORMAT MIPS KEEP_ASPECT\n", argv[0]);
    return 2;
  }
  const rlim_t limit = rlim_t(std::strtoull(argv[1], nullptr, 10)) << 20;
  const rlimit r{limit, limit};
  if (::setrlimit(RLIMIT_AS, &r) != 0) {
    std::perror("setrlimit");
    return 2;
  }
  conv::BatchOptions options;
  options.jobs = std::atoi(argv[2]);
  options.width = std::uint32_t(std::atoi(argv[5]));
  options.height = std::uint32_t(std::atoi(argv[6]));
  options.format = argv[7];
  options.generate_mips = argv[8][0] == '1';
  options.keep_aspect = argv[9][0] == '1';
  const long before = peak_kib();
  conv::ConversionResult res;
  conv::run_batch({{argv[3], argv[4]}}, options, nullptr,
                  [&](std::size_t, const conv::ConversionResult& done) { res = done; });
  std::printf("%s %ld %s\n", res.ok ? "ok" : "fail", peak_kib() - before, res.message.c_str());
  return res.ok ? 0 : 1;
}
