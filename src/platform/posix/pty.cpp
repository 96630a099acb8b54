// Pseudo consoles over the POSIX pseudo-terminal pairs: openpty, then fork and execve.
//
// The program has threads, so everything the child needs (argument and environment arrays, the
// working folder's text, the descriptor limit) is built before the fork, and the child calls only
// async-signal-safe functions until its execve. A pipe with close-on-exec tells the parent whether
// the execve happened or which step failed.
#include "platform/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/posix/exec_child.hpp"
#include "platform/posix/trees.hpp"
#include "util/os_error.hpp"

extern char** environ;

namespace quarvo::platform {
namespace {

// One owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Result<Fd> dup_cloexec(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(util::last_os_error_text());
  return Fd(copy);
}

// Signalled once when the master is released; every reader taken from it watches it.
struct Released {
  Fd event;
};

class PosixReader : public PtyReader {
 public:
  PosixReader(Fd fd, std::shared_ptr<Released> released) : fd_(std::move(fd)), released_(std::move(released)) {}

  Result<size_t> read(std::span<char> buffer) override {
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {released_->event.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(util::last_os_error_text());
      }
      if (fds[1].revents != 0) return size_t{0};
      if (fds[0].revents == 0) continue;
      const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR || errno == EAGAIN) continue;
      // The last program let go of the console: that is the end of the output, not a failure.
      if (errno == EIO) return size_t{0};
      return fail(util::last_os_error_text());
    }
  }

 private:
  Fd fd_;
  std::shared_ptr<Released> released_;
};

class PosixWriter : public PtyWriter {
 public:
  explicit PosixWriter(Fd fd) : fd_(std::move(fd)) {}

  Status write_all(std::span<const char> bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(util::last_os_error_text());
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }
  // Nothing is buffered on our side: every write went to the console already.
  Status flush() override { return {}; }

 private:
  Fd fd_;
};

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The console's program and its tree: whatever it started (in the console's session, in groups
// of their own, a job that left the session and cleared its environment) ends with it.
class PosixChild : public PtyChild {
 public:
  PosixChild(int pid, std::string mark) : pid_(pid), tree_(static_cast<uint32_t>(pid), std::move(mark)) {}
  ~PosixChild() override {
    // Nobody will wait any more: the program's exit goes to the reaper.
    if (!reaped_) release_child(pid_);
  }

  int pid() const override { return pid_; }
  const std::string& mark() const override { return tree_.mark(); }

  Status kill() override {
    // Until the exit is collected the ids of the program (and of its session) name it and nothing
    // else; the tree refuses once it is.
    tree_.signal(TreeSignal::Kill);
    return {};
  }

  Result<int> wait() override {
    {
      std::lock_guard lock(lock_);
      if (reaped_) return code_;
    }
    // Wait for the exit without collecting it, so that a kill meanwhile can't hit a reused id.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return fail(util::last_os_error_text());
    }
    std::lock_guard lock(lock_);
    if (reaped_) return code_;
    int status = 0;
    pid_t got = 0;
    // What it left running ends before its exit is collected (the tree also hands it back to the
    // reaper's care).
    tree_.finish([&] {
      do {
        got = ::waitpid(pid_, &status, 0);
      } while (got < 0 && errno == EINTR);
    });
    if (got < 0) return fail(util::last_os_error_text());
    reaped_ = true;
    code_ = exit_code(status);
    return code_;
  }

 private:
  const int pid_;
  ChildTree tree_;
  std::mutex lock_;
  bool reaped_ = false;
  int code_ = -1;
};

// What the child does between fork and execve; async-signal-safe calls only. Reports the failing
// step's errno on `report` and ends.
[[noreturn]] void run_child(int slave, int report, const char* program, char* const* argv,
                            char* const* envp, const char* cwd) {
  const auto die = [&report]() { posix::report_and_exit(report); };
  posix::reset_signals();
  if (::setsid() < 0) die();
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) die();
  // What it starts that loses its parent (a job that leaves the session) comes to the shell, not
  // to us, and stays in its tree.
  if (!posix::become_subreaper()) die();
  // Keep the report pipe and the slave above 0..2 while those are replaced.
  const int high_report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  if (high_report < 0) die();
  report = high_report;
  const int high_slave = ::fcntl(slave, F_DUPFD, 3);
  if (high_slave < 0) die();
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(high_slave, target) < 0) die();
  }
  if (report != 3) {
    if (::dup3(report, 3, O_CLOEXEC) < 0) die();
    report = 3;
  }
  // Every other descriptor of ours is closed.
  posix::close_from(4);
  if (cwd[0] != '\0' && ::chdir(cwd) != 0) die();
  ::execve(program, argv, envp);
  posix::report_and_exit(report);
}

