// Windows: the shell's delete operation with undo, which puts the entry into the Recycle Bin.
// Every system call goes through the WindowsSysLayer bound at activation.
#include <algorithm>
#include <cerrno>
#include <exception>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "guard/trash.h"
#include "guard/trash_syslayer.h"

namespace guard {
namespace {

constexpr std::u16string_view LONG_PREFIX = u"\\\\?\\";
constexpr std::u16string_view LONG_UNC_PREFIX = u"\\\\?\\UNC";

bool is_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

}  // namespace

int _win_errno(std::uint32_t code) noexcept {
  switch (code) {
    case 2:    // ERROR_FILE_NOT_FOUND
    case 3:    // ERROR_PATH_NOT_FOUND
    case 15:   // ERROR_INVALID_DRIVE
    case 53:   // ERROR_BAD_NETPATH
    case 67:   // ERROR_BAD_NET_NAME
    case 123:  // ERROR_INVALID_NAME
    case 161:  // ERROR_BAD_PATHNAME
    case 206:  // ERROR_FILENAME_EXCED_RANGE
      return ENOENT;
    case 5:   // ERROR_ACCESS_DENIED
    case 19:  // ERROR_WRITE_PROTECT
    case 32:  // ERROR_SHARING_VIOLATION
    case 33:  // ERROR_LOCK_VIOLATION
      return EACCES;
    case 8:   // ERROR_NOT_ENOUGH_MEMORY
    case 14:  // ERROR_OUTOFMEMORY
      return ENOMEM;
    case 21:  // ERROR_NOT_READY
      return EAGAIN;
    case 87:  // ERROR_INVALID_PARAMETER
      return EINVAL;
    case 183:  // ERROR_ALREADY_EXISTS
      return EEXIST;
    default: return EIO;
  }
}

Error _win_error(const WindowsSysLayer& sys, std::uint32_t code, std::u16string_view path) {
  std::string text;
  if (sys.FormatMessageW) {
    char16_t buf[512] = {};
    const std::uint32_t n = sys.FormatMessageW(_FORMAT_MESSAGE_FROM_SYSTEM | _FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                               code, 0, buf, static_cast<std::uint32_t>(std::size(buf)), nullptr);
    std::u16string_view msg(buf, n < std::size(buf) ? n : std::size(buf) - 1);
    // The system's texts end with a full stop and CR LF.
    while (!msg.empty() && (msg.back() == u'\r' || msg.back() == u'\n' || msg.back() == u' ')) msg.remove_suffix(1);
    text = _utf16_to_utf8(msg);
  }
  if (text.empty()) text = "Windows error 0x" + hex(code);
  Error e;
  e.errnum = _win_errno(code);
  e.message = "[WinError " + std::to_string(code) + "] " + text + ": '" + _utf16_to_utf8(path) + "'";
  return e;
}

Status _windows_absolute(std::u16string_view path, std::u16string& out) {
  std::u16string p(path);
  for (auto& c : p)
    if (c == u'/') c = u'\\';
  // Already in long-path form: taken as it stands, as the system would.
  if (p.rfind(LONG_PREFIX, 0) == 0) {
    out = std::move(p);
    return std::nullopt;
  }
  std::u16string prefix;
  std::size_t rest;
  if (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\') {
    // \\server\share is the root of a UNC path.
    const auto server_end = p.find(u'\\', 2);
    const auto share_end = server_end == std::u16string::npos ? server_end : p.find(u'\\', server_end + 1);
    if (server_end == std::u16string::npos || server_end == 2 || share_end == server_end + 1)
      return Error{EINVAL, "[safe-delete] not an absolute path: " + _utf16_to_utf8(path)};
    prefix = p.substr(0, share_end);
    rest = share_end == std::u16string::npos ? p.size() : share_end;
  } else if (p.size() >= 3 && is_letter(p[0]) && p[1] == u':' && p[2] == u'\\') {
    prefix = p.substr(0, 2);
    rest = 2;
  } else {
    return Error{EINVAL, "[safe-delete] not an absolute path: " + _utf16_to_utf8(path)};
  }
  std::vector<std::u16string_view> kept;
  std::u16string_view tail = std::u16string_view(p).substr(rest);
  while (!tail.empty()) {
    const auto sep = tail.find(u'\\');
    const auto part = tail.substr(0, sep);
    tail = sep == std::u16string_view::npos ? std::u16string_view() : tail.substr(sep + 1);
    if (part.empty() || part == u".") continue;
    if (part == u"..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  out = prefix;
  for (const auto part : kept) {
    out += u'\\';
    out += part;
  }
  if (kept.empty()) out += u'\\';
  return std::nullopt;
}

std::u16string _long_path_form(std::u16string_view path) {
  if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\')
    return std::u16string(LONG_UNC_PREFIX) + std::u16string(path.substr(1));
  return std::u16string(LONG_PREFIX) + std::u16string(path);
}

std::u16string _strip_long_path_prefix(std::u16string_view path) {
  if (path.rfind(LONG_UNC_PREFIX, 0) == 0) {
    std::u16string r(1, u'\\');
    r.append(path.substr(7));
    return r;
  }
  if (path.rfind(LONG_PREFIX, 0) == 0) return std::u16string(path.substr(4));
  return std::u16string(path);
}

Status _get_short_path(const WindowsSysLayer& sys, std::u16string_view path, std::u16string& out) {
  const std::u16string long_form = _long_path_form(path);
  const std::uint32_t needed = sys.GetShortPathNameW(long_form.c_str(), nullptr, 0);
  if (needed == 0) return _win_error(sys, sys.GetLastError(), path);
  std::vector<char16_t> buf(needed + 1, u'\0');
  // The second call's result is not checked: the buffer is zero-filled, so a failure leaves
  // an empty text, and the shell then reports the path itself.
  sys.GetShortPathNameW(long_form.c_str(), buf.data(), needed);
  const std::u16string s(buf.data());
  out = _strip_long_path_prefix(s);
  return std::nullopt;
}

std::vector<char16_t> _shell_source_buffer(std::u16string_view path) {
  std::vector<char16_t> buf(path.size() + 2, u'\0');
  std::copy(path.begin(), path.end(), buf.begin());
  return buf;
}

_SHFILEOPSTRUCTW _shell_delete_op(const char16_t* source) {
  _SHFILEOPSTRUCTW op;
  std::memset(&op, 0, sizeof op);
  op.wFunc = _FO_DELETE;
  op.pFrom = source;
  op.fFlags = _FOF_FLAGS;
  return op;
}

std::string _shell_failure_message(int result) {
  return "SHFileOperationW 失败: 0x" + hex(static_cast<std::uint32_t>(result));
}

Status _windows_trash(const WindowsSysLayer& sys, const std::string& abs_path) noexcept try {
  Bypass bypass;
  std::u16string wide;
  // The back-end takes text: bytes that are not UTF-8 fail before any system call.
  if (!_utf8_to_utf16(abs_path, wide))
    return Error{EILSEQ, "[safe-delete] path is not valid UTF-8 text: " + _utf8_decode_replace(abs_path)};
  std::u16string absolute, short_path;
  if (auto e = _windows_absolute(wide, absolute)) return e;
  if (auto e = _get_short_path(sys, absolute, short_path)) return e;
  std::vector<char16_t> source = _shell_source_buffer(short_path);
  _SHFILEOPSTRUCTW op = _shell_delete_op(source.data());
#ifdef _WIN32
  // The real shell destroys an entry that the drive's bin cannot take, and answers success.
  return _windows_recycle(sys, absolute, op);
#else
  const int result = sys.SHFileOperationW(&op);
  if (result != 0) return Error{EIO, _shell_failure_message(result)};
  return std::nullopt;
#endif
} catch (...) {
  return _error_from_exception();
}

}  // namespace guard
