#pragma once
// What a child of the program does between its fork and its execve (a supervised child in
// child_process.cpp, a console's program in pty.cpp): async-signal-safe calls only, since the
// program has threads.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace quarvo::platform::posix {

// Sends errno to the parent on `report` (a pipe that the execve closes) and ends the child.
[[noreturn]] inline void report_and_exit(int report) {
  const int err = errno;
  ssize_t ignored = ::write(report, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// The program's signal dispositions and mask are not the child's: every signal at its default,
// none blocked.
inline void reset_signals() {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Makes the child a subreaper of its own: whatever it starts that loses its parent (a daemon that
// leaves its session) comes to it rather than to the program, and stays a descendant of its tree.
// The setting holds across the execve.
inline bool become_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

// Closes every descriptor from `first` on.
inline void close_from(int first) {
  if (::close_range(static_cast<unsigned>(first), UINT_MAX, 0) != 0) {
    for (int fd = first; fd < 65536; ++fd) ::close(fd);
  }
}

}  // namespace quarvo::platform::posix
