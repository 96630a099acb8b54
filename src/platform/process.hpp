#pragma once
// Starting programs without a console, finding them on PATH, and ending whole process trees.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quarvo::platform {

// Called once at the very start of the program, before any other thread exists: the program
// becomes the reaper of every orphan below it (so that a process tree stays visible under it),
// SIGPIPE is ignored, and SIGCHLD, SIGTERM, SIGINT and SIGHUP are blocked in every thread and
// taken by one signal thread of ours:
// - SIGCHLD wakes the reaper, which collects the exit of every child of ours that nobody else
//   waits for (programs started detached, and the orphans of killed trees). It reads no process
//   table: exited children are found with waitid, and reaped only when unclaimed (see below).
// - SIGTERM, SIGINT and SIGHUP (a logout, Ctrl+C, a closed terminal) are quit signals (see
//   set_quit_signal_handler).
// Children inherit neither the blocked signals nor the ignored SIGPIPE: whoever starts a program
// gives it an empty signal mask and default dispositions (posix_spawnattr_setsigmask and
// setsigdefault), as spawn_detached does.
void init_process_management();

// The first quit signal calls `on_quit` on the signal thread (which should hand the quit over to
// the UI thread and return); any quit signal after it ends the process at once with exit code
// 128 + the signal's number. A quit signal before a handler is set ends the process at once too.
void set_quit_signal_handler(std::function<void()> on_quit);

// Children whose exit someone else collects.
//
// Whoever waits for a child itself (a watcher on its pidfd, say, that collects the exit with
// waitid(P_PIDFD)) must keep the reaper from collecting it first, and from doing so between the
// child's start and the claim. So the child is started inside start_claimed_child: `start` runs
// with the reaper held off and returns the new child's pid, which is then claimed before the
// reaper can look at it (a failed start claims nothing). The claimant collects the exit itself (a
// waiting thread, a pseudo console's session, a pidfd watched through Asio) and then calls
// release_child, which also wakes the reaper for any exits it had to leave waiting meanwhile. A
// claimed child is never reaped by anyone but its claimant; claims are only for our own direct
// children.
//
//   auto pid = platform::start_claimed_child([&]() -> Result<int> { /* posix_spawn ... */ });
//   ... waitid(P_PIDFD, pidfd, &info, WEXITED) ...
//   platform::release_child(*pid);
//
// `start` must be quick and must not call back into this interface; it may call spawn_detached
// (which takes no lock).
Result<int> start_claimed_child(const std::function<Result<int>()>& start);
void release_child(int pid);
bool child_claimed(int pid);

struct Command {
  std::filesystem::path program;                 // a path, as found by find_program
  std::vector<std::string> args;                 // the arguments after the program name
  std::filesystem::path cwd;                     // empty: the current folder
  std::optional<std::vector<std::string>> env;   // the whole environment ("NAME=value"); none: ours
};

// Starts a program with no console: standard input, output and error on the null device, a
// session and process group of its own, and none of our file descriptors. Nobody waits for it;
// its exit is collected by the reaper. Returns the process id; the error names the program,
// "Couldn't start <program>: <the operating system's text>".
Result<int> spawn_detached(const Command& command);

// Starts a program as spawn_detached does and waits for it to end. Returns its exit code (128 plus
// the signal's number when a signal ended it); the error names the program, as spawn_detached's
// does. Blocking.
Result<int> run_and_wait(const Command& command);

// Whether a program that a search by name found may be run, or a file or folder it reads may be
// trusted: nobody but this user and the system can have put it there or can change it. Here the
// path must be absolute, and every folder and link on the way to it, links followed, belongs to
// this user or to root (to root alone when this process runs as root); no folder on the way is
// writable by its group or by others unless it has the sticky bit (which keeps others from
// replacing what isn't theirs, as in /tmp); and the file or folder itself belongs to the same and
// is writable by neither. A program must also be a regular file that may be executed. Blocking.
bool trusted_program(const std::filesystem::path& file);
bool trusted_path(const std::filesystem::path& path);

// The executable `name` in the folders of a PATH text (split_path_list; an empty text has no
// folders). Only what trusted_program allows is found: an empty or relative entry (the current
// folder, wherever that is) is passed over, as is a folder or program of another user or one
// that others can write.
// A name that ends in ".exe" is looked up without it here. A name with a separator is taken as a
// path. None when nothing executable is found.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_text);

// The PATH of this process (empty when unset) and its whole environment as "NAME=value" texts.
std::string path_variable();
std::vector<std::string> environment_block();
// A copy of `block` in which `name` has `value` (added or replaced), or is removed for none.
std::vector<std::string> with_variable(std::vector<std::string> block, std::string_view name,
                                       std::optional<std::string_view> value);

// What a program printed, from run_captured.
struct CapturedOutput {
  bool finished = false;           // false: the time limit ran out and the program was killed
  std::optional<int> exit_code;    // none when it ended by a signal (or was killed at the limit)
  std::string out;
  std::string err;
  bool truncated = false;          // a stream passed the bound; what came after it was dropped
};

// No bound on what run_captured keeps of a stream.
inline constexpr size_t kUnboundedOutput = static_cast<size_t>(-1);

// Runs a program with no console: standard input on the null device, standard output and error
// captured, a process group of its own. Waits until it has ended and both streams are closed, at
// most `limit`; past that the process, every process below it and its group are killed. Of each
// stream the first `max_output` bytes are kept; the rest is read and dropped, so that a program
// that prints without end neither blocks nor fills the memory. Blocking. The error is the
// program and the operating system's text when the program can't be started, as
// spawn_detached's does.
Result<CapturedOutput> run_captured(const Command& command, std::chrono::milliseconds limit,
                                    size_t max_output = kUnboundedOutput);
// The same, ended early as at the limit (killed, not finished) once `stop` is stopped; a token
// stopped already starts nothing and answers not finished.
Result<CapturedOutput> run_captured(const Command& command, std::chrono::milliseconds limit, size_t max_output,
                                    std::stop_token stop);

// Ends a process and every process below it, without waiting for their exits. Only a live
// process of ours (a descendant of this program) is touched; anything else is left alone.
void kill_process_tree(uint32_t pid);
// The same, only while `pid` still names the process that started at `start_mark` (the process
// table's mark): a process that has ended and whose id went to another one is never touched.
void kill_process_tree(uint32_t pid, uint64_t start_mark);

// Runs `fn` on a new thread with a stack of `bytes` and waits until it returns.
Status run_on_thread_with_stack(size_t bytes, const std::function<void()>& fn);

// What tells this boot of the system from every other one (here the kernel's random boot id);
// none when it can't be read. A process id and start mark name a process only within one boot.
std::optional<std::string> boot_id();

// When this boot of the system began (here the kernel's btime); none when it can't be read.
std::optional<std::chrono::system_clock::time_point> boot_time();

// True while a process with this id exists and has not exited (a zombie counts as exited).
bool process_alive(uint32_t pid);

// The start mark of the live process with this id (the process table's: with the id it names
// this very process), or none when no live process has it (a zombie counts as exited).
std::optional<uint64_t> process_start_mark(uint32_t pid);

}  // namespace quarvo::platform
