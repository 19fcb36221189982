// The machine's own scaling, as a yardstick for the batch rows: the same arithmetic,
// independent on every thread and touching no memory, on one thread and then on N at once,
// in two loops:
// - a dependent chain, which waits on each multiply's latency and leaves the core's units
//   mostly idle: a clock that drops as cores get busy, or other load, shows here, but virtual
//   cores that share a physical one do not (two such chains share a core at no cost);
// - independent chains that keep the core's multiplier busy every cycle: virtual cores that
//   share physical ones show here too, since two of them then split one multiplier.
// Real work sits between the two: it uses some of the units a shared core's other thread
// wants.
//
//   ceiling N      prints "ceiling_1_s T", "ceiling_n_s T" (the dependent chain) and
//                  "throughput_1_s T", "throughput_n_s T" (the independent chains), each the
//                  best of three
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t MUL = 6364136223846793005ULL, ADD = 1442695040888963407ULL;

std::uint64_t chain(std::uint64_t seed) {
  std::uint64_t a = seed;
  for (std::uint64_t i = 0; i < 200'000'000; ++i) a = a * MUL + ADD;
  return a;
}

std::uint64_t chains(std::uint64_t seed) {
  // Six chains: more than a multiply's latency in cycles, so one is ready every cycle.
  std::uint64_t a[6];
  for (int k = 0; k < 6; ++k) a[k] = seed + k;
  for (std::uint64_t i = 0; i < 100'000'000; ++i)
    for (auto& v : a) {
      v = v * MUL + ADD;
#if defined(__GNUC__)
      // Held in a general register, so that the compiler does not turn the chains into
      // vector code, whose units differ from machine to machine.
      asm("" : "+r"(v));
#endif
    }
  return a[0] ^ a[1] ^ a[2] ^ a[3] ^ a[4] ^ a[5];
}

double timed(unsigned threads, std::uint64_t (*spin)(std::uint64_t)) {
  std::vector<std::uint64_t> out(threads);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&out, i, spin] { out[i] = spin(i + 1); });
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
  double one = 1e9, all = 1e9, one_busy = 1e9, all_busy = 1e9;
  // In turns, so that a drift of the machine falls on both sides of each ratio.
  for (int run = 0; run < 3; ++run) {
    one = std::min(one, timed(1, chain));
    all = std::min(all, timed(n, chain));
    one_busy = std::min(one_busy, timed(1, chains));
    all_busy = std::min(all_busy, timed(n, chains));
  }
  std::printf("ceiling_1_s %.6f\nceiling_n_s %.6f\nthroughput_1_s %.6f\nthroughput_n_s %.6f\n", one, all, one_busy,
              all_busy);
  return 0;
}
