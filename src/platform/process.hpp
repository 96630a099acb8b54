#pragma once
// Starting programs without a console, finding them on PATH, and ending whole process trees.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quarvo::platform {

// Called once at the very start of the program, before any other thread exists: the program
// becomes the reaper of every orphan below it (so that a process tree stays visible under it),
// SIGCHLD is blocked in every thread and a reaper thread collects the exits that nobody waits for,
// and SIGPIPE is ignored.
void init_process_management();

struct Command {
  std::filesystem::path program;                 // a path, as found by find_program
  std::vector<std::string> args;                 // the arguments after the program name
  std::filesystem::path cwd;                     // empty: the current folder
  std::optional<std::vector<std::string>> env;   // the whole environment ("NAME=value"); none: ours
};

// Children whose exit the caller collects itself (a waiting thread, a pseudo console's session).
// `start` runs with the reaper held off and answers the new child's process id; the reaper then
// leaves that child alone until `release_child` is called with its id, after the caller has
// waited for it. A failed start claims nothing. `start` must not call back into this interface.
Result<int> start_claimed_child(const std::function<Result<int>()>& start);
void release_child(int pid);

// Starts a program with no console: standard input, output and error on the null device, a
// session and process group of its own, and none of our file descriptors. Nobody waits for it;
// its exit is collected by the reaper. Returns the process id; the error names the program,
// "Couldn't start <program>: <the operating system's text>".
Result<int> spawn_detached(const Command& command);

// Starts a program as spawn_detached does and waits for it to end. Returns its exit code (128 plus
// the signal's number when a signal ended it); the error names the program, as spawn_detached's
// does. Blocking.
Result<int> run_and_wait(const Command& command);

// The executable `name` in the folders of a PATH text (split_path_list; an empty entry is the
// current folder, an empty text has no folders).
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
  bool finished = false;  // false: the time limit ran out and the program was killed
  std::string out;
  std::string err;
};

// Runs a program with no console: standard input on the null device, standard output and error
// captured, a process group of its own. Waits until it has ended and both streams are closed, at
// most `limit`; past that the process and its group are killed. Blocking. The error names the
// program when it can't be started, as spawn_detached's does.
Result<CapturedOutput> run_captured(const Command& command, std::chrono::milliseconds limit);

// Ends a process and every process below it, without waiting for their exits. Only a live
// process of ours (a descendant of this program) is touched; anything else is left alone.
void kill_process_tree(uint32_t pid);

// Runs `fn` on a new thread with a stack of `bytes` and waits until it returns.
Status run_on_thread_with_stack(size_t bytes, const std::function<void()>& fn);

// True while a process with this id exists and has not exited (a zombie counts as exited).
bool process_alive(uint32_t pid);

}  // namespace quarvo::platform
