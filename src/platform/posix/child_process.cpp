#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/posix/exec_child.hpp"
#include "platform/posix/proc_table.hpp"
#include "platform/posix/trees.hpp"
#include "platform/process.hpp"
#include "util/os_error.hpp"

namespace quarvo::platform {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Sends the signal while `pid` is still the process that started at `start`: the handle is taken
// before the comparison, so an id handed out again meanwhile fails the comparison, and a process
// that ends after it fails the signal.
void signal_if_same(int pid, unsigned long long start, int number) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  const auto now = posix::read_stat(pid);
  if (now && now->start_time == start && !posix::exited(now->state)) {
    (void)::syscall(SYS_pidfd_send_signal, fd, number, nullptr, 0);
  }
  ::close(fd);
}

// Where the processes of a tree that left its session are looked for: among our own children
// (where the subreaper puts the orphans of a live tree), or everywhere (a tree left by an
// earlier run, whose orphans went to another reaper when that run ended).
enum class MarkScope { OurChildren, Everywhere };

// The processes of a live tree that are our children without any mark: those that started since
// its root (`since`; none: no such rule) and that no other live tree holds.
struct Adoptees {
  std::optional<unsigned long long> since;
};

// The live processes of the tree rooted at `root` (-1: none): the members of its session, the
// processes that carry its mark, with `adoptees` the orphans of ours that lost every mark since
// the root started, and the descendants of any of them (which may have left the session; while
// the root runs, its orphans are among them, the root being their subreaper). Never ourselves.
std::vector<posix::ProcStat> tree_members(int root, std::string_view mark, MarkScope scope, Adoptees adoptees = {}) {
  const int self = static_cast<int>(::getpid());
  const auto procs = posix::all_processes();
  std::set<int> in_tree;
  for (const auto& p : procs) {
    if (p.session == root && p.pid != self) in_tree.insert(p.pid);
  }
  if (!mark.empty()) {
    const std::string entry = posix::tree_entry(mark);
    for (const auto& p : procs) {
      if (p.pid == self || in_tree.count(p.pid) != 0 || posix::exited(p.state)) continue;
      if (scope == MarkScope::OurChildren && p.ppid != self) continue;
      if (posix::environment_has(p.pid, entry)) in_tree.insert(p.pid);
    }
  }
  if (scope == MarkScope::OurChildren && adoptees.since) {
    for (const auto& p : posix::unmarked_adoptees(procs, *adoptees.since, root)) in_tree.insert(p.pid);
  }
  // Descendants by parent, until nothing more joins (bounded: each round adds at least one).
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : procs) {
      if (p.pid != self && in_tree.count(p.ppid) != 0 && in_tree.insert(p.pid).second) grew = true;
    }
  }
  std::vector<posix::ProcStat> out;
  for (const auto& p : procs) {
    if (in_tree.count(p.pid) != 0 && !posix::exited(p.state)) out.push_back(p);
  }
  return out;
}

}  // namespace

void run_through_shell(ChildSpec& spec, std::string_view line) {
  spec.program = "/bin/sh";
  spec.args = {"-c", "exec " + std::string(line)};
}

int signal_number(TreeSignal signal) {
  switch (signal) {
    case TreeSignal::Interrupt:
      return SIGINT;
    case TreeSignal::Terminate:
      return SIGTERM;
    case TreeSignal::Kill:
      break;
  }
  return SIGKILL;
}

// ---- ChildTree ---------------------------------------------------------------------------------

ChildTree::ChildTree(uint32_t pid, std::string mark) : pid_(pid), mark_(std::move(mark)) {
  posix::add_live_root(static_cast<int>(pid_));
}

ChildTree::~ChildTree() {
  if (!collected_) posix::remove_live_root(static_cast<int>(pid_));
}

void ChildTree::signal(TreeSignal signal) {
  std::lock_guard lock(lock_);
  if (collected_) return;
  signal_locked(signal);
}

