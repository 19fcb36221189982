// Trash routing of the deletion guard: the one road by which every intercepted deletion that
// is not exempt is carried out. The entry is never deleted; it goes, in this order, past the
// refusal in a Windows sandbox, the outside bulk-delete guard (which may stop the process),
// the outside trash program, the platform trash back-end (trash.h) when the program did not
// take it, and ends as one line in the trash report.
//
// Paths are byte strings. Everything here runs on the deleting thread and takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/common.h"
#include "guard/fixed.h"
#include "guard/paths.h"

namespace guard {

// Availability of the trash program: undecided at activation; only unavailable changes the
// routing (the program is not started again). Shared by all threads, last write wins.
enum class TrashBin { undecided, available, unavailable };
extern constinit std::atomic<TrashBin> _trash_bin_available;

// Longest waits for the two outside programs before they are killed. These are the defaults
// that the outside programs are built for; only tests set shorter ones.
inline constexpr std::chrono::milliseconds BULK_GUARD_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds TRASH_BIN_TIMEOUT{5000};
extern constinit std::chrono::milliseconds _bulk_guard_timeout;
extern constinit std::chrono::milliseconds _trash_bin_timeout;

// ---- The routing ---------------------------------------------------------------------------

// Moves the existing located entry to the trash and records it under its physical path.
// nullopt once it is in the trash; otherwise the failure, with the entry left where it was
// (unless an outside program had moved part of it before failing). Ends the process when the
// bulk-delete guard vetoes.
Status _try_trash(const Entry& entry) noexcept;
// The same for an absolute path, located first.
Status _try_trash(const std::string& abs_path) noexcept;

// Returns when the bulk-delete guard is off or allows the deletion; otherwise stops the
// process through _exit_bulk_guard_control.
void _check_bulk_delete_guard(const std::string& abs_path) noexcept;

// Writes message and a line feed (unless it ends with one) to standard error, flushes every
// C stream (so that what the program printed is not lost), and ends the process with status
// 1 without running exit handlers, static destructors or anything else that could delete.
[[noreturn]] void _exit_bulk_guard_control(std::string_view message) noexcept;

// Full path of the trash program: BRISKEL_TRASH_DIR when set and non-empty, else
// _SHIM_DIR + "/../briskel-trash", joined with _trash_bin_name of the host. Nothing is checked.
std::string _get_trash_bin();

// Runs the trash program on abs_path. taken is true when the program moved the entry, false
// when the routing is to go on with the platform trash; an error ends the deletion.
Status _try_trash_via_binary(const std::string& abs_path, bool& taken) noexcept;

// Appends the report line for abs_path to _report_path in one write. Never fails and never
// waits: an unwritable report, a FIFO that nobody reads, or a path that is not valid UTF-8
// simply gives no line.
void _record_trash(const std::string& abs_path) noexcept;

// ---- Pure pieces ---------------------------------------------------------------------------

// system + "-" + architecture + extension: the architecture lower-cased, with arm64 and
// aarch64 giving "arm64", x86_64 and amd64 giving "x64"; ".exe" on win32. linux-x64,
// win32-arm64.exe, linux-riscv64.
std::string _trash_bin_name(std::string_view system, std::string_view machine);

// s as a JSON string with its quotes: \" and \\, \b \t \n \f \r, \u00xx (lower-case hex) for
// the other control characters below U+0020; everything else, non-ASCII included, unchanged.
std::string _json_string(std::string_view s);

// The report line with its line feed:
// {"operation":"trash","runtime":"python","path":...,"timestamp":ms}. nullopt when abs_path
// is not valid UTF-8, since it cannot be written as JSON text.
std::optional<std::string> _report_line(std::string_view abs_path, long long epoch_ms);

// "[safe-delete][SAFE_DELETE_FAIL_CLOSED] {"target": ..., "reason": ...}" without a line
// feed; nullopt when abs_path is not valid UTF-8.
std::optional<std::string> _sandbox_message(std::string_view abs_path);

// A library list of LD_PRELOAD or DYLD_INSERT_LIBRARIES (entries separated by colons or
// spaces) without the entries that name the hook file hook_path: the same path, the same
// file, or its bare file name. Empty when nothing is left.
std::string _strip_hook_entries(std::string_view list, std::string_view hook_path);

// The environment for the guard's own children: the process's environment with the hook
// taken out of the preload lists, and, for the bulk-guard runtime, NODE_OPTIONS set empty.
std::vector<std::string> _child_environment(bool for_bulk_guard);

}  // namespace guard
