// Activation of the deletion guard and the decisions its replacements share: the temporary
// roots and the exemptions (temporary roots, a package installer's scratch entries).
//
// Activation runs once, from the start-up hook's constructor, before the program's main and
// its threads. Without a session id it does nothing at all. Everything it sets is fixed for
// the life of the process.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/common.h"
#include "guard/fixed.h"
#include "guard/paths.h"

namespace guard {

// True once activation has installed the replacements; never false again.
extern constinit std::atomic<bool> _guard_active;

// Runs the activation for the hook file hook_file (as dladdr names it; null when unknown).
// Returns whether the replacements are installed. Only the first call does anything.
bool _activate(const char* hook_file) noexcept;

#ifdef _WIN32
// The program's own file (GetModuleFileNameW) as UTF-8. On Windows nothing can be put in front
// of the system's deletion calls, so each program calls _activate(_own_module_path()) first
// thing in main and deletes through the replacements (replace.h); _SHIM_DIR is then the
// program's directory.
std::string _own_module_path();
#endif

// Reads _SESSION_ID and _IN_SANDBOX from the environment.
void _read_session() noexcept;

#ifndef _WIN32
// Chains to the start-up hook that this one shadows: the next file named like the hook
// (hook_name) in the loader's library search list (search_path, colon-separated), after the
// first occurrence of shim_dir has been taken out. Skips the hook's own file. No such file:
// nothing happens. One that needs a library that is missing: the loader's message goes to
// standard error. Any other failure to load it is returned and ends the activation.
Status _chain_shadowed_hook(std::string_view search_path, std::string_view shim_dir, std::string_view hook_name,
                            std::string_view hook_path) noexcept;
#endif

// ---- Temporary roots and exemptions -------------------------------------------------------

// The process's temporary-files directory: the first of TMPDIR, TEMP and TMP that is set,
// then /tmp, /var/tmp, /usr/tmp and the current directory, that is a directory this process
// may write to. nullopt when there is none.
// On Windows: GetTempPathW's directory (TMP, TEMP, USERPROFILE, then the Windows directory),
// in its absolute form; nullopt when it cannot be told or is no directory.
std::optional<std::string> _gettempdir() noexcept;

// False when path's compare form is the root of the file system, is not an existing
// directory, or cannot be worked out.
bool _is_usable_temp_root(std::string_view path) noexcept;

// The compare forms of tempdir, "/tmp" and "/private/tmp" that are usable roots, in that
// order, each once. On Windows only tempdir is a candidate.
std::vector<std::string> _build_os_tmp_dirs(std::string_view tempdir);

// Whether abs_path lies strictly below one of roots (compare forms, by whole components).
bool _is_under_os_tmp_dir(std::string_view abs_path, const std::vector<std::string>& roots) noexcept;
bool _is_under_os_tmp_dir(std::string_view abs_path) noexcept;

// Whether abs_path is, or lies inside, an entry of a site-packages or dist-packages directory
// whose name begins with "~" or "accesstest_deleteme".
bool _is_package_installer_temp_dir(std::string_view abs_path) noexcept;

// Either exemption, for a path in compare form: such entries are deleted for good and never
// reach the trash.
bool _is_exempt(std::string_view abs_path) noexcept;

// The exemption of a located entry with its own metadata st: its physical path, or for a
// symbolic link the compare form of what it points to.
bool _is_exempt(const Entry& e, const struct stat& st) noexcept;

}  // namespace guard
