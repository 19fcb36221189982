#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <future>
#include <map>
#include <thread>

#include "convert/convert.h"

namespace conv {

void run_batch(const std::vector<BatchJob>& jobs, const BatchOptions& options,
               const std::function<void(std::size_t)>& on_start,
               const std::function<void(std::size_t, const ConversionResult&)>& on_done) {
  const int concurrency = options.jobs > 0 ? options.jobs : int(std::max(1u, std::thread::hardware_concurrency()));

  // Jobs that write the same output run as one chain in list order, so the later one wins.
  std::vector<std::vector<std::size_t>> chains;
  std::map<std::string, std::size_t> chain_of;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    auto [it, fresh] = chain_of.try_emplace(jobs[k].output, chains.size());
    if (fresh) chains.emplace_back();
    chains[it->second].push_back(k);
  }

  std::vector<std::promise<ConversionResult>> promises(jobs.size());
  std::vector<std::future<ConversionResult>> results;
  results.reserve(jobs.size());
  for (auto& p : promises) results.push_back(p.get_future());

  // The arena bounds how many conversions (and their inner parallel loops) run at once;
  // its tasks are taken roughly in submission order, so early jobs finish first.
  tbb::task_arena arena(concurrency);
  tbb::task_group group;
  arena.execute([&] {
    for (const auto& chain : chains)
      group.run([&, chain] {
        for (std::size_t k : chain)
          promises[k].set_value(convert_to_dds(jobs[k].input, jobs[k].output, options.width, options.height,
                                               options.format, options.generate_mips, options.keep_aspect));
      });
  });

  for (std::size_t k = 0; k < jobs.size(); ++k) {
    if (on_start) on_start(k);
    const ConversionResult r = results[k].get();
    if (on_done) on_done(k, r);
  }
  arena.execute([&] { group.wait(); });
}

}  // namespace conv
