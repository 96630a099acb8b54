#pragma once
// What the two shared tools (the mail catcher and phpMyAdmin) have in common: each runs as one
// process for every environment, outside the service supervisor, recorded in a slot of its own
// once its ports answer and watched by a thread of its own that sees it end.
//
// A slot counts the stops it has seen. A start reads the count before it launches its process
// and records the process only while the count is unchanged; a stop that came in between (the
// one before an uninstall, say, or the one at exit) ends the process the start launched and makes
// the start fail, so that no process outlives a stop that was meant for it. A start that ends
// any other way without recording its process (a failure, its cancellation) ends it too.
//
// Both tools' processes are in the crash record (process/crash_record.hpp) while they run, so
// that what a killed run left is ended by the next one, and each start waits for that first.

#include <utility>  // before Asio (g++ 12)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::tools {

// The tools' time limits, shortened by tests. Every reader takes a copy.
struct ToolTimings {
  std::chrono::milliseconds ready_deadline{15000};   // a started tool's ports must answer within this
  std::chrono::milliseconds connect_limit{500};      // one connection attempt of the readiness wait
  std::chrono::milliseconds ready_pause{150};        // between two rounds of the readiness wait
  std::chrono::milliseconds restart_pause{500};      // after an unexpected exit, before the restart
  std::chrono::milliseconds restart_window{60000};   // restarts counted over this window
  std::chrono::milliseconds database_deadline{30000};  // a database opened in phpMyAdmin must run by then
  std::chrono::milliseconds database_pause{200};     // between two looks at its status
};
ToolTimings tool_timings();
void set_tool_timings(const ToolTimings& timings);

// An asynchronous mutex: held across waits, handed to the waiters in turn. A wait that is
// cancelled leaves the queue (or passes the lock on when it had just been handed over).
class StartLock {
 public:
  runtime::Task<void> lock();
  void unlock();

 private:
  std::mutex lock_;
  bool held_ = false;
  std::deque<std::shared_ptr<runtime::Event>> waiters_;
};

// Releases a StartLock on every way out of a start.
class StartLockHeld {
 public:
  explicit StartLockHeld(StartLock& lock) : lock_(&lock) {}
  ~StartLockHeld() { lock_->unlock(); }
  StartLockHeld(const StartLockHeld&) = delete;
  StartLockHeld& operator=(const StartLockHeld&) = delete;

 private:
  StartLock* lock_;
};

// Set once by a tool's exit watcher, when the process has ended and left the crash record;
// waited for, from any thread, by a stop that must leave nothing of it on record (the quit's).
class ToolGone {
 public:
  void set();
  // True once set, false when `limit` passed first.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
};

// A started tool process.
struct ToolProcess {
  std::string catalog_id;                    // the package it runs from (Mailpit's)
  std::shared_ptr<std::atomic<bool>> alive;  // set false by the exit watcher once it has ended
  uint32_t pid = 0;
  std::shared_ptr<platform::ChildTree> tree;  // signals refused once its exit is collected
  std::shared_ptr<ToolGone> gone;             // set once it has ended and left the crash record
  uint16_t smtp_port = 0;                    // Mailpit only
  uint16_t port = 0;                         // the web interface
  std::string authorization;                 // phpMyAdmin only: what its server asks of every request
};

// A tool's slot: the recorded process behind a plain mutex, and the count of stops.
class ToolSlot {
 public:
  // The recorded process while it is alive; a stale record is emptied on the way.
  std::optional<ToolProcess> live();
  uint64_t stops() const;
  // Records the process unless a stop came after `stops_seen`: false then, and nothing changes.
  bool record(ToolProcess process, uint64_t stops_seen);
  // Empties the slot and counts a stop; the processes to end: the one recorded and the one a
  // start has launched, if any.
  std::vector<ToolProcess> take_for_stop();
  // The same, only when the recorded process, or the one being started, runs from this package;
  // a start under way then fails. Nothing happens (and none is answered) otherwise.
  std::vector<ToolProcess> take_for_stop_if_from(std::string_view catalog_id);
  // The package a start is launching from, while it is under way (none when it ends).
  void set_starting(std::optional<std::string> catalog_id);
  // The process a start has launched and not recorded yet (none when the start ends). False when
  // a stop came after `stops_seen`: the caller ends it then.
  bool set_launching(std::optional<ToolProcess> process, uint64_t stops_seen);
  // For the exit watcher: empties the slot when it still records this process id and answers the
  // count of stops at that moment (a restart made for this exit starts with it, so that any stop
  // after the exit calls the restart off); else leaves it alone (none: the process was stopped,
  // never recorded, or replaced).
  std::optional<uint64_t> forget_exited(uint32_t pid);

