#pragma once
// One program per data root: an exclusive lock on a file in the data root, held until the process
// ends, and a channel beside it through which a second start asks the running program to show
// its window. Here the lock is flock(2) on "quarvo.lock" (which also holds the holder's process
// id) and the channel a local socket "quarvo.sock" beside it; on Windows, LockFileEx on the same
// file and a named pipe named after the data root.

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
// process ends, however it ends; no child inherits it). None when this process holds it now; the
// holder when another process does. The error names the lock file: "<file>: <os text>".
Result<std::optional<LockHolder>> lock_data_root(const std::filesystem::path& root);

// The holder's side: from now on every request that reaches the data root's channel calls
// `on_show`, on a thread of the channel's own. Requests of other users are refused unread.
Status serve_show_requests(const std::filesystem::path& root, std::function<void()> on_show);

// A second start's side: asks the data root's holder to show its window, and waits (up to
// `limit`, also for a holder that hasn't opened its channel yet) until it has said it will.
Status ask_holder_to_show(const std::filesystem::path& root, std::chrono::milliseconds limit);

}  // namespace quarvo::platform
