#include <tbb/global_control.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "convert/buffer_pool.h"
#include "convert/convert.h"
#include "convert/decode.h"
#include "convert/files.h"

namespace conv {
namespace {

// Inputs opened for their headers stay open for their conversions, so each is opened once,
// up to this many: a batch of thousands of files would otherwise run out of descriptors. The
// others are opened again by their conversions.
constexpr std::size_t kInputsKeptOpen = 256;

}  // namespace

void run_batch(const std::vector<BatchJob>& jobs, const BatchOptions& options,
               const std::function<void(std::size_t)>& on_start,
               const std::function<void(std::size_t, const ConversionResult&)>& on_done) {
  run_batch(jobs, options, on_start, [&](std::size_t k, const ConversionResult& r, double) {
    if (on_done) on_done(k, r);
  });
}

void run_batch(const std::vector<BatchJob>& jobs, const BatchOptions& options,
               const std::function<void(std::size_t)>& on_start,
               const std::function<void(std::size_t, const ConversionResult&, double)>& on_done) {
  const int concurrency = options.jobs > 0 ? options.jobs : int(std::max(1u, std::thread::hardware_concurrency()));

  // Jobs that write the same output run as one chain in list order, so the later one wins.
  std::vector<std::vector<std::size_t>> chains;
  std::map<std::string, std::size_t> chain_of;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    auto [it, fresh] = chain_of.try_emplace(jobs[k].output, chains.size());
    if (fresh) chains.emplace_back();
    chains[it->second].push_back(k);
  }
  // The largest inputs start first: a large file that happened to stand last in the list
  // would otherwise start when the rest are done and set the time of the whole batch.
  // Results are still reported in list order. The work of a file goes with its texels, which
  // its header tells, not its size (a small JPEG can hold more texels than a large PNG); a
  // file whose header does not say counts its size instead.
  std::vector<std::uint64_t> weight(chains.size(), 0);
  std::vector<InputFile> inputs(jobs.size());
  std::size_t kept_open = 0;
  for (std::size_t c = 0; c < chains.size(); ++c)
    for (std::size_t k : chains[c]) {
      InputFile file;
      if (!file.open(jobs[k].input).empty()) continue;  // its conversion says why
      const std::optional<std::uint64_t> texels = header_texels_of(file);
      weight[c] += texels ? *texels : file.size();
      if (kept_open < kInputsKeptOpen) {
        inputs[k] = std::move(file);
        ++kept_open;
      }
    }
  std::vector<std::size_t> order(chains.size());
  for (std::size_t c = 0; c < order.size(); ++c) order[c] = c;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weight[a] > weight[b]; });

  std::vector<std::promise<ConversionResult>> promises(jobs.size());
  // How long each conversion took, written by its task before its promise is kept.
  std::vector<double> seconds(jobs.size(), 0.0);
  std::vector<std::future<ConversionResult>> results;
  results.reserve(jobs.size());
  for (auto& p : promises) results.push_back(p.get_future());

  // The calling thread waits outside the arena, so every slot goes to worker threads (none is
  // kept for the caller), and the pool must have at least that many workers even on a
  // machine or CPU affinity of one core: otherwise the tasks would never run.
  tbb::global_control workers(
      tbb::global_control::max_allowed_parallelism,
      std::max<std::size_t>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism),
                            std::size_t(concurrency) + 1));
  tbb::task_arena arena(concurrency, 0);
  tbb::task_group group;
  // Buffers are kept between conversions for the ones still to start. Once the last one has
  // started nothing will take them, and each thread that runs out of work gives them back
  // while the others finish, rather than leaving them all to be unmapped at once at the end.
  const std::size_t budget = kept_buffer_budget();
  // With a conversion for every thread, each streams on its own thread; a batch smaller than
  // that leaves threads free to filter each conversion's rows while its decoder makes more.
  const Pace pace = order.size() >= std::size_t(concurrency) ? Pace::among_many : Pace::automatic;
  std::atomic<std::size_t> started{0};
  arena.execute([&] {
    for (std::size_t c : order)
      group.run([&, c] {
        started.fetch_add(1);
        // Isolated: a conversion that waits for its own resampling or encoding tasks would
        // otherwise pick up a whole other conversion meanwhile and finish only after it,
        // which holds back its result (reported in list order) and its memory.
        tbb::this_task_arena::isolate([&] {
          for (std::size_t k : chains[c]) {
            const auto t0 = std::chrono::steady_clock::now();
            ConversionResult r = convert_to_dds(std::move(inputs[k]), jobs[k].input, jobs[k].output, options.width,
                                                options.height, options.format, options.generate_mips,
                                                options.keep_aspect, pace);
            seconds[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            promises[k].set_value(std::move(r));
          }
        });
        if (started.load() == order.size()) set_kept_buffer_budget(0);
      });
  });

  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (on_start) on_start(k);
    const ConversionResult r = results[k].get();
    if (on_done) on_done(k, r, seconds[k]);
  }
  arena.execute([&] { group.wait(); });
  set_kept_buffer_budget(budget);
}

}  // namespace conv
