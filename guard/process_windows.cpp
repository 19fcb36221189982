// Child processes on Windows (process.h): CreateProcessW with exactly the given environment,
// standard input inherited and both outputs captured through pipes, which two threads drain
// while the caller waits, so that a chatty child never blocks on a full pipe. Only the three
// standard handles are handed to the child, never the rest of this process's handles.
#include "guard/process.h"

#include <windows.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace guard {
namespace {

std::error_code sys_error(int e) { return {e, std::generic_category()}; }

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

int errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH: return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    default: return EIO;
  }
}

// One argument quoted so that the child's CommandLineToArgvW (and the C runtime) gives it
// back unchanged: backslashes count only before a quote.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"')
      line.append(2 * slashes + 1, L'\\');
    else
      line.append(slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(2 * slashes, L'\\');
  line += L'"';
}

// The program as named, or found on the search path when the name has no directory in it.
std::wstring program_path(const std::string& name) {
  std::wstring w = wide(name);
  if (w.find_first_of(L"\\/:") != std::wstring::npos) return w;
  std::vector<wchar_t> buf(32768);
  const DWORD n = SearchPathW(nullptr, w.c_str(), L".exe", DWORD(buf.size()), buf.data(), nullptr);
  if (n == 0 || n >= buf.size()) return {};
  return std::wstring(buf.data(), n);
}

struct Drain {
  HANDLE pipe = nullptr;
  std::string* into = nullptr;
};

DWORD WINAPI drain(void* arg) {
  auto* d = static_cast<Drain*>(arg);
  char buf[16384];
  DWORD n = 0;
  while (ReadFile(d->pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    const std::size_t room = d->into->size() < Child::CAPTURE_LIMIT ? Child::CAPTURE_LIMIT - d->into->size() : 0;
    try {
      d->into->append(buf, n < room ? n : room);
    } catch (...) {
      // Out of memory: keep draining so the child is not blocked, drop the bytes.
    }
  }
  return 0;
}

void close_handle(void*& h) noexcept {
  if (h) {
    CloseHandle(static_cast<HANDLE>(h));
    h = nullptr;
  }
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      process_(std::exchange(other.process_, nullptr)),
      out_h_(std::exchange(other.out_h_, nullptr)),
      err_h_(std::exchange(other.err_h_, nullptr)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    process_ = std::exchange(other.process_, nullptr);
    out_h_ = std::exchange(other.out_h_, nullptr);
    err_h_ = std::exchange(other.err_h_, nullptr);
  }
  return *this;
}

Child::~Child() { stop(); }

void Child::stop() noexcept {
  if (process_) {
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
      TerminateProcess(process_, 1);
      WaitForSingleObject(process_, INFINITE);
    }
  }
  close_handle(process_);
  close_handle(out_h_);
  close_handle(err_h_);
  pid_ = -1;
}

std::error_code Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& env) noexcept try {
  stop();
  if (argv.empty()) return sys_error(EINVAL);
  const std::wstring program = program_path(argv[0]);
  if (program.empty()) return sys_error(ENOENT);
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += L' ';
    append_quoted(line, wide(argv[i]));
  }
  // NAME=value entries, each ended by a NUL, the block by one more.
  std::wstring block;
  for (const std::string& e : env) block += wide(e) + L'\0';
  if (block.empty()) block += L'\0';
  block += L'\0';

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr, in = nullptr;
  auto close_all = [&] {
    for (HANDLE h : {out_r, out_w, err_r, err_w, in})
      if (h) CloseHandle(h);
  };
  if (!CreatePipe(&out_r, &out_w, &inherit, 0) || !CreatePipe(&err_r, &err_w, &inherit, 0)) {
    const DWORD code = GetLastError();
    close_all();
    return sys_error(errno_of(code));
  }
  // Only the child's ends are inherited.
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  const HANDLE own_in = GetStdHandle(STD_INPUT_HANDLE);
  if (own_in && own_in != INVALID_HANDLE_VALUE)
    DuplicateHandle(GetCurrentProcess(), own_in, GetCurrentProcess(), &in, 0, TRUE, DUPLICATE_SAME_ACCESS);

  // Exactly these handles go to the child.
  HANDLE handles[3] = {out_w, err_w, in};
  const DWORD handle_count = in ? 3 : 2;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, handle_count * sizeof(HANDLE),
                                 nullptr, nullptr)) {
    const DWORD code = GetLastError();
    close_all();
    return sys_error(errno_of(code));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdOutput = out_w;
  si.StartupInfo.hStdError = err_w;
  si.StartupInfo.hStdInput = in;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                                 block.data(), nullptr, &si.StartupInfo, &pi);
  const DWORD code = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  // The child holds its own copies now; ours would keep the pipes open after it ends.
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (in) CloseHandle(in);
  out_w = err_w = in = nullptr;
  if (!ok) {
    close_all();
    return sys_error(errno_of(code));
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  pid_ = pid_t(pi.dwProcessId);
  out_h_ = out_r;
  err_h_ = err_r;
  return {};
} catch (...) {
  return sys_error(ENOMEM);
}

std::error_code Child::wait(std::chrono::milliseconds timeout, ChildResult& result) noexcept {
  if (!process_) return sys_error(ECHILD);
  result = ChildResult{};
  const ULONGLONG deadline = GetTickCount64() + ULONGLONG(timeout.count() > 0 ? timeout.count() : 0);
  Drain drains[2] = {{static_cast<HANDLE>(out_h_), &result.out}, {static_cast<HANDLE>(err_h_), &result.err}};
  HANDLE threads[2] = {};
  for (int i = 0; i < 2; ++i) threads[i] = CreateThread(nullptr, 0, drain, &drains[i], 0, nullptr);
  if (!threads[0] || !threads[1]) {
    // Without readers the child could block on a full pipe: stop it.
    stop();
    for (HANDLE t : threads)
      if (t) {
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
      }
    return sys_error(ENOMEM);
  }
  const auto remaining = [&] {
    const ULONGLONG now = GetTickCount64();
    return DWORD(now < deadline ? deadline - now : 0);
  };
  bool timed_out = WaitForSingleObject(process_, remaining()) != WAIT_OBJECT_0;
  if (timed_out) {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, INFINITE);
  }
  // A grandchild may still hold the pipes open: the readers get what is left of the time
  // (a second at least, for what the child wrote last), then their reads are cancelled.
  const DWORD grace = remaining() > 1000 ? remaining() : 1000;
  if (WaitForMultipleObjects(2, threads, TRUE, grace) != WAIT_OBJECT_0) {
    for (HANDLE t : threads) CancelSynchronousIo(t);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    timed_out = true;
  }
  for (HANDLE t : threads) CloseHandle(t);
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  result.status = int(code);
  close_handle(process_);
  close_handle(out_h_);
  close_handle(err_h_);
  pid_ = -1;
  return timed_out ? std::make_error_code(std::errc::timed_out) : std::error_code{};
}

}  // namespace guard
