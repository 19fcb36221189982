// Activation of the deletion guard and the decisions its replacements share: absolute and
// compare forms of paths, the exemptions (temporary roots, a package installer's scratch
// entries) and the entry's own metadata.
//
// Activation runs once, from the start-up hook's constructor, before the program's main and
// its threads. Without a session id it does nothing at all. Everything it sets is fixed for
// the life of the process.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/common.h"
#include "guard/routing.h"

namespace guard {

// Read when the hook loads, with or without a session: VORNIKA_SESSION_ID when non-empty,
// else PELLORA_SESSION_ID; and whether VORNIKA_SAFE_DELETE_SANDBOX is exactly "1".
extern constinit Forever<std::string> _SESSION_ID;
extern constinit bool _IN_SANDBOX;

// The hook's own file as the loader names it, made absolute, and its directory.
extern constinit Forever<std::string> _HOOK_PATH;
extern constinit Forever<std::string> _SHIM_DIR;

// The temporary roots, each in compare form, first occurrence kept.
extern constinit Forever<std::vector<std::string>> _os_tmp_dirs;

// True once activation has installed the replacements; never false again.
extern constinit std::atomic<bool> _guard_active;

// Runs the activation for the hook file hook_file (as dladdr names it; null when unknown).
// Returns whether the replacements are installed. Only the first call does anything.
bool _activate(const char* hook_file) noexcept;

// Reads _SESSION_ID and _IN_SANDBOX from the environment.
void _read_session() noexcept;

// Chains to the start-up hook that this one shadows: the next file named like the hook
// (hook_name) in the loader's library search list (search_path, colon-separated), after the
// first occurrence of shim_dir has been taken out. Skips the hook's own file. No such file:
// nothing happens. One that needs a library that is missing: the loader's message goes to
// standard error. Any other failure to load it is returned and ends the activation.
Status _chain_shadowed_hook(std::string_view search_path, std::string_view shim_dir,
                            std::string_view hook_name, std::string_view hook_path) noexcept;

// ---- Paths ---------------------------------------------------------------------------------

// The absolute form: joined to the current directory when relative, then "." and repeated
// slashes dropped and ".." taken out with the component before it; no link resolved. nullopt
// for an empty path or when the current directory cannot be read.
std::optional<std::string> _abspath(std::string_view path);

// The compare form: the absolute form with every symbolic link resolved (a part that does not
// exist stays as written). nullopt when the absolute form cannot be made.
std::optional<std::string> _path_for_compare(std::string_view path) noexcept;

// The process's temporary-files directory: the first of TMPDIR, TEMP and TMP that is set,
// then /tmp, /var/tmp, /usr/tmp and the current directory, that is a directory this process
// may write to. nullopt when there is none.
std::optional<std::string> _gettempdir() noexcept;

// False when path's compare form is the root of the file system, is not an existing
// directory, or cannot be worked out.
bool _is_usable_temp_root(std::string_view path) noexcept;

// The compare forms of tempdir, "/tmp" and "/private/tmp" that are usable roots, in that
// order, each once.
std::vector<std::string> _build_os_tmp_dirs(std::string_view tempdir);

// Whether abs_path lies strictly below one of roots (compare forms, by whole components).
bool _is_under_os_tmp_dir(std::string_view abs_path,
                          const std::vector<std::string>& roots) noexcept;
bool _is_under_os_tmp_dir(std::string_view abs_path) noexcept;

// Whether abs_path is, or lies inside, an entry of a site-packages or dist-packages directory
// whose name begins with "~" or "accesstest_deleteme".
bool _is_package_installer_temp_dir(std::string_view abs_path) noexcept;

// Either exemption: such entries are deleted for good and never reach the trash.
bool _is_exempt(std::string_view abs_path) noexcept;

// The entry's own metadata (a final link not followed).
enum class Lstat { ok, missing, unreadable };
Lstat _safe_lstat(const std::string& abs_path, struct stat& st) noexcept;

// True when listing the directory yields no entry; a directory that cannot be listed counts
// as not empty.
bool _is_dir_empty(const std::string& abs_path) noexcept;

}  // namespace guard
