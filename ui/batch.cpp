// The batch run: checks, the busy state, the worker thread and the completion step.
#include <filesystem>
#include <system_error>
#include <thread>

#include "convert/convert.h"
#include "ui/resource_path.h"
#include "ui/window.h"

namespace ui {

// The tag is searched for anywhere in the label, so a menu entry may carry extra words around it.
// DXT1 is tested first and would win if both appeared. Anything else gives "RGBA8", which the
// texture code treats as uncompressed.
std::string fmt_tag(const std::string& label) {
  if (label.find("DXT1") != std::string::npos) return "DXT1";
  if (label.find("DXT5") != std::string::npos) return "DXT5";
  return "RGBA8";
}

std::string App::_get_fmt() { return fmt_tag(fmt_dd->get()); }

void App::_select_output() {
  if (const auto dir = dialogs.choose_directory(tr(lang, "sel_output_title"))) tk.set_var(out_var, *dir);
}

namespace {

// An all-space or empty string has to return early, since substr would throw on npos. For " a b ",
// b is 1 and the last kept index is 3, so 3 characters are taken and the inner space stays.
std::string trim(const std::string& s) {
  const char* space = " \t\n\r\f\v";
  const std::size_t b = s.find_first_not_of(space);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

// Each check that can turn the batch down comes before converting is set, so an early return
// leaves the button, status and progress bar as they were.
void App::_start_convert() {
  if (converting) return;
  if (files.empty()) {
    dialogs.info(tr(lang, "msg_tip"), tr(lang, "msg_no_files"));
    return;
  }
  BatchParams params;
  if (!parse_size(res_dd->get(), params.width, params.height)) return;
  params.format = _get_fmt();
  params.out_dir = trim(tk.get_var(out_var));
  if (params.out_dir.empty()) {
    dialogs.error(tr(lang, "msg_error"), tr(lang, "msg_no_output"));
    return;
  }
  params.out_dir = expand_home(params.out_dir, home_dir());
  std::error_code ec;
  std::filesystem::create_directories(utf8_path(params.out_dir), ec);
  // An existing directory leaves ec clear, so it does not stop the batch.
  if (ec) return;

  converting = true;
  tk.configure(convert_btn, {"-state", "disabled", "-cursor", ""});
  _set_status("status_converting");
  tk.configure(progress, {"-value", 0});

  params.files = files;
  // The thread takes params even when it fails to start.
  const std::string out_dir = params.out_dir;
  const int total = static_cast<int>(params.files.size());
  // Counted before the thread exists, so the decrement at the end of _wrk can never come first.
  ++poster->workers;
  try {
    std::thread(&App::_wrk, poster, std::move(params)).detach();
  } catch (const std::system_error&) {
    // No thread: end the busy state as a batch in which nothing was converted.
    --poster->workers;
    _done(0, total, out_dir);
  }
}

// Runs on the worker thread with its own copies of the file list and options. It holds no App:
// window changes travel as closures through poster, which the shared pointer keeps alive until the
// detached thread ends.
void App::_wrk(std::shared_ptr<Poster> poster, BatchParams params) {
  const int total = static_cast<int>(params.files.size());
  int ok = 0;
  try {
    std::vector<conv::BatchJob> jobs;
    jobs.reserve(params.files.size());
    for (const FileEntry& f : params.files) {
      jobs.push_back({f.path, path_utf8(utf8_path(params.out_dir) / utf8_path(f.out_name))});
    }
    conv::BatchOptions options;
    options.width = params.width;
    options.height = params.height;
    options.format = params.format;
    conv::run_batch(
        jobs, options,
        [&](std::size_t k) {
          const long long i = static_cast<long long>(k) + 1;
          // i and total are captured by value because the closure may run after this callback has
          // returned.
          poster->post([i, total](App& app) { app._set_status("status_converting_n", {{"i", i}, {"n", total}}); });
        },
        [&](std::size_t k, const conv::ConversionResult& result) {
          if (result.ok) ++ok;
          // k counts from zero, so the third of four files gives 3 / 4 * 100 = 75.
          const double value = static_cast<double>(k + 1) / total * 100.0;
          poster->post([value](App& app) { app.tk.configure(app.progress, {"-value", value}); });
        });
  } catch (...) {
    // Whatever was not reported converted counts as failed; the busy state must still end.
  }
  // Posted outside the try, so it follows the progress updates even after an exception. The worker
  // count drops only once this is queued.
  poster->post([ok, total, dir = params.out_dir](App& app) { app._done(ok, total, dir); });
  --poster->workers;
}

// Also called directly when no thread could start; ok is then 0 with a nonzero total, which
// selects the partial message. The busy state ends before the question, which waits for the user's
// answer.
void App::_done(int ok, int total, const std::string& out_dir) {
  converting = false;
  tk.configure(convert_btn, {"-state", "normal", "-cursor", "hand2"});
  _set_status("status_done", {{"ok", ok}, {"total", total}});
  tk.configure(progress, {"-value", 100});
  const bool yes =
      ok == total
          ? dialogs.ask_yes_no(tr(lang, "msg_done_title"), tr(lang, "msg_all_done", {{"n", total}}))
          : dialogs.ask_yes_no(tr(lang, "msg_partial_title"), tr(lang, "msg_partial", {{"ok", ok}, {"total", total}}));
  if (yes) dialogs.open_directory(out_dir);
}

}  // namespace ui
