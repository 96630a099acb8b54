#pragma once
// Child processes that the program supervises: started with their output piped back to us,
// watched for their exit without a thread of their own, and ended with everything they started.
//
// A child gets exactly what its ChildSpec says: the program and its arguments as given (no
// search path, no shell), the working folder, and the environment block whole (nothing of ours is
// inherited beyond it but the mark of its tree, below). Standard input reads the null device (or
// the given bytes); standard output and standard error each go to a pipe of their own; none of our
// other descriptors stays open in it. It leads a session and process group of its own, so a
// signal can reach everything it starts, also what outlives the process that started it.
//
// Everything a child starts stays in its tree (the Windows job object's promise), also a
// descendant that leaves its session and whose parent ends (a daemon's double fork, `setsid`):
// here the child itself is a child subreaper (set between its fork and its execve, kept across
// the execve), so while it runs such an orphan becomes its child, a descendant of the tree's
// root, whatever its environment. Once the child has ended, its orphans come to the program (a
// subreaper too), and the tree's mark tells whose they are: one variable of the child's
// environment, QUARVO_PROCESS_TREE=<mark>, which its descendants inherit; on Windows the job
// object's name. A daemon that also clears its environment (`setsid env -i ...`) loses the mark;
// once the program's own environment is marked (mark_own_environment), everything else it starts
// carries a mark too, so an orphan of ours without any mark that started since the root of a
// tree whose root has ended, and is in no other live tree's session, is taken for that tree's and
// ended with it (as the tree's end collects it); while a root runs, no orphan of ours is its.
//
// Until its exit has been collected the child's pid is ours alone: the child is claimed from the
// reaper (platform/process.hpp), so neither its pid nor its process group can name another
// process. Signals go through the child's ChildTree, which refuses to signal once the exit has
// been collected; so a stop that comes late never hits a pid that has been handed out again.
//
// Threads: a ChildTree may be used from any thread. A ChildProcess and its OutputPipes belong to
// one task at a time; their waits run on the awaiting coroutine's executor.