void ChildTree::signal_locked(TreeSignal signal) {
  const int root = static_cast<int>(pid_);
  const int number = signal_number(signal);
  // The root is ours until its exit is collected (a zombie has its stat too).
  if (!root_start_) {
    if (const auto st = posix::read_stat(root)) root_start_ = st->start_time;
  }
  // The processes of the tree outside its session: those found now, and those found before that
  // are still the same processes. The root takes the orphans of its tree while it runs (it is a
  // subreaper of its own), so orphans come to us from a tree only once its root has ended: then,
  // and only then, our children without any mark that started since the root are its own.
  const auto members = [&] {
    const auto now = posix::read_stat(root);
    const bool root_ended = collecting_ || !now || now->start_time != root_start_ || posix::exited(now->state);
    auto found = tree_members(root, mark_, MarkScope::OurChildren,
                              root_ended ? Adoptees{root_start_} : Adoptees{});
    for (const auto& p : found) {
      const bool known = std::any_of(strays_.begin(), strays_.end(), [&](const auto& s) {
        return s.first == p.pid && s.second == p.start_time;
      });
      if (p.session != root && !known) strays_.emplace_back(p.pid, p.start_time);
    }
    for (const auto& [pid, start] : strays_) {
      const auto now = posix::read_stat(pid);
      const bool listed = std::any_of(found.begin(), found.end(), [&](const auto& p) { return p.pid == pid; });
      if (now && now->start_time == start && !posix::exited(now->state) && !listed) found.push_back(*now);
    }
    return found;
  };
  // The tree is read before anything is signalled: a parent that dies of the signal hands its
  // children to us, and they could no longer be found below it.
  if (signal != TreeSignal::Kill) {
    const auto found = members();
    // The group in one call (its id is ours while the root is), then each process that has left
    // it, held by a handle and compared with its start mark, so that none gets it twice and a pid
    // handed out again since the table was read is never hit.
    ::killpg(root, number);
    for (const auto& p : found) {
      if (p.pgrp != root) signal_if_same(p.pid, p.start_time, number);
    }
    return;
  }
  // The group's kill is atomic against its own forks; processes outside the group are killed one
  // by one, and a process forked meanwhile is found in the next round.
  std::set<int> killed;
  for (int round = 0; round < 8; ++round) {
    const auto found = members();
    ::killpg(root, SIGKILL);
    bool found_new = false;
    for (const auto& p : found) {
      if (p.pgrp != root) signal_if_same(p.pid, p.start_time, SIGKILL);
      if (killed.insert(p.pid).second) found_new = true;
      if (collecting_ && p.pid != root) ended_at_exit_.emplace_back(p.pid, p.start_time);
    }
    if (!found_new) break;
  }
}

void ChildTree::finish(const std::function<void()>& collect) {
  std::lock_guard lock(lock_);
  if (collected_) return;
  // The child has ended (it is a zombie until collected, so its pid and group are still ours):
  // nothing it started outlives it.
  collecting_ = true;
  signal_locked(TreeSignal::Kill);
  collecting_ = false;
  // No longer a tree of ours from here on: its id may be handed out again once collected.
  posix::remove_live_root(static_cast<int>(pid_));
  collect();
  release_child(static_cast<int>(pid_));
  collected_ = true;
}

bool ChildTree::collected() const {
  std::lock_guard lock(lock_);
  return collected_;
}

bool ChildTree::left_running() const {
  std::lock_guard lock(lock_);
  return std::any_of(ended_at_exit_.begin(), ended_at_exit_.end(), [](const auto& p) {
    const auto now = posix::read_stat(p.first);
    return now && now->start_time == p.second && !posix::exited(now->state);
  });
}

// ---- OutputPipe --------------------------------------------------------------------------------

struct OutputPipe::Impl {
  int fd = -1;
  std::unique_ptr<asio::posix::stream_descriptor> stream;
  ~Impl() {
    if (!stream) close_fd(fd);
  }
};

OutputPipe::OutputPipe() = default;
OutputPipe::OutputPipe(int fd) : impl_(std::make_unique<Impl>()) { impl_->fd = fd; }
OutputPipe::OutputPipe(OutputPipe&&) noexcept = default;
OutputPipe& OutputPipe::operator=(OutputPipe&&) noexcept = default;
OutputPipe::~OutputPipe() = default;

