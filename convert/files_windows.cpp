// The file layer on Windows (files.h). Paths arrive as UTF-8 and go to the system as UTF-16:
// the narrow calls would read them in the ANSI code page, so "纹理.png" would not open and
// "café.png" would be written under a mangled name. Files are opened in binary mode, or the C
// runtime would turn every 0A byte of a DDS payload into 0D 0A.
#include "convert/files.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>

namespace conv {
namespace {

// Empty for text that is not UTF-8 (and for empty text).
std::wstring wide(const std::string& utf8) {
  if (utf8.empty() || utf8.size() > std::size_t(INT_MAX)) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text, std::size_t len) {
  if (len == 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, int(len), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, int(len), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's own text for a Windows error code, in UTF-8.
std::string system_text(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = buf ? narrow(buf, n) : std::string();
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

std::string parent_dir(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) {
    // "C:name" is relative to the drive's current directory.
    if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
    return ".";
  }
  // The root of a drive or of the current drive keeps its separator.
  if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

bool process_gone(std::uint64_t pid) {
  if (pid == 0 || pid > std::uint64_t(UINT32_MAX)) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (h) {
    DWORD code = 0;
    const bool exited = GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
    CloseHandle(h);
    return exited;
  }
  // Access denied means a process of another user holds the id: it still runs.
  return GetLastError() == ERROR_INVALID_PARAMETER;
}

// As on POSIX: the temporary outputs of killed processes are removed once per directory.
void clean_stale_temps(const std::string& dir) {
  static std::mutex mutex;
  static std::set<std::string> cleaned;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!cleaned.insert(dir).second) return;
  }
  const std::wstring wdir = wide(dir);
  if (wdir.empty()) return;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((wdir + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    std::uint64_t pid = 0;
    if (!parse_temp_output_name(narrow(found.cFileName, wcslen(found.cFileName)), pid) || !process_gone(pid)) continue;
    DeleteFileW((wdir + L"\\" + found.cFileName).c_str());
  } while (FindNextFileW(h, &found));
  FindClose(h);
}

}  // namespace

void InputFile::close_handle() noexcept {
  if (handle_ >= 0) ::_close(int(handle_));
  handle_ = -1;
}

std::string InputFile::open(const std::string& path) noexcept {
  try {
    close_handle();
    const std::wstring wpath = wide(path);
    if (wpath.empty()) return std::strerror(path.empty() ? ENOENT : EILSEQ);
    // The C runtime refuses a directory with "Permission denied"; say what it is instead.
    const DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::strerror(EISDIR);
    const int fd = ::_wopen(wpath.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return std::strerror(errno);
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0) {
      const int err = errno;
      ::_close(fd);
      return std::strerror(err);
    }
    // Devices (CON, NUL, COM1) and pipes are judged on the opened file, as on POSIX.
    const unsigned kind = st.st_mode & _S_IFMT;
    if (kind != _S_IFREG) {
      ::_close(fd);
      if (kind == _S_IFDIR) return std::strerror(EISDIR);
      if (kind == _S_IFIFO) return "not a regular file (a FIFO)";
      if (kind == _S_IFCHR) return "not a regular file (a character device)";
      return "not a regular file";
    }
    handle_ = fd;
    size_ = std::uint64_t(st.st_size);
    error_.clear();
    return {};
  } catch (...) {
    return "out of memory";
  }
}

bool InputFile::is_open() const noexcept { return handle_ >= 0; }

std::optional<std::size_t> InputFile::read(std::uint8_t* dst, std::size_t n) noexcept {
  // _read takes an unsigned int count and returns an int.
  const unsigned chunk = unsigned(n < std::size_t(INT_MAX) ? n : std::size_t(INT_MAX));
  const int got = ::_read(int(handle_), dst, chunk);
  if (got >= 0) return std::size_t(got);
  error_ = std::strerror(errno);
  return std::nullopt;
}

std::optional<std::size_t> InputFile::read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) noexcept {
  // No pread here: the position is put back afterwards (one thread reads one file).
  const long long at = ::_telli64(int(handle_));
  if (at < 0 || ::_lseeki64(int(handle_), static_cast<long long>(offset), SEEK_SET) < 0) {
    error_ = std::strerror(errno);
    return std::nullopt;
  }
  const auto got = read(dst, n);
  if (::_lseeki64(int(handle_), at, SEEK_SET) < 0) {
    error_ = std::strerror(errno);
    return std::nullopt;
  }
  return got;
}

bool InputFile::rewind() noexcept {
  if (::_lseeki64(int(handle_), 0, SEEK_SET) == 0) return true;
  error_ = std::strerror(errno);
  return false;
}

OutputFile::OutputFile(std::string target) : target_(std::move(target)) {}

OutputFile::~OutputFile() {
  if (file_)
    std::fclose(file_);
  else if (handle_ >= 0)
    ::_close(int(handle_));
  if (!temp_name_.empty()) {
    const std::wstring w = wide(temp_name_);
    if (!w.empty()) ::_wunlink(w.c_str());
  }
}

std::string OutputFile::open() {
  if (wide(target_).empty()) return errno_text(target_.empty() ? ENOENT : EILSEQ, target_);
  clean_stale_temps(parent_dir(target_));
  // Windows makes no unnamed files: a named temporary file beside the target, created
  // exclusively, is renamed over it once complete.
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    std::string name = temp_output_name(target_, std::uint64_t(GetCurrentProcessId()), attempt);
    fd = ::_wopen(wide(name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      temp_name_ = name;
    } else if (errno != EEXIST) {
      return errno_text(errno, target_);
    }
  }
  if (fd < 0) return errno_text(EEXIST, target_);
  handle_ = fd;
  file_ = ::_fdopen(fd, "wb");
  if (!file_) return errno_text(errno, target_);
  return {};
}

std::string OutputFile::commit() {
  if (std::fflush(file_) != 0 || std::ferror(file_)) return errno_text(errno ? errno : EIO, target_);
  const int rc = std::fclose(file_);
  file_ = nullptr;
  handle_ = -1;
  if (rc != 0) return errno_text(errno, target_);
  // rename() refuses an existing target here; this replaces it in one step.
  if (!MoveFileExW(wide(temp_name_).c_str(), wide(target_).c_str(), MOVEFILE_REPLACE_EXISTING))
    return system_text(GetLastError()) + ": '" + target_ + "'";
  temp_name_.clear();
  return {};
}

}  // namespace conv
