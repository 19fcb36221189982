// The system calls of the Windows and macOS trash back-ends, reached through tables of
// function pointers of our own. Activation binds the real entry points by name
// (LoadLibraryW/GetProcAddress on Windows, dlopen/dlsym on macOS); tests install a fake table
// instead and check what the back-end handed it, so both back-ends build and run everywhere.
//
// The SDK types are declared here, with the SDK's layouts, so that no SDK header is needed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "guard/common.h"

#ifdef _WIN32
#define GUARD_WINAPI __stdcall
#else
#define GUARD_WINAPI
#endif

namespace guard {

// ---- Windows -------------------------------------------------------------------------------

// The shell's FO_DELETE operation code.
inline constexpr std::uint32_t _FO_DELETE = 3;
// FOF_SILENT 0x0004 | FOF_NOCONFIRMATION 0x0010 | FOF_ALLOWUNDO 0x0040 | FOF_NOERRORUI 0x0400:
// no progress window, no question, keep the entry recoverable in the Recycle Bin, no error
// window.
inline constexpr std::uint16_t _FOF_FLAGS = 0x454;

// FormatMessageW flags for a system message without inserts.
inline constexpr std::uint32_t _FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
inline constexpr std::uint32_t _FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;

// SHFILEOPSTRUCTW from shellapi.h, fields in the SDK's order. The SDK packs the shell's
// records to 1 byte on 32-bit Windows only.
#if defined(_WIN32) && !defined(_WIN64)
#pragma pack(push, 1)
#endif
struct _SHFILEOPSTRUCTW {
  void* hwnd;                          // HWND
  std::uint32_t wFunc;                 // UINT
  const char16_t* pFrom;               // PCZZWSTR: NUL-separated list ended by an empty entry
  const char16_t* pTo;                 // PCZZWSTR
  std::uint16_t fFlags;                // FILEOP_FLAGS (WORD)
  std::int32_t fAnyOperationsAborted;  // BOOL
  void* hNameMappings;                 // LPVOID
  const char16_t* lpszProgressTitle;   // PCWSTR
};
#if defined(_WIN32) && !defined(_WIN64)
#pragma pack(pop)
#endif
static_assert(sizeof(void*) != 8 || sizeof(_SHFILEOPSTRUCTW) == 56, "SHFILEOPSTRUCTW must have the 64-bit SDK layout");

struct WindowsSysLayer {
  // kernel32: DWORD GetShortPathNameW(LPCWSTR, LPWSTR, DWORD)
  std::uint32_t(GUARD_WINAPI* GetShortPathNameW)(const char16_t* long_path, char16_t* buffer,
                                                 std::uint32_t length) = nullptr;
  // kernel32: DWORD GetLastError(void)
  std::uint32_t(GUARD_WINAPI* GetLastError)() = nullptr;
  // kernel32: DWORD FormatMessageW(DWORD, LPCVOID, DWORD, DWORD, LPWSTR, DWORD, va_list*);
  // optional: without it an error carries its code only.
  std::uint32_t(GUARD_WINAPI* FormatMessageW)(std::uint32_t flags, const void* source, std::uint32_t message_id,
                                              std::uint32_t language_id, char16_t* buffer, std::uint32_t size,
                                              void* arguments) = nullptr;
  // shell32: int SHFileOperationW(LPSHFILEOPSTRUCTW)
  int(GUARD_WINAPI* SHFileOperationW)(_SHFILEOPSTRUCTW* op) = nullptr;
};

// ---- macOS ---------------------------------------------------------------------------------

// FSRef: an opaque reference that the system fills in and is only handed back to it.
struct _FSRef {
  std::uint8_t hidden[80];
};
static_assert(sizeof(_FSRef) == 80);

// kFSPathMakeRefDoNotFollowLeafSymlink: a symbolic link is taken itself, not its target.
inline constexpr std::uint32_t _kFSPathMakeRefDoNotFollowLeafSymlink = 1;
// kFSFileOperationDefaultOptions.
inline constexpr std::uint32_t _kFSFileOperationDefaultOptions = 0;

struct MacSysLayer {
  // CoreServices: OSStatus FSPathMakeRefWithOptions(const UInt8*, OptionBits, FSRef*, Boolean*)
  std::int32_t (*FSPathMakeRefWithOptions)(const std::uint8_t* path, std::uint32_t options, _FSRef* ref,
                                           std::uint8_t* is_directory) = nullptr;
  // CoreServices: OSStatus FSMoveObjectToTrashSync(const FSRef*, FSRef*, OptionBits)
  std::int32_t (*FSMoveObjectToTrashSync)(const _FSRef* source, _FSRef* target, std::uint32_t options) = nullptr;
  // Foundation: const char* GetMacOSStatusCommentString(OSStatus), NUL-terminated bytes
  const char* (*GetMacOSStatusCommentString)(std::int32_t status) = nullptr;
};

// ---- Binding -------------------------------------------------------------------------------

// The real entry points, bound by name. On other systems these fail with ENOSYS.
Status _bind_windows_layer(WindowsSysLayer& layer) noexcept;
Status _bind_macos_layer(MacSysLayer& layer) noexcept;

// Tests: a table that _platform_init takes instead of binding the real one (nullptr: bind
// the real one again). The table must outlive its use.
void _install_windows_layer(const WindowsSysLayer* layer) noexcept;
void _install_macos_layer(const MacSysLayer* layer) noexcept;

// ---- Windows pieces ------------------------------------------------------------------------

// path lexically made absolute in Windows form: forward slashes turned into backslashes,
// repeated separators, "." and ".." removed. EINVAL for a path without a drive root or UNC
// share, which has no absolute form without the process's current directory.
Status _windows_absolute(std::u16string_view path, std::u16string& out);
// The long-path form: \\?\UNC\server\share\... for \\server\share\..., else \\?\ + path.
std::u16string _long_path_form(std::u16string_view path);
// The long-path prefix taken off a short path again (\\?\UNC\x gives \\x, \\?\x gives x).
std::u16string _strip_long_path_prefix(std::u16string_view path);
// The short form of an absolute path through GetShortPathNameW; a failure carries the code
// from GetLastError, the system's text for it and path.
Status _get_short_path(const WindowsSysLayer& sys, std::u16string_view path, std::u16string& out);
// path followed by two NUL code units: a list of one path ended by an empty entry.
std::vector<char16_t> _shell_source_buffer(std::u16string_view path);
// The all-zero record with exactly wFunc, pFrom and fFlags set.
_SHFILEOPSTRUCTW _shell_delete_op(const char16_t* source);
// "SHFileOperationW 失败: 0x%x" for a non-zero result.
std::string _shell_failure_message(int result);
// The error of a failed Windows call: code, system text (when FormatMessageW gives one), path.
Error _win_error(const WindowsSysLayer& sys, std::uint32_t code, std::u16string_view path);
Status _windows_trash(const WindowsSysLayer& sys, const std::string& abs_path) noexcept;
#ifdef _WIN32
// The shell's delete of op, which names absolute, succeeding only once the drive's Recycle
// Bin holds the entry; else the entry is left in place and an error returned.
Status _windows_recycle(const WindowsSysLayer& sys, const std::u16string& absolute, _SHFILEOPSTRUCTW& op) noexcept;
#endif

// ---- macOS pieces --------------------------------------------------------------------------

// The error of a non-zero OSStatus: the system's comment for it, decoded as UTF-8 with
// undecodable bytes replaced by U+FFFD.
Error _mac_error(const MacSysLayer& sys, std::int32_t status);
Status _macos_trash(const MacSysLayer& sys, const std::string& abs_path) noexcept;

}  // namespace guard
