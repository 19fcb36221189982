// ddsconv: the headless converter, for batches and scripts.
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/lines.h"
#include "cli/options.h"
#include "cli/plan.h"
#include "convert/convert.h"
#ifdef _WIN32
#include "guard/activate.h"
#endif

namespace {

// Paths are UTF-8 text throughout; std::filesystem would read a narrow string in the ANSI
// code page on Windows.
std::filesystem::path fs_path(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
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

// The user's profile folder, whose dds_output is the default output directory.
std::string home_dir() {
  if (const wchar_t* h = _wgetenv(L"USERPROFILE"); h && *h) return utf8_of(h);
  return {};
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }
#else
// "~" expanded the usual way: HOME when set and non-empty, else the password database.
std::string home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !res->pw_dir) return {};
  return res->pw_dir;
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }
#endif

// The bar on standard error when it is a terminal. It is erased before every result line,
// which goes to standard output (often the same terminal), and at the end, so no line ever
// starts with a piece of it.
class ProgressBar {
 public:
  explicit ProgressBar(std::size_t total) : total_(total), on_(stderr_is_terminal()) {}
  void draw(std::size_t done) {
    if (!on_) return;
    const std::size_t width = 30;
    const std::size_t filled = total_ ? done * width / total_ : width;
    std::fprintf(stderr, "\r\033[K[%s%s] %zu/%zu", std::string(filled, '#').c_str(),
                 std::string(width - filled, ' ').c_str(), done, total_);
    std::fflush(stderr);
  }
  // Carriage return, then erase to the end of the line (ECMA-48 EL).
  void clear() {
    if (!on_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }

 private:
  std::size_t total_;
  bool on_;
};

std::string json_line(const cli::Item& item, const conv::ConversionResult& r, const cli::Options& o, double seconds) {
  std::string line = "{\"input\":" + cli::json_string(item.input);
  // A failed conversion leaves nothing under its output name.
  line += ",\"output\":" + (r.ok ? cli::json_string(item.output) : std::string("null"));
  line += std::string(",\"ok\":") + (r.ok ? "true" : "false");
  line += ",\"message\":" + cli::json_string(r.message);
  if (r.ok) {
    line += ",\"width\":" + std::to_string(o.width) + ",\"height\":" + std::to_string(o.height);
    line += ",\"format\":" + cli::json_string(o.format);
  } else {
    line += ",\"width\":null,\"height\":null,\"format\":null";
  }
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.6f", seconds);
  line += std::string(",\"seconds\":") + secs + "}";
  return line;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Nothing puts the deletion guard in front of this program on Windows: it activates it
  // itself, before anything else runs (outside an agent session this does nothing).
  guard::_activate(guard::_own_module_path().c_str());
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
  if (o.version) {
    std::fputs(cli::VERSION_LINE, stdout);
    return 0;
  }

  std::vector<std::string> inputs = o.inputs;
  if (!o.files_from.empty()) {
    bool read = false;
    if (o.files_from == "-") {
      read = cli::read_names(std::cin, o.null_separated, inputs);
    } else {
      std::ifstream list(fs_path(o.files_from), std::ios::binary);
      read = list.is_open() && cli::read_names(list, o.null_separated, inputs);
    }
    if (!read) {
      std::fprintf(stderr, "ddsconv: cannot read the list '%s'\n", cli::escape_line(o.files_from).c_str());
      return 2;
    }
  }

  std::string out_dir = o.out_dir;
  if (out_dir.empty()) {
    const std::string home = home_dir();
    if (home.empty()) {
      std::fputs("ddsconv: no home directory (HOME is unset and the password database has none); give -o DIR\n",
                 stderr);
      return 1;
    }
    out_dir = utf8_of(fs_path(home) / "dds_output");
  }
  std::error_code ec;
  std::filesystem::create_directories(fs_path(out_dir), ec);
  if (ec) {
    std::fprintf(stderr, "ddsconv: cannot create output directory '%s': %s\n", cli::escape_line(out_dir).c_str(),
                 ec.message().c_str());
    return 1;
  }

  std::vector<cli::Item> items = cli::plan(inputs, out_dir, o.recursive);
  // Refused items keep their place in the output; only the others are converted. Folders
  // below the output directory (a walked tree) are made here, as the conversion writes into
  // an existing one.
  std::vector<conv::BatchJob> jobs;
  std::vector<std::size_t> item_of_job;
  for (std::size_t k = 0; k < items.size(); ++k) {
    cli::Item& item = items[k];
    if (!item.refusal.empty()) continue;
    const std::filesystem::path parent = fs_path(item.output).parent_path();
    if (!parent.empty() && !std::filesystem::create_directories(parent, ec) && ec) {
      item.refusal = "失败: cannot create " + utf8_of(parent) + ": " + ec.message();
      item.output.clear();
      continue;
    }
    item_of_job.push_back(k);
    jobs.push_back({item.input, item.output});
  }

  conv::BatchOptions bo;
  bo.width = o.width;
  bo.height = o.height;
  bo.format = o.format;
  bo.generate_mips = o.mips;
  bo.keep_aspect = o.keep_aspect;
  bo.jobs = o.jobs;

  ProgressBar bar(items.size());
  bool all_ok = true;
  std::size_t next = 0;  // the next item to report
  auto report = [&](const cli::Item& item, const conv::ConversionResult& r, double seconds) {
    bar.clear();
    if (o.json) {
      std::puts(json_line(item, r, o, seconds).c_str());
    } else {
      std::printf("%s: %s\n", cli::escape_line(item.input).c_str(), cli::escape_line(r.message).c_str());
    }
    std::fflush(stdout);
    ++next;
    bar.draw(next);
  };
  // Reports the refused items that stand before the next converted one.
  auto report_refused = [&] {
    while (next < items.size() && !items[next].refusal.empty()) {
      if (items[next].fails) all_ok = false;
      report(items[next], {false, items[next].refusal}, 0.0);
    }
  };
  bar.draw(0);
  conv::run_batch(jobs, bo, nullptr, [&](std::size_t job, const conv::ConversionResult& r, double seconds) {
    report_refused();
    if (!r.ok) all_ok = false;
    report(items[item_of_job[job]], r, seconds);
  });
  report_refused();
  bar.clear();
  return all_ok ? 0 : 1;
}
