#pragma once
// One program per data root: an exclusive lock on the data root, held until the process ends,
// and a channel in it through which a second start asks the running program to show its window.
// The lock belongs to the folder itself, not to a file in it, so that a file removed or replaced
// while the program runs (by hand, by a clean-up tool) can't let a second program in: here it is
// flock(2) on the folder, and "quarvo.lock" in it holds the holder's process id for people to
// read (a second start asks the system who holds the lock, since anyone may replace the file);
// the channel is a local socket "quarvo.sock". On Windows, the folder opened without
// FILE_SHARE_DELETE with a lock file inside it that the handle keeps from being deleted, and a
// named pipe named after the data root.
//
// Here a folder can be renamed while it is held open: the program then notices, before every
// write into the data root, that the path no longer names the folder it locked, and writes
// nothing (check_locked_data_root); a write under way as it moves reaches the locked folder
// itself, through its descriptor (files.hpp). On Windows the open folder can't be moved.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace quarvo::platform {

inline constexpr std::string_view kInstanceLockFile = "quarvo.lock";

// The program that holds a data root's lock.
struct LockHolder {
  std::optional<uint32_t> pid;  // the holder as the system names it; none when it doesn't tell
};

// Takes the data root's lock for the rest of the process's life (it is let go only when the
// process ends, however it ends; no child inherits it), then writes this process's id into
// "quarvo.lock" afresh (a new file renamed into place, so a folder that takes no new file is
// found out here). None when this process holds it now; the holder when another process does.
// The error is the system's text of the step that failed (the folder can't be opened or locked,
// or the file can't be written: a data root the program can't write), which the caller puts in
// a sentence that names the folder; a lock taken before a failed write is let go again.
Result<std::optional<LockHolder>> lock_data_root(const std::filesystem::path& root);

// Fails, with a sentence that says where the data went, when `path` lies in the data root this
// process locked (by the path it was locked at) and that path no longer names the folder it
// locked: the folder was moved (with a copy, or nothing, left in its place) or deleted while the
// program ran. Every write and every read of a file that may be missing (files.hpp) asks it
// first, so the program writes nothing at the old path and never takes an empty place there for
// its data. Passes for any other path, and while no data root is locked.
Status check_locked_data_root(const std::filesystem::path& path);

// For create_dirs: when `dir` lies in the locked data root, its missing folders made below the
// locked folder itself (its descriptor), never by the path, so that a data root moved away after
// the check is not made again at its old path; fails as check_locked_data_root does first. None
// when `dir` lies elsewhere (or nothing is locked): the caller makes it by its path.
std::optional<Status> create_dirs_in_locked_root(const std::filesystem::path& dir);

// The holder's side: from now on every request that reaches the data root's channel calls
// `on_show`, on a thread of the channel's own. Requests of other users are refused unread.
Status serve_show_requests(const std::filesystem::path& root, std::function<void()> on_show);

// A second start's side: asks the data root's holder to show its window, and waits (up to
// `limit`, also for a holder that hasn't opened its channel yet) until it has said it will.
Status ask_holder_to_show(const std::filesystem::path& root, std::chrono::milliseconds limit);

namespace testing {

// Lets go of the data root this process locked, so that a test's folder removed afterwards isn't
// taken for a data root deleted under a running program.
void let_go_of_data_root();

}  // namespace testing

}  // namespace quarvo::platform