 private:
  mutable std::mutex lock_;
  std::optional<ToolProcess> record_;
  std::optional<std::string> starting_;
  std::optional<ToolProcess> launching_;
  uint64_t stops_ = 0;
};

// One start of a tool, from before its launch until it records its process: the slot knows the
// package it starts from and the process it has launched, so that a stop meanwhile ends that
// process at once; and whichever way the start ends without recording it (a failure, a stop, the
// cancellation of the start task when the program quits), the process is ended.
class ToolStart {
 public:
  ToolStart(ToolSlot& slot, std::string catalog_id);
  // A start that counts as stopped by every stop after the `stops_seen`th (a restart: the count
  // at the exit it follows), not only by those after its construction.
  ToolStart(ToolSlot& slot, std::string catalog_id, uint64_t stops_seen);
  ~ToolStart();
  ToolStart(const ToolStart&) = delete;
  ToolStart& operator=(const ToolStart&) = delete;

  // A stop has come since the start began.
  bool stopped() const;
  // Hands the launched process to the slot; false (the process is ended) when a stop came first.
  bool launched(const ToolProcess& process);
  // Records the process in the slot: false when a stop came first (the process is then ended
  // with this start).
  bool record();

 private:
  ToolSlot& slot_;
  const uint64_t stops_seen_;
  std::optional<ToolProcess> process_;
  bool recorded_ = false;
};

// An optional text behind its own mutex (the last error of a tool).
class LastError {
 public:
  void set(std::optional<std::string> text);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex lock_;
  std::optional<std::string> text_;
};

// What the exit watcher hands on when the process has ended: how it ended (or why waiting
// failed) and its process id.
using ExitHandler = std::function<void(const Result<platform::ChildExit>& exit, uint32_t pid)>;

// Starts the program with standard input on the null device and both output streams in
// `log_file` (emptied first unless `append`), in a session of its own with none of our other
// descriptors, puts it into the crash record as `tool` (the record is written by the caller:
// process::save_crash_record), and hands it to a watcher thread of its own, which sets the
// alive flag to false when the process has ended, takes it out of the crash record and then
// calls `on_exit`. The error is `spawn_failed` formatted with the system's text, or the log
// file's "Cannot open <file>: <reason>".
Result<ToolProcess> launch_tool(std::string_view tool, const std::filesystem::path& program,
                                std::vector<std::string> args, const std::filesystem::path& cwd,
                                std::vector<std::string> env, const std::filesystem::path& log_file, bool append,
                                std::string_view spawn_failed, ExitHandler on_exit);

// Ends the process's tree at once (nothing once its exit has been collected).
void kill_tool(const ToolProcess& process);

// Ends the processes' trees and waits (up to 5 s) until each has ended and left the crash record,
// so that a stop right before the program ends leaves no row of them: the tools' stop.
void end_tools(const std::vector<ToolProcess>& processes);

// How the process ended, for "... stopped ({})": "exit <code>" with the code as a signed 32-bit
// number, "killed by signal <n>" when a signal ended it (the supervisor's wording), "exit ?"
// when waiting for it failed.
std::string exit_phrase(const Result<platform::ChildExit>& exit);

// "{}" formatted with the text, then trimmed of white space at both ends.
std::string trimmed(std::string text);

// The 64 hexadecimal digits of a secret a tool keeps in `file`, which holds them after `prefix`
// (and nothing else but white space at either end); none for a file that holds anything else or
// can't be read.
std::optional<std::string> read_stored_secret(const std::filesystem::path& file, std::string_view prefix);
// The same, and when there is none a new secret (the random bytes of two version-4 UUIDs, from
// the system's random source) is stored in its place, in a file for the user alone. A failed
// write: "Cannot write <file>: <why>".
Result<std::string> stored_secret(const std::filesystem::path& file, std::string_view prefix);

}  // namespace quarvo::tools