asio::awaitable<Result<size_t>> OutputPipe::read_some(char* data, size_t size) {
  if (!impl_ || (impl_->fd < 0 && !impl_->stream)) co_return fail("The pipe is closed.");
  if (!impl_->stream) {
    impl_->stream = std::make_unique<asio::posix::stream_descriptor>(co_await asio::this_coro::executor,
                                                                     impl_->fd);
    impl_->fd = -1;
  }
  asio::error_code ec;
  const size_t n = co_await impl_->stream->async_read_some(asio::buffer(data, size),
                                                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return fail(util::os_error_text(ec));
  co_return n;
}

// ---- ChildProcess ------------------------------------------------------------------------------

ChildProcess::ChildProcess(std::shared_ptr<ChildTree> tree, int pidfd, int out_fd, int err_fd)
    : tree_(std::move(tree)), pidfd_(pidfd), out_fd_(out_fd), err_fd_(err_fd) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : tree_(std::move(other.tree_)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

ChildProcess::~ChildProcess() {
  close_fd(pidfd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (tree_ && !tree_->collected()) {
    // Nobody will wait for it: end it, and hand its exit to the reaper.
    tree_->finish([] {});
  }
}

OutputPipe ChildProcess::take_stdout() { return OutputPipe(std::exchange(out_fd_, -1)); }
OutputPipe ChildProcess::take_stderr() { return OutputPipe(std::exchange(err_fd_, -1)); }

namespace {

using Clock = std::chrono::steady_clock;
// How long an exit waits for what the child left to be gone after its kill.
constexpr auto kLeftOversGone = std::chrono::seconds(5);
constexpr auto kLeftOversPoll = std::chrono::milliseconds(5);

ChildExit exit_of(const siginfo_t& info) {
  ChildExit out;
  if (info.si_code == CLD_EXITED) {
    out.code = info.si_status;
  } else {
    out.signal = info.si_status;
  }
  return out;
}

}  // namespace

Result<ChildExit> ChildProcess::wait_blocking() {
  if (pidfd_ < 0) return fail("The process is already being waited for.");
  const int pidfd = std::exchange(pidfd_, -1);
  // Readable once the process has ended; the collection itself then takes the tree's lock only
  // briefly, so that a stop meanwhile is never held up by this wait.
  pollfd wake{pidfd, POLLIN, 0};
  while (::poll(&wake, 1, -1) < 0) {
    if (errno != EINTR) {
      const auto why = util::last_os_error_text();
      ::close(pidfd);
      return fail(why);
    }
  }
  siginfo_t info{};
  int rc = -1;
  int error = 0;
  tree_->finish([&] {
    do {
      rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    error = rc != 0 ? errno : 0;
  });
  ::close(pidfd);
  for (auto until = Clock::now() + kLeftOversGone; tree_->left_running() && Clock::now() < until;) {
    std::this_thread::sleep_for(kLeftOversPoll);
  }
  if (rc != 0) return fail(util::os_error_text(error));
  return exit_of(info);
}

asio::awaitable<Result<ChildExit>> ChildProcess::wait() {
  if (pidfd_ < 0) co_return fail("The process is already being waited for.");
  // A pidfd turns readable when the process ends; the stream owns (and closes) it from here on.
  asio::posix::stream_descriptor exited(co_await asio::this_coro::executor, std::exchange(pidfd_, -1));
  asio::error_code ec;
  co_await exited.async_wait(asio::posix::descriptor_base::wait_read,
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(util::os_error_text(ec));

  siginfo_t info{};
  int rc = -1;
  int error = 0;
  tree_->finish([&] {
    do {
      rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(exited.native_handle()), &info,
                    WEXITED);
    } while (rc != 0 && errno == EINTR);
    error = rc != 0 ? errno : 0;
  });
  // What it left was killed above; the exit counts once that is gone too.
  if (tree_->left_running()) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (auto until = Clock::now() + kLeftOversGone; tree_->left_running() && Clock::now() < until;) {
      pause.expires_after(kLeftOversPoll);
      asio::error_code ignored;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  if (rc != 0) co_return fail(util::os_error_text(error));
  co_return exit_of(info);
}

namespace {

// What the child needs between fork and execve, built before the fork.
struct ChildStart {
  int in;      // standard input, or -1 for /dev/null
  int out;     // standard output
  int err;     // standard error
  int report;  // close-on-exec: the errno of a failed step goes here
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // "" for ours
};

// Moves a descriptor above the standard three, so that setting those can't close it.
int above_standard(int fd, bool cloexec) {
  if (fd < 0 || fd > 2) return fd;
  return ::fcntl(fd, cloexec ? F_DUPFD_CLOEXEC : F_DUPFD, 3);
}

// The child between fork and execve (exec_child.hpp): a session of its own, the given descriptors
// as 0, 1 and 2 and no other, the signals at their defaults and none blocked, and a subreaper of
// its own, so that what it starts stays in its tree.
[[noreturn]] void run_spawned_child(ChildStart c) {
  posix::reset_signals();
  int report = above_standard(c.report, true);
  if (report < 0) ::_exit(127);
  const auto die = [&report]() { posix::report_and_exit(report); };
  if (::setsid() < 0) die();
  if (!posix::become_subreaper()) die();
  int in = c.in >= 0 ? c.in : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) die();
  in = above_standard(in, false);
  const int out = above_standard(c.out, false);
  const int err = above_standard(c.err, false);
  if (in < 0 || out < 0 || err < 0) die();
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) die();
  // The report's pipe as 3, everything else above the standard three closed.
  if (report != 3) {
    if (::dup3(report, 3, O_CLOEXEC) < 0) die();
    report = 3;
  }
  posix::close_from(4);
  if (c.cwd[0] != '\0' && ::chdir(c.cwd) != 0) die();
  ::execve(c.program, c.argv, c.envp);
  posix::report_and_exit(report);
}

}  // namespace

Result<ChildProcess> spawn_child(const ChildSpec& spec) {
  const std::string program = spec.program.string();
  const auto refuse = [&](const std::string& why) { return fail(fmt::format("{}: {}", program, why)); };
  if (!spec.cwd.empty()) {
    struct stat st {};
    if (::stat(spec.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return refuse(fmt::format("the working folder {} doesn't exist", spec.cwd.string()));
    }
  }
  int in[2] = {-1, -1};
  if (spec.stdin_data) {
    if (spec.stdin_data->size() > 65'536) return refuse("the text for standard input is too long");
    if (::pipe2(in, O_CLOEXEC) != 0) return refuse(util::last_os_error_text());
    // A pipe holds 64 KiB, so the whole text goes in before the child reads any of it.
    size_t done = 0;
    while (done < spec.stdin_data->size()) {
      const ssize_t n = ::write(in[1], spec.stdin_data->data() + done, spec.stdin_data->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const auto why = util::last_os_error_text();
        close_fd(in[0]);
        close_fd(in[1]);
        return refuse(why);
      }
      done += static_cast<size_t>(n);
    }
    close_fd(in[1]);
  }
  const auto close_in = [&] { close_fd(in[0]); };
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (spec.output_file) {
    // Both streams into one file: the child's descriptors 1 and 2, ours closed after the start.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | (spec.append_output ? O_APPEND : O_TRUNC);
    const int fd = ::open(spec.output_file->c_str(), flags, 0644);
    if (fd < 0) {
      const auto why = util::last_os_error_text();
      close_in();
      return fail(fmt::format("Cannot open {}: {}", spec.output_file->string(), why));
    }
    const int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (second < 0) {
      const auto why = util::last_os_error_text();
      ::close(fd);
      close_in();
      return fail(why);
    }
    out[1] = fd;
    err[1] = second;
  } else if (::pipe2(out, O_CLOEXEC) != 0) {
    const auto why = util::last_os_error_text();
    close_in();
    return refuse(why);
  }
  if (!spec.output_file && ::pipe2(err, O_CLOEXEC) != 0) {
    const auto why = util::last_os_error_text();
    close_fd(out[0]);
    close_fd(out[1]);
    close_in();
    return refuse(why);
  }

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The environment as given, and the tree's mark (in place of one it may carry already).
  const std::string mark = posix::new_tree_mark();
  const std::vector<std::string> env = posix::with_tree_mark(spec.env, mark);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string cwd = spec.cwd.string();
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const auto why = util::last_os_error_text();
    close_fd(out[0]);
    close_fd(out[1]);
    close_fd(err[0]);
    close_fd(err[1]);
    close_in();
    return refuse(why);
  }
  const ChildStart start{in[0], out[1], err[1], report[1], program.c_str(), argv.data(), envp.data(), cwd.c_str()};

  // No signal handler of ours may run in the child before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  auto pid = start_claimed_child([&]() -> Result<int> {
    const pid_t child = ::fork();
    if (child == 0) run_spawned_child(start);
    if (child < 0) return fail(util::last_os_error_text());
    return static_cast<int>(child);
  });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close_fd(out[1]);
  close_fd(err[1]);
  close_in();
  close_fd(report[1]);
  if (pid) {
    // The child's report: nothing (the pipe closed by its execve) or the errno of the step that failed.
    int child_errno = 0;
    size_t got = 0;
    while (got < sizeof child_errno) {
      const ssize_t n = ::read(report[0], reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == sizeof child_errno) {
      int status = 0;
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      release_child(*pid);
      pid = fail(util::os_error_text(child_errno));
    }
  }
  close_fd(report[0]);
  if (!pid) {
    close_fd(out[0]);
    close_fd(err[0]);
    return refuse(pid.error());
  }

  // (glibc 2.36 declares pidfd_open without C linkage for C++: the system call itself.)
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfd < 0) {
    const auto why = util::last_os_error_text();
    auto tree = std::make_shared<ChildTree>(static_cast<uint32_t>(*pid), mark);
    tree->finish([&] {
      int status = 0;
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, &status, 0);
    });
    close_fd(out[0]);
    close_fd(err[0]);
    return refuse("can't watch the process: " + why);
  }
  return ChildProcess(std::make_shared<ChildTree>(static_cast<uint32_t>(*pid), mark), pidfd, out[0], err[0]);
}

// ---- Trees left by an earlier run --------------------------------------------------------------

namespace {

std::vector<posix::ProcStat> left_over_members(uint32_t pid, uint64_t start_mark, std::string_view mark) {
  int root = static_cast<int>(pid);
  if (root <= 1 || root == static_cast<int>(::getpid())) root = -1;
  // Another process has the id now: the old session (and group) of that id had ended before the
  // id could be handed out again, so nothing of the old session is left. With the leader gone and
  // its id still unused, what remains of its session is the old tree's.
  const auto leader = root > 0 ? posix::read_stat(root) : std::nullopt;
  if (leader && leader->start_time != start_mark) root = -1;
  if (root < 0 && mark.empty()) return {};
  return tree_members(root, mark, MarkScope::Everywhere);
}

}  // namespace

size_t left_over_tree_size(uint32_t pid, uint64_t start_mark, std::string_view mark) {
  return left_over_members(pid, start_mark, mark).size();
}

void signal_left_over_tree(uint32_t pid, uint64_t start_mark, std::string_view mark, TreeSignal signal) {
  const int number = signal_number(signal);
  std::set<std::pair<int, unsigned long long>> signalled;
  // A clean signal goes once to each process; a kill repeats while it finds processes it hasn't
  // killed yet (forked meanwhile).
  for (int round = 0; round < (signal == TreeSignal::Kill ? 8 : 1); ++round) {
    bool found_new = false;
    for (const auto& p : left_over_members(pid, start_mark, mark)) {
      signal_if_same(p.pid, p.start_time, number);
      if (signalled.emplace(p.pid, p.start_time).second) found_new = true;
    }
    if (!found_new) break;
  }
}

size_t end_left_children() {
  const auto own = posix::own_mark();
  if (!own) return 0;
  const int self = static_cast<int>(::getpid());
  std::set<std::pair<int, unsigned long long>> ended;
  // A round ends the children and their descendants; what a killed parent leaves comes to us and
  // is found in the next.
  for (int round = 0; round < 8; ++round) {
    const auto procs = posix::all_processes();
    std::set<int> doomed;
    for (const auto& p : procs) {
      if (p.ppid != self || posix::exited(p.state)) continue;
      const auto carried = posix::environment_variable(p.pid, posix::kTreeVariable);
      if (!carried.readable || carried.value == *own) continue;
      // No mark at all may be a start still under way (its exec): looked at again.
      if (carried.value || posix::carries_no_mark(p)) doomed.insert(p.pid);
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& p : procs) {
        if (p.pid != self && doomed.count(p.ppid) != 0 && doomed.insert(p.pid).second) grew = true;
      }
    }
    bool found_new = false;
    for (const auto& p : procs) {
      if (doomed.count(p.pid) == 0 || posix::exited(p.state)) continue;
      signal_if_same(p.pid, p.start_time, SIGKILL);
      if (ended.emplace(p.pid, p.start_time).second) found_new = true;
    }
    if (!found_new) break;
  }
  // Their exits are the reaper's (or their watchers').
  if (!ended.empty()) ::kill(self, SIGCHLD);
  return ended.size();
}

}  // namespace quarvo::platform
