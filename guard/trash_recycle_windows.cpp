// The shell's delete with undo, made safe where the Recycle Bin cannot take the entry.
//
// SHFileOperationW with FOF_ALLOWUNDO | FOF_NOCONFIRMATION deletes for good, and still answers
// success, when the drive has no usable Recycle Bin (no bin on the drive, the bin switched
// off or full, the entry too large for it). The guard must never report such an entry as
// trashed, so:
//   1. a drive whose bin the shell cannot even query is refused before anything is touched;
//   2. otherwise the entry is kept aside first, as hard links to its files under a sibling
//      name (no data is copied), the shell deletes it, and the bin is queried again: only a
//      bin holding one more item counts as success. An entry the bin did not take is put
//      back under its own name from the links, and the deletion fails.
// Hard links cost one name per file and exist on NTFS and ReFS; where they cannot be made
// the entry is left alone and the deletion fails rather than risk it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "guard/trash.h"
#include "guard/trash_syslayer.h"

namespace guard {
namespace {

static_assert(sizeof(_SHFILEOPSTRUCTW) == sizeof(SHFILEOPSTRUCTW));

const wchar_t* w(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// C:\ for C:\x\y, \\server\share\ for \\server\share\x: the drive whose bin takes the entry.
std::u16string drive_root(const std::u16string& absolute) {
  if (absolute.size() >= 2 && absolute[0] == u'\\' && absolute[1] == u'\\') {
    const auto server_end = absolute.find(u'\\', 2);
    const auto share_end = server_end == std::u16string::npos ? server_end : absolute.find(u'\\', server_end + 1);
    return (share_end == std::u16string::npos ? absolute : absolute.substr(0, share_end)) + u'\\';
  }
  return absolute.substr(0, 3);
}

// The bin's item count for root; false when the shell cannot query it.
bool bin_items(const std::u16string& root, std::int64_t& items) {
  SHQUERYRBINFO info{};
  info.cbSize = sizeof info;
  if (FAILED(SHQueryRecycleBinW(w(root), &info))) return false;
  items = info.i64NumItems;
  return true;
}

bool exists(const std::u16string& long_path) { return GetFileAttributesW(w(long_path)) != INVALID_FILE_ATTRIBUTES; }

// The entry at from mirrored at to: directories made anew, files hard-linked. Records what it
// made, deepest last, so that it can be taken down again.
class KeptAside {
 public:
  ~KeptAside() { drop(); }

  // false, with the error code, when the entry cannot be mirrored whole.
  bool make(const std::u16string& from, const std::u16string& to, DWORD& code) {
    const DWORD attrs = GetFileAttributesW(w(from));
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(code);
    // A link or junction would be mirrored as its target's contents, or not at all.
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
      code = ERROR_NOT_SUPPORTED;
      return false;
    }
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      if (!CreateHardLinkW(w(to), w(from), nullptr)) return fail(code);
      made_.push_back({to, false});
      return true;
    }
    if (!CreateDirectoryW(w(to), nullptr)) return fail(code);
    made_.push_back({to, true});
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(w(from + u"\\*"), &found);
    if (h == INVALID_HANDLE_VALUE) return fail(code);
    bool ok = true;
    do {
      const std::u16string name(reinterpret_cast<const char16_t*>(found.cFileName));
      if (name == u"." || name == u"..") continue;
      ok = make(from + u'\\' + name, to + u'\\' + name, code);
    } while (ok && FindNextFileW(h, &found));
    if (ok && GetLastError() != ERROR_NO_MORE_FILES) ok = fail(code);
    FindClose(h);
    return ok;
  }

  // The mirror takes the entry's name again; empty then, nothing to drop.
  bool put_back(const std::u16string& to_name) {
    if (made_.empty() || !MoveFileExW(w(made_.front().path), w(to_name), 0)) return false;
    made_.clear();
    return true;
  }

  // Removes the mirror's names only: the files' data lives on under the entry's names (or in
  // the bin), so nothing is destroyed here.
  void drop() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if (it->dir)
        RemoveDirectoryW(w(it->path));
      else
        DeleteFileW(w(it->path));
    }
    made_.clear();
  }

  const std::u16string& top() const { return made_.front().path; }

 private:
  static bool fail(DWORD& code) {
    code = GetLastError();
    return false;
  }
  struct Made {
    std::u16string path;
    bool dir;
  };
  std::vector<Made> made_;
};

}  // namespace

Status _windows_recycle(const WindowsSysLayer& sys, const std::u16string& absolute, _SHFILEOPSTRUCTW& op) noexcept try {
  const std::u16string root = drive_root(absolute);
  std::int64_t before = 0;
  if (!bin_items(root, before))
    return Error{EXDEV, "[safe-delete] no usable Recycle Bin on " + _utf16_to_utf8(root) + "; left in place: '" +
                            _utf16_to_utf8(absolute) + "'"};

  const std::u16string entry = _long_path_form(absolute);
  static LONG counter = 0;
  const std::u16string keep =
      entry + u".safe-delete-" +
      std::u16string(reinterpret_cast<const char16_t*>(std::to_wstring(GetCurrentProcessId()).c_str())) + u"-" +
      std::u16string(reinterpret_cast<const char16_t*>(std::to_wstring(InterlockedIncrement(&counter)).c_str()));
  KeptAside aside;
  DWORD code = 0;
  if (!aside.make(entry, keep, code)) {
    aside.drop();
    Error e = _win_error(sys, code, absolute);
    e.message = "[safe-delete] cannot keep the entry aside while the Recycle Bin takes it, so it is left in place: " +
                e.message;
    return e;
  }

  const int result = sys.SHFileOperationW(&op);
  std::int64_t after = 0;
  const bool counted = bin_items(root, after);
  if (result != 0 && exists(entry)) return Error{EIO, _shell_failure_message(result)};
  if (result == 0 && counted && after > before && !exists(entry)) return std::nullopt;

  // The shell destroyed the entry (or part of it) instead of recycling it: what the shell
  // left goes, and the mirror takes the entry's name.
  if (exists(entry)) {
    SHFILEOPSTRUCTW nuke{};
    const std::u16string from = absolute + u'\0';
    nuke.wFunc = FO_DELETE;
    nuke.pFrom = w(from);
    // What is left of an entry already half destroyed, with no undo: the mirror holds it all.
    nuke.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    if (SHFileOperationW(&nuke) != 0 || exists(entry))
      return Error{EIO, "[safe-delete] the Recycle Bin did not take '" + _utf16_to_utf8(absolute) +
                            "'; its whole contents are kept as '" + _utf16_to_utf8(_strip_long_path_prefix(keep)) +
                            "'"};
  }
  const std::u16string kept_at = aside.top();
  if (!aside.put_back(entry))
    return Error{EIO, "[safe-delete] the Recycle Bin did not take '" + _utf16_to_utf8(absolute) +
                          "'; its contents are kept as '" + _utf16_to_utf8(_strip_long_path_prefix(kept_at)) + "'"};
  return Error{EXDEV, "[safe-delete] the Recycle Bin on " + _utf16_to_utf8(root) + " did not take '" +
                          _utf16_to_utf8(absolute) + "' (SHFileOperationW 0x" + hex(std::uint32_t(result)) +
                          "); left in place"};
} catch (const std::bad_alloc&) {
  return Error{ENOMEM, "[safe-delete] out of memory"};
} catch (const std::exception& e) {
  return Error{EIO, std::string("[safe-delete] ") + e.what()};
}

}  // namespace guard
