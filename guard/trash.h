// Platform trash back-ends of the deletion guard: one entry moved into the current user's
// trash by the platform's own means, so that the user can restore it later.
//
// The back-end in force is chosen once, at activation, by _platform_init; _platform_trash is
// then the last step of the trash routing. Paths are byte strings (std::string holds the
// bytes); the Windows and macOS back-ends read them as UTF-8.
//
// The freedesktop back-end follows the freedesktop.org Trash standard: a home trash
// under the data home and, for entries on other volumes, a per-user trash at the top of the
// entry's volume. Its pure pieces are declared here so that tests can call them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "guard/common.h"
#include "guard/paths.h"

namespace guard {

enum class Platform { freedesktop, windows, macos };

// "darwin" gives macos, "win32" windows, anything else freedesktop.
Platform platform_from_id(std::string_view id) noexcept;

// Set-up at activation: freedesktop reads _uid, _xdg_data and _home_trash; Windows and macOS
// bind the system layer (trash_syslayer.h). An error ends the activation before anything is
// replaced. May be called again; the last call wins. Not thread-safe: activation runs before
// the process's own threads.
Status _platform_init(Platform p) noexcept;

// Moves one existing entry (file, symbolic link, whole directory) into the user's trash of the
// platform chosen at _platform_init. The entry's own file operations run under a Bypass, so
// the guard never routes its own deletions. nullopt once the entry has moved. The freedesktop
// back-end works on the entry's directory descriptor, so paths of any length are moved; the
// others take the entry's path.
Status _platform_trash(const Entry& entry) noexcept;
// The same for an absolute path (the freedesktop back-end locates it first).
Status _platform_trash(const std::string& abs_path) noexcept;

// ---- Errors: each platform's failures mapped through one function --------------------------

// A system error on path: errnum and "<system text>: <path>".
Error _posix_error(int errnum, std::string_view path);
// The errno value closest to a Windows error code (GetLastError); EIO when none fits.
int _win_errno(std::uint32_t code) noexcept;
// The errno value closest to a macOS OSStatus; EIO when none fits.
int _mac_errno(std::int32_t status) noexcept;

// ---- Text ----------------------------------------------------------------------------------

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool _is_valid_utf8(std::string_view bytes) noexcept;
// bytes decoded as UTF-8, each maximal invalid subsequence replaced by U+FFFD; valid UTF-8 out.
std::string _utf8_decode_replace(std::string_view bytes);
// Valid UTF-8 to UTF-16 (surrogate pairs above U+FFFF). False, with out untouched, on bytes
// that are not valid UTF-8.
bool _utf8_to_utf16(std::string_view utf8, std::u16string& out);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string _utf16_to_utf8(std::u16string_view utf16);

// ---- freedesktop ---------------------------------------------------------------------------

// Fixed by _platform_init(Platform::freedesktop): the real user id, the data home
// (XDG_DATA_HOME when it holds an absolute path, else ~/.local/share) and the home trash
// (the data home joined with "Trash"), whose top directory is the data home.
extern std::uint32_t _uid;
extern std::string& _xdg_data;
extern std::string& _home_trash;

// The Path value's escaping: the printable ASCII characters U+0020..U+007E other than "%" stay
// as they are (space and slash included); "%" and every other byte become "%" and two
// upper-case hex digits. s is UTF-8, so é gives %C3%A9, a tab %09, DEL %7F and "%" %25: every
// trash client reads the value URL-decoded, so a bare "%41" would come back as "A".
std::string _trashinfo_encode(std::string_view s);

// A trash name split at its last dot, provided that a character other than a dot stands
// before it: report.txt is report + .txt, a.tar.gz is a.tar + .gz, a. is a + ".", while
// .bashrc, ..foo and Makefile have no extension.
struct TrashName {
  std::string stem;
  std::string ext;
};
TrashName _split_trash_name(std::string_view name);
// Candidate number counter: 0 gives stem + ext unchanged, n gives stem + "." + n + ext.
std::string _trash_name_candidate(const TrashName& name, unsigned long counter);

// The encoded Path value of path_b in the trash whose top directory is topdir: relative to
// topdir when path_b, fully resolved, lies within the resolved topdir, else path_b absolute.
// The relative value counts from the resolved topdir when path_b lies lexically within it (a
// located entry's physical path does), else lexically from topdir as given. EILSEQ when the
// path is not valid UTF-8: it could not be written into the trash-info file.
Status _trash_path_value(const std::string& path_b, const std::string& topdir, std::string& value);

// DeletionDate's form: local time as "%Y-%m-%dT%H:%M:%S".
std::string _deletion_date(std::time_t when);
// The three lines of a trash-info file, each ended by a line feed.
std::string _trashinfo_text(std::string_view path_value, std::time_t when);

// The mount point that holds path: its full resolution, then parents until a mount point.
std::string _find_mount_point(const std::string& path);

// The per-user trash directory of the volume mounted at volume_root: .Trash/$uid when .Trash
// is a real directory with the sticky bit, else .Trash-$uid; created (0700) when missing.
// An existing one must be a real directory (not a symbolic link) owned by _uid: another
// user's directory or a link would let someone else read or redirect what is trashed.
Status _find_ext_volume_trash(const std::string& volume_root, std::string& trash_dir);

// Where a trash directory sits, and so how strictly it is checked.
enum class TrashKind {
  // The home trash: existing directories are used as they are (links followed), and a rename
  // that crosses devices is completed by copying the entry and removing the source.
  home,
  // A volume trash: the trash directory and its "files" and "info" must be real directories
  // owned by _uid, and a cross-device rename fails with EXDEV so that the caller can take the
  // home trash instead (a volume trash only keeps entries of its own volume).
  volume,
};

// Moves the entry into dest_trash/files under a free name, recording it in
// dest_trash/info/NAME.trashinfo (reserved with O_EXCL first, so that two deletions never
// share a name; an existing entry in files is never replaced). topdir is the directory that
// relative Path values count from. A move across devices copies the entry under a hidden
// staging name (dest_trash/.incomplete/PID.N/NAME) while its info file holds only its first
// line, which no trash client lists; only the complete copy is renamed into files and gets
// its Path, and only then is the source removed. Staging left by a process that died is
// cleaned the first time a process uses that trash.
Status _trash_move(const Entry& entry, const std::string& dest_trash, const std::string& topdir,
                   TrashKind kind) noexcept;

// The first line of every trash-info file; alone, it marks a name reserved by a move across
// devices that is not complete yet.
inline constexpr std::string_view TRASHINFO_HEADER = "[Trash Info]\n";

// The freedesktop halves of _platform_init and _platform_trash.
Status _freedesktop_init() noexcept;
Status _freedesktop_trash(const Entry& entry) noexcept;

}  // namespace guard
