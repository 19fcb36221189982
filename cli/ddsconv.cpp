// ddsconv: the headless converter, for batches and scripts.
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/options.h"
#include "convert/convert.h"
#include "convert/names.h"

namespace {

// Paths are UTF-8 text throughout; std::filesystem would read a narrow string in the ANSI
// code page on Windows.
std::filesystem::path fs_path(const std::string& utf8) { return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())); }
std::string utf8_of(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

#ifdef _WIN32
std::string utf8_of(const wchar_t* w) { return utf8_of(std::filesystem::path(w)); }

// main's argv is in the ANSI code page, which cannot hold most names: the arguments are
// taken from the wide command line instead.
std::vector<std::string> utf8_args() {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> args;
  for (int i = 1; wargv && i < n; ++i) args.push_back(utf8_of(wargv[i]));
  if (wargv) LocalFree(wargv);
  return args;
}

std::string home_dir() {
  if (const wchar_t* h = _wgetenv(L"USERPROFILE"); h && *h) return utf8_of(h);
  return ".";
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }
#else
std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  return ".";
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }
#endif

void draw_progress(std::size_t done, std::size_t total) {
  const int width = 30;
  const int filled = total ? int(done * width / total) : width;
  std::fprintf(stderr, "\r[%s%s] %zu/%zu", std::string(filled, '#').c_str(), std::string(width - filled, ' ').c_str(),
               done, total);
  if (done == total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  // The names printed are UTF-8; a console shows them as such.
  SetConsoleOutputCP(CP_UTF8);
  const cli::ParseResult parsed = cli::parse_args(utf8_args());
#else
  const cli::ParseResult parsed = cli::parse_args(std::vector<std::string>(argv + 1, argv + argc));
#endif
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "ddsconv: %s\n\n%s", parsed.error.c_str(), cli::USAGE);
    return 2;
  }
  const cli::Options& o = parsed.options;
  if (o.help) {
    std::fputs(cli::USAGE, stdout);
    return 0;
  }

  const std::string out_dir = o.out_dir.empty() ? utf8_of(fs_path(home_dir()) / "dds_output") : o.out_dir;
  std::error_code ec;
  std::filesystem::create_directories(fs_path(out_dir), ec);
  if (ec) {
    std::fprintf(stderr, "ddsconv: cannot create output directory '%s': %s\n", out_dir.c_str(), ec.message().c_str());
    return 1;
  }

  // Refused inputs keep their place in the output; only accepted ones are converted.
  std::vector<conv::BatchJob> jobs;
  std::vector<std::size_t> job_of_input(o.inputs.size(), SIZE_MAX);
  for (std::size_t i = 0; i < o.inputs.size(); ++i) {
    if (!conv::is_accepted(o.inputs[i])) continue;
    job_of_input[i] = jobs.size();
    jobs.push_back({o.inputs[i], utf8_of(fs_path(out_dir) / fs_path(conv::dds_name(o.inputs[i])))});
  }

  conv::BatchOptions bo;
  bo.width = o.width;
  bo.height = o.height;
  bo.format = o.format;
  bo.generate_mips = o.mips;
  bo.keep_aspect = o.keep_aspect;
  bo.jobs = o.jobs;

  const bool progress = stderr_is_terminal();
  bool all_ok = true;
  std::size_t next_input = 0, done = 0;
  // Prints the refused inputs that stand before the next converted one.
  auto print_refused = [&] {
    for (; next_input < o.inputs.size(); ++next_input) {
      if (job_of_input[next_input] != SIZE_MAX) break;
      std::printf("%s: refused: not an accepted image extension\n", o.inputs[next_input].c_str());
      all_ok = false;
      ++done;
    }
  };
  if (progress) draw_progress(0, o.inputs.size());
  conv::run_batch(jobs, bo, nullptr, [&](std::size_t, const conv::ConversionResult& r) {
    print_refused();
    std::printf("%s: %s\n", o.inputs[next_input].c_str(), r.message.c_str());
    std::fflush(stdout);
    ++next_input;
    ++done;
    if (!r.ok) all_ok = false;
    if (progress) draw_progress(done, o.inputs.size());
  });
  print_refused();
  if (progress && done < o.inputs.size()) draw_progress(o.inputs.size(), o.inputs.size());
  std::fflush(stdout);
  return all_ok ? 0 : 1;
}
