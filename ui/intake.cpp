// File intake: the drop area's clicks and drops, and the file list.
#include "ui/intake.h"

#include <cstdint>

#include "ui/window.h"

namespace ui {

std::string clean_path(const std::string& raw) {
  // b and e close in from both ends and stop when they meet, so "{}" or an empty text gives an
  // empty result. "{ a b.png }" first loses its braces, then the spaces inside them, and ends as
  // "a b.png".
  std::size_t b = 0, e = raw.size();
  while (b < e && (raw[b] == '{' || raw[b] == '}')) ++b;
  while (e > b && (raw[e - 1] == '{' || raw[e - 1] == '}')) --e;
  // The range from \t to \r is the five ASCII control characters that count as white space. No
  // byte of a multi-byte UTF-8 character falls in it.
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (b < e && space(raw[b])) ++b;
  while (e > b && space(raw[e - 1])) --e;
  return raw.substr(b, e - b);
}

FileEntry make_entry(const std::string& path) { return {path, conv::dds_name(path)}; }

std::vector<std::string> hint_lines(const std::vector<FileEntry>& files, const std::string& lang,
                                    const std::function<std::string(const std::string&)>& fit) {
  std::vector<std::string> lines;
  // Four names fit as they are; from five on, three names and a summary line keep the hint at four
  // lines. Five files give three names and n = 2, so the summary stands for at least two files.
  const std::size_t shown = files.size() <= 4 ? files.size() : 3;
  for (std::size_t i = 0; i < shown; ++i) {
    std::string name(conv::file_name(files[i].path));
    lines.push_back(fit ? fit(name) : name);
  }
  if (shown < files.size()) {
    lines.push_back(tr(lang, "more_files", {{"n", static_cast<long long>(files.size() - shown)}}));
  }
  return lines;
}

std::string elide_middle(const std::string& text, int max_width, const std::function<int(const std::string&)>& width) {
  if (width(text) <= max_width) return text;
  // Where each code point starts; bytes 10xxxxxx continue the one before.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) starts.push_back(i);
  }
  const std::size_t n = starts.size();
  // Without a code point start there is nothing to cut, and n - 1 below would wrap around to a
  // huge value.
  if (n == 0) return text;
  // keep < n code points: head from the start, tail from the end.
  const auto cut = [&](std::size_t keep) {
    // keep = 5 gives head 3 and tail 2. As keep is below n, starts[head] exists; with tail 0,
    // starts[n - tail] would lie past the end, hence the test.
    const std::size_t head = (keep + 1) / 2, tail = keep / 2;
    return text.substr(0, starts[head]) + "\u2026" + (tail ? text.substr(starts[n - tail]) : std::string());
  };
  // The widest cut that fits: widths grow with the kept count.
  std::size_t lo = 0, hi = n - 1;
  while (lo < hi) {
    // Rounded up so that the range shrinks at each step: with lo 0 and hi 1, rounding down would
    // try 0 again without end. For n = 8 where 5 is the most that fits, mid runs 4, 6, 5 and lo
    // ends at 5.
    const std::size_t mid = (lo + hi + 1) / 2;
    if (width(cut(mid)) <= max_width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return cut(lo);
}

namespace {

// Decodes UTF-8 text into code points; false when it is not valid UTF-8.
bool code_points(const std::string& s, std::vector<std::uint32_t>& out) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the sequence length; 0 marks a stray continuation
    // byte or a byte that cannot start a sequence.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t MIN_OF_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects values written with more bytes than they need, values beyond Unicode's last code
    // point, and surrogates. The bytes C0 80, for instance, decode to 0, below the two-byte
    // minimum 0x80.
    if (cp < MIN_OF_LEN[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    out.push_back(cp);
    i += len;
  }
  return true;
}

}  // namespace

std::string repair_byte_decoded(const std::string& text) {
  std::vector<std::uint32_t> cps;
  if (!code_points(text, cps)) return text;
  std::string bytes;
  bool high = false;
  for (std::uint32_t cp : cps) {
    // Such a character cannot stand for one byte, so the text did not come from byte-wise
    // decoding.
    if (cp > 0xff) return text;
    high = high || cp > 0x7f;
    bytes.push_back(static_cast<char>(cp));
  }
  std::vector<std::uint32_t> check;
  // The decoded result in check is not used, just whether decoding succeeds. U+00C3 U+00A9 becomes
  // the bytes C3 A9, which are valid, so "é" is returned; a genuine lone "é" becomes the byte E9,
  // an incomplete sequence, and stays as it was.
  if (!high || !code_points(bytes, check)) return text;
  return bytes;
}

void App::_wire_intake() {
  const std::string select = commands_.add([this](const Words&) {
    _select_files();
    return Obj();
  });
  const std::string drop = commands_.add([this](const Words& args) {
    if (args.size() != 1) throw TclError("wrong # args: should be \"drop data\"");
    _on_drop(args[0]);
    return Obj("copy");
  });
  // drop_clear is left out here because a click on it empties the list; it does accept drops
  // below.
  for (const std::string& w : {drop_frame, drop_icon, drop_text, drop_hint, drop_click}) {
    tk.bind(w, "<Button-1>", select);
  }
  if (HAS_DND) {
    for (const std::string& w : {drop_frame, drop_icon, drop_text, drop_hint, drop_click, drop_clear}) {
      tk.call({"tkdnd::drop_target", "register", w, "DND_Files"});
      tk.bind(w, "<<Drop>>", drop + " %D");
    }
  }
  tk.configure(drop_clear, {"-command", commands_.add([this](const Words&) {
                              _clear_files();
                              return Obj();
                            })});
}

void App::_select_files() {
  const std::vector<FileFilter> filters{
      {tr(lang, "filetypes_img"),
       {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.tga", "*.tif", "*.tiff", "*.webp", "*.gif", "*.ico", "*.psd", "*.exr"}},
      {tr(lang, "filetypes_all"), {"*.*"}},
  };
  const std::vector<std::string> chosen = dialogs.open_files(tr(lang, "sel_files_title"), filters);
  // _add_files rewrites the status even for an empty batch, so an empty answer must not reach it.
  if (!chosen.empty()) _add_files(chosen);
}

void App::_on_drop(const Obj& data) {
  const bool x11 = tk.call({"tk", "windowingsystem"}).str() == "x11";
  std::vector<std::string> paths;
  // The data is a Tcl list, so splitting it by list rules keeps a name with spaces whole.
  for (const Obj& item : data.elements(tk.raw())) {
    paths.push_back(x11 ? repair_byte_decoded(item.str()) : item.str());
  }
  _add_files(paths);
}

void App::_add_files(const std::vector<std::string>& paths) {
  for (const std::string& raw : paths) {
    const std::string path = clean_path(raw);
    if (!conv::is_accepted(path)) continue;
    bool listed = false;
    // Compares cleaned paths byte for byte, so spellings that differ in case are separate entries.
    // Files accepted earlier in this batch are in the list already and are checked too.
    for (const FileEntry& f : files) listed = listed || f.path == path;
    if (!listed) files.push_back(make_entry(path));
  }
  if (!files.empty()) {
    // n is the length of the whole list, not of this batch: two listed files and three new ones
    // report 5.
    _set_status("status_loaded", {{"n", static_cast<long long>(files.size())}});
  } else {
    _set_status("status_ready");
  }
  _refresh_drop_area();
}

void App::_clear_files() {
  files.clear();
  _refresh_drop_area();
  _set_status("status_ready");
}

}  // namespace ui
