// The replacements on Windows, where the guard cannot be put in front of the system's own
// deletion calls: the tool's programs call these instead of _wremove, _wrmdir and
// std::filesystem::remove_all. Each takes the same decisions as the interposed calls on ELF
// systems: an exempt entry, a missing or unreadable one, and a call that the system would
// refuse (a directory given to the file removal, a non-empty directory to the directory
// removal) go to the system's own call; every other entry goes to the trash routing. Outside
// a session (guard not active) they are the system's calls. Paths are UTF-8.
//
// Files that a program makes and removes itself, such as the converter's temporary outputs,
// are no user's data: they go straight to the system and never through these.
#pragma once

#include <cstdint>
#include <system_error>

namespace guard {

// As _wremove: 0 once removed or trashed, else -1 with errno set.
int _safe_remove(const char* path) noexcept;
// As _wrmdir.
int _safe_rmdir(const char* path) noexcept;
// As std::filesystem::remove_all with an error_code: a directory (not a link to one) is
// trashed whole and counts as one entry; anything else goes to the library's own removal.
std::uintmax_t _safe_rmtree(const char* path, std::error_code& ec) noexcept;

}  // namespace guard
