// The machine's own scaling, as a yardstick for the batch rows: the same arithmetic loop,
// independent on every thread and touching no memory, on one thread and then on N at once.
// A machine whose clock drops with the number of busy cores, or whose virtual cores share
// physical ones, cannot scale any work better than this.
//
//   ceiling N      prints "ceiling_1_s T" and "ceiling_n_s T", each the best of three
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::uint64_t spin(std::uint64_t seed) {
  // A dependent chain of multiply-adds: one core's integer pipeline, no cache, no memory.
  std::uint64_t a = seed;
  for (std::uint64_t i = 0; i < 200'000'000; ++i) a = a * 6364136223846793005ULL + 1442695040888963407ULL;
  return a;
}

double timed(unsigned threads) {
  std::vector<std::uint64_t> out(threads);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&out, i] { out[i] = spin(i + 1); });
  for (auto& t : pool) t.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Keeps the loops from being optimised away.
  for (const auto v : out)
    if (v == 42) std::puts("");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned n = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : std::thread::hardware_concurrency();
  if (n == 0) {
    std::fprintf(stderr, "usage: ceiling THREADS\n");
    return 2;
  }
  double one = 1e9, all = 1e9;
  for (int run = 0; run < 3; ++run) {
    one = std::min(one, timed(1));
    all = std::min(all, timed(n));
  }
  std::printf("ceiling_1_s %.6f\nceiling_n_s %.6f\n", one, all);
  return 0;
}