#include <utility>  // before Asio (g++ 12)

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quarvo::platform {

struct ChildSpec {
  std::filesystem::path program;  // the file to run, a full path
  std::vector<std::string> args;  // after the program name
  std::filesystem::path cwd;      // empty: our own working folder
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  // When set, standard input reads these bytes and then ends, instead of the null device (for
  // secrets that must not appear among the arguments). At most 65,536 bytes: they are written
  // into the pipe before the child starts.
  std::optional<std::string> stdin_data;
  // When set, standard output and standard error both go to this file instead of the pipes
  // (which then read as closed): created when missing, emptied first unless `append_output`.
  // The file is opened by spawn_child and only the child keeps it open.
  std::optional<std::filesystem::path> output_file;
  bool append_output = false;
};

// Runs a command line through this platform's shell: here `/bin/sh -c 'exec <line>'`, so the
// shell gives way to the program and the program is the child itself.
void run_through_shell(ChildSpec& spec, std::string_view line);

// How a child ended: its exit status, or the signal that killed it.
struct ChildExit {
  int code = 0;
  std::optional<int> signal;
  bool operator==(const ChildExit&) const = default;
};

enum class TreeSignal {
  Interrupt,  // SIGINT: the fast clean shutdown of servers such as PostgreSQL
  Terminate,  // SIGTERM: the clean shutdown of most servers
  Kill,       // SIGKILL: at once, no clean-up
};

// The signal number of a TreeSignal.
int signal_number(TreeSignal signal);

// Everything a child started: the processes of its session (its process group first) and their
// descendants, the child itself included.
class ChildTree {
 public:
  ChildTree(uint32_t pid, std::string mark);
  ~ChildTree();
  ChildTree(const ChildTree&) = delete;
  ChildTree& operator=(const ChildTree&) = delete;
  uint32_t pid() const { return pid_; }
  // Names the tree for good, also to a later run of the program once this one has ended (the
  // crash record keeps it with the pid): unique within one boot of the system.
  const std::string& mark() const { return mark_; }

  // Sends the signal to the whole tree. A clean signal goes once to each process; a kill repeats
  // until nothing of the tree is left alive (at most a few rounds), so that a process forked
  // meanwhile is caught too. Does nothing once the exit has been collected. Reads /proc: callers on
  // an event loop run it on the blocking pool.
  void signal(TreeSignal signal);

  // Ends whatever the child left running once it has exited, collects its exit with `collect`,
  // and from then on refuses to signal. For ChildProcess::wait.
  void finish(const std::function<void()>& collect);
  bool collected() const;
  // True while a process that finish() ended is still alive (the kill takes a moment).
  bool left_running() const;

 private:
  void signal_locked(TreeSignal signal);

  const uint32_t pid_;
  const std::string mark_;
  mutable std::mutex lock_;
  bool collected_ = false;
  // The root's start mark, read at the first signal: what started before it isn't of this tree.
  std::optional<unsigned long long> root_start_;
  // What finish() ended (pid and start time), until it is gone.
  bool collecting_ = false;
  std::vector<std::pair<int, unsigned long long>> ended_at_exit_;
  // Descendants seen outside the child's session (pid and start time): once their parent is gone
  // they can't be found from the child any more, but are still part of its tree.
  std::vector<std::pair<int, unsigned long long>> strays_;
};

// The read end of one of a child's output pipes.
class OutputPipe {
 public:
  OutputPipe();
  explicit OutputPipe(int fd);
  OutputPipe(OutputPipe&&) noexcept;
  OutputPipe& operator=(OutputPipe&&) noexcept;
  ~OutputPipe();

  // Reads up to `size` bytes into `data` without holding a thread: the count, 0 at the end of the
  // stream, or the error's text.
  asio::awaitable<Result<size_t>> read_some(char* data, size_t size);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  // A child whose exit was never awaited is killed with its tree, and the reaper collects it.
  ~ChildProcess();

  uint32_t pid() const { return tree_->pid(); }
  const std::shared_ptr<ChildTree>& tree() const { return tree_; }

  // The pipes, each taken once.
  OutputPipe take_stdout();
  OutputPipe take_stderr();

  // Waits without holding a thread until the child has ended, kills what it left running in its
  // tree, collects its exit, and ends once what it left is gone too (a few seconds at most). Once
  // only; the error is the system's text.
  asio::awaitable<Result<ChildExit>> wait();
  // The same, blocking the calling thread (a thread that does nothing but watch this child).
  // Signals through tree() stay possible while it waits.
  Result<ChildExit> wait_blocking();

 private:
  friend Result<ChildProcess> spawn_child(const ChildSpec& spec);
  ChildProcess(std::shared_ptr<ChildTree> tree, int pidfd, int out_fd, int err_fd);

  std::shared_ptr<ChildTree> tree_;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// Starts the child. The error names the program: "<program>: <reason>"; an output file that
// can't be opened is named instead: "Cannot open <file>: <reason>".
Result<ChildProcess> spawn_child(const ChildSpec& spec);

// Gives the program's own environment a mark of its own (QUARVO_PROCESS_TREE=<mark>), which every
// process it starts outside a tree inherits or is given: what it hands over to the user (a
// browser, an editor, a terminal window it opens), the web view's processes, the tools it runs and
// waits for. From then on a process that comes to the program without any mark has cleared its
// environment, and is ended with the tree it left (ChildTree above) and at the end of the program
// (end_left_children). Once, at the very start of the program, before it starts any thread: it
// changes the environment.
void mark_own_environment();

// Ends, with their descendants, the processes that are children of the program (its own or
// adopted) and that carry anything but the program's own mark: what is left of its trees once
// they have been stopped (a daemon that cleared its environment, a process a stop didn't reach),
// whatever its environment. What carries the program's own mark (handed over to the user, the
// web view's) is left alone, and so is everything while the program's environment isn't marked.
// For the end of the program. Answers how many processes it ended. Reads /proc; blocking.
size_t end_left_children();

// A child of an earlier run of the program, which ended without stopping it: the process `pid`
// that started at `start_mark` (the process table's mark), the processes of the session it
// leads, every process that carries the tree's `mark` (none for an empty one), and their
// descendants. It is no child of ours, so it is found again by its id, mark and start mark: while
// `pid` names another process, nothing of its session can be left (an id isn't handed out again
// while a session or group of that id lives). Each process is held by a handle and compared with
// its start mark before it is signalled, so a reused id is never hit. Both read the process
// table: callers on an event loop run them on the blocking pool. Only for trees of this boot of
// the system (boot_id).
//
// The live processes of that tree (0 once it has ended).
size_t left_over_tree_size(uint32_t pid, uint64_t start_mark, std::string_view mark);
// Sends the signal to each of them; a kill repeats for processes forked meanwhile.
void signal_left_over_tree(uint32_t pid, uint64_t start_mark, std::string_view mark, TreeSignal signal);

}  // namespace quarvo::platform
