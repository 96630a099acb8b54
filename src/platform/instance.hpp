#pragma once
// One program per data root: an exclusive lock on the data root, held until the process ends,
// and a channel in it through which a second start asks the running program to show its window.
// The lock belongs to the folder itself, not to a file in it, so that a file removed or replaced
// while the program runs (by hand, by a clean-up tool) can't let a second program in: here it is
// flock(2) on the folder, and "quarvo.lock" in it only tells a second start the holder's process
// id; the channel is a local socket "quarvo.sock". On Windows, the folder opened without
// FILE_SHARE_DELETE with a lock file inside it that the handle keeps from being deleted, and a
// named pipe named after the data root.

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
  std::optional<uint32_t> pid;  // none when it couldn't be read
};

// Takes the data root's lock for the rest of the process's life (it is let go only when the
// process ends, however it ends; no child inherits it), then writes this process's id into
// "quarvo.lock". None when this process holds it now; the holder when another process does. The
// error is the system's text of the step that failed (the folder can't be opened or locked, or
// the file can't be written: a data root the program can't write), which the caller puts in a
// sentence that names the folder; a lock taken before a failed write is let go again.
Result<std::optional<LockHolder>> lock_data_root(const std::filesystem::path& root);

// The holder's side: from now on every request that reaches the data root's channel calls
// `on_show`, on a thread of the channel's own. Requests of other users are refused unread.
Status serve_show_requests(const std::filesystem::path& root, std::function<void()> on_show);

// A second start's side: asks the data root's holder to show its window, and waits (up to
// `limit`, also for a holder that hasn't opened its channel yet) until it has said it will.
Status ask_holder_to_show(const std::filesystem::path& root, std::chrono::milliseconds limit);

}  // namespace quarvo::platform