class PosixSlave : public PtySlave {
 public:
  explicit PosixSlave(Fd fd) : fd_(std::move(fd)) {}

  Result<std::unique_ptr<PtyChild>> spawn(const Command& command) override {
    if (fd_.get() < 0) return fail("The console already has its program.");
    // Released whatever happens: the output ends when the programs let go of the console.
    Fd slave = std::move(fd_);

    const std::string program = command.program.string();
    const std::string cwd = command.cwd.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The environment, with the mark of the session's own tree.
    const std::string mark = posix::new_tree_mark();
    std::vector<std::string> env;
    if (command.env) {
      env = *command.env;
    } else {
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
    }
    env = posix::with_tree_mark(std::move(env), mark);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(util::last_os_error_text());
    Fd report_read(pipe_fds[0]);
    Fd report_write(pipe_fds[1]);

    // No signal handler of ours may run in the child before it has reset them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    auto started = start_claimed_child([&]() -> Result<int> {
      const pid_t pid = ::fork();
      if (pid == 0) {
        run_child(slave.get(), report_write.get(), program.c_str(), argv.data(), envp.data(), cwd.c_str());
      }
      if (pid < 0) return fail(util::last_os_error_text());
      return static_cast<int>(pid);
    });
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) return fail(started.error());
    const int pid = *started;
    report_write.reset();
    slave.reset();

    int child_errno = 0;
    size_t got = 0;
    while (got < sizeof child_errno) {
      const ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&child_errno) + got,
                               sizeof child_errno - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    auto child = std::make_unique<PosixChild>(pid, mark);
    if (got == sizeof child_errno) {
      (void)child->wait();
      return fail(util::os_error_text(child_errno));
    }
    return std::unique_ptr<PtyChild>(std::move(child));
  }

 private:
  Fd fd_;
};

class PosixMaster : public PtyMaster {
 public:
  PosixMaster(Fd fd, std::shared_ptr<Released> released) : fd_(std::move(fd)), released_(std::move(released)) {}
  ~PosixMaster() override {
    const uint64_t one = 1;
    ssize_t ignored = ::write(released_->event.get(), &one, sizeof one);
    (void)ignored;
  }

  Status resize(PtySize size) override {
    winsize ws{};
    ws.ws_col = size.cols;
    ws.ws_row = size.rows;
    if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return fail(util::last_os_error_text());
    return {};
  }

  Result<std::unique_ptr<PtyReader>> clone_reader() override {
    auto fd = dup_cloexec(fd_.get());
    if (!fd) return fail(fd.error());
    return std::unique_ptr<PtyReader>(std::make_unique<PosixReader>(std::move(*fd), released_));
  }

  Result<std::unique_ptr<PtyWriter>> take_writer() override {
    if (writer_taken_) return fail("The console's input was taken already.");
    auto fd = dup_cloexec(fd_.get());
    if (!fd) return fail(fd.error());
    writer_taken_ = true;
    return std::unique_ptr<PtyWriter>(std::make_unique<PosixWriter>(std::move(*fd)));
  }

 private:
  Fd fd_;
  std::shared_ptr<Released> released_;
  bool writer_taken_ = false;
};

}  // namespace

Result<PtyPair> open_pty(PtySize size) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  int master_fd = -1;
  int slave_fd = -1;
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &ws) != 0) {
    return fail(util::last_os_error_text());
  }
  Fd master(master_fd);
  Fd slave(slave_fd);
  // Other threads start programs too: neither side may leak into them.
  for (int fd : {master_fd, slave_fd}) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail(util::last_os_error_text());
  }
  // Line editing in the kernel counts UTF-8 characters, not bytes (an erase takes a whole euro sign).
  termios tio{};
  if (::tcgetattr(slave_fd, &tio) == 0) {
    tio.c_iflag |= IUTF8;
    (void)::tcsetattr(slave_fd, TCSANOW, &tio);
  }
  auto released = std::make_shared<Released>();
  released->event = Fd(::eventfd(0, EFD_CLOEXEC));
  if (released->event.get() < 0) return fail(util::last_os_error_text());
  PtyPair pair;
  pair.master = std::make_unique<PosixMaster>(std::move(master), std::move(released));
  pair.slave = std::make_unique<PosixSlave>(std::move(slave));
  return pair;
}

}  // namespace quarvo::platform
