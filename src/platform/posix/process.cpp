#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/executables.hpp"
#include "platform/files.hpp"
#include "platform/path_list.hpp"
#include "platform/posix/proc_table.hpp"
#include "platform/posix/trees.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace quarvo::platform {
namespace {

using posix::all_processes;
using posix::exited;
using posix::ProcStat;
using posix::read_stat;

// Children whose exit someone else collects (a watcher waiting on the process); the reaper leaves
// them alone. Spawning and reaping both hold the lock, so a child can't be reaped between its start
// and its claim. Never destroyed, like the runtime: its threads and the signal thread may still
// start, reap and release children while the process ends.
std::mutex& CHILDREN_LOCK = *new std::mutex();
std::set<int>& CLAIMED_CHILDREN = *new std::set<int>();

// Our own direct children, as the kernel lists them per thread of ours: no other process's
// entry is read.
std::vector<int> own_children() {
  std::vector<int> out;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (dirent* e = ::readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
    int pid = 0;
    while (in >> pid) out.push_back(pid);
  }
  ::closedir(tasks);
  return out;
}

// Reaps every exited child of ours that nobody else waits for: programs started detached, and the
// orphans of killed trees, which come to us as the subreaper.
void reap_children() {
  std::lock_guard lock(CHILDREN_LOCK);
  for (;;) {
    // The next exited child, left waitable (WNOWAIT) until we know whose it is.
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    const int pid = info.si_pid;
    if (CLAIMED_CHILDREN.count(pid) == 0) {
      ::waitpid(pid, nullptr, WNOHANG);
      continue;
    }
    // It is a claimant's, and waitid would keep naming it until the claimant has collected it:
    // look at each of our children instead, so that the exits behind it don't wait.
    for (int child : own_children()) {
      if (CLAIMED_CHILDREN.count(child) == 0) ::waitpid(child, nullptr, WNOHANG);
    }
    return;
  }
}

constexpr int kHandledSignals[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP};

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kHandledSignals) sigaddset(&set, sig);
  return set;
}

// Never destroyed: the signal thread may take a quit signal while the process ends.
std::mutex& QUIT_LOCK = *new std::mutex();
std::function<void()>& QUIT_HANDLER = *new std::function<void()>();
bool QUIT_SIGNALLED = false;

void on_quit_signal(int sig) {
  std::function<void()> handler;
  {
    std::lock_guard lock(QUIT_LOCK);
    const bool first = !QUIT_SIGNALLED;
    QUIT_SIGNALLED = true;
    if (first && QUIT_HANDLER) handler = QUIT_HANDLER;
  }
  // A second signal during the quit, or one before anything could quit cleanly: at once.
  if (!handler) ::_exit(128 + sig);
  handler();
}

// Threads that libraries start before main (the JavaScript engine's, say) don't block our
// signals, so the kernel may hand a signal to one of them. A handler of ours passes it on to the
// signal thread, which blocks it and takes it there. A library that installs its own handler
// later (GLib's for SIGCHLD, for the children it watches) is chained: the signal thread notices
// it, puts ours back in front and calls theirs from it.
pthread_t SIGNAL_THREAD;
std::atomic<void (*)(int, siginfo_t*, void*)> CHAINED_INFO[NSIG];
std::atomic<void (*)(int)> CHAINED_PLAIN[NSIG];

extern "C" void forward_signal(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  ::pthread_kill(SIGNAL_THREAD, sig);
  if (auto chained = CHAINED_INFO[sig].load()) {
    chained(sig, info, context);
  } else if (auto plain = CHAINED_PLAIN[sig].load()) {
    plain(sig);
  }
  errno = saved;
}

// Puts our handler in place for the signal, chaining whatever handler replaced it.
void keep_forwarding(int sig) {
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0) return;
  const bool ours = (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == forward_signal;
  if (ours) return;
  if ((current.sa_flags & SA_SIGINFO) != 0) {
    CHAINED_INFO[sig].store(current.sa_sigaction);
  } else if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
    CHAINED_PLAIN[sig].store(current.sa_handler);
  }
  struct sigaction forward {};
  forward.sa_sigaction = forward_signal;
  forward.sa_flags = SA_SIGINFO | SA_RESTART | (sig == SIGCHLD ? SA_NOCLDSTOP : 0);
  sigfillset(&forward.sa_mask);
  ::sigaction(sig, &forward, nullptr);
}

// The one thread that takes the signals blocked everywhere else.
void signal_loop() {
  ::pthread_setname_np(::pthread_self(), "quarvo-signals");
  const sigset_t set = handled_signals();
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&set, &info);
    if (sig < 0) continue;
    keep_forwarding(sig);
    if (sig == SIGCHLD) {
      reap_children();
    } else {
      on_quit_signal(sig);
    }
  }
}

std::once_flag INIT_ONCE;

}  // namespace

void init_process_management() {
  std::call_once(INIT_ONCE, [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    ::signal(SIGPIPE, SIG_IGN);
    const sigset_t set = handled_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread thread(signal_loop);
    SIGNAL_THREAD = thread.native_handle();
    thread.detach();
    for (int sig : kHandledSignals) keep_forwarding(sig);
  });
}

void set_quit_signal_handler(std::function<void()> on_quit) {
  std::lock_guard lock(QUIT_LOCK);
  QUIT_HANDLER = std::move(on_quit);
}

Result<int> start_claimed_child(const std::function<Result<int>()>& start) {
  std::lock_guard lock(CHILDREN_LOCK);
  auto started = start();
  if (started && *started > 0) CLAIMED_CHILDREN.insert(*started);
  return started;
}

void release_child(int pid) {
  {
    std::lock_guard lock(CHILDREN_LOCK);
    CLAIMED_CHILDREN.erase(pid);
  }
  // Exits left waiting behind the claimed one are collected now.
  ::kill(::getpid(), SIGCHLD);
}

bool child_claimed(int pid) {
  std::lock_guard lock(CHILDREN_LOCK);
  return CLAIMED_CHILDREN.count(pid) != 0;
}

namespace {

// posix_spawn's file actions and attributes, destroyed with their owner. Every call on them is
// checked: an action that isn't recorded would start the program with our descriptors or signals.
class SpawnSetup {
 public:
  SpawnSetup()
      : actions_rc_(::posix_spawn_file_actions_init(&actions_)), attr_rc_(::posix_spawnattr_init(&attr_)) {}
  ~SpawnSetup() {
    if (actions_rc_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
    if (attr_rc_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The error number of a failed initialisation, or 0.
  int ready() const { return actions_rc_ != 0 ? actions_rc_ : attr_rc_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  int actions_rc_;
  int attr_rc_;
};

// Records what every start needs: standard input from the null device, standard output and
// error on `out` and `err` (the null device for -1), none of our descriptors beyond them, the
// working folder, default signal handling with nothing blocked, and a session
// (POSIX_SPAWN_SETSID) or a process group (POSIX_SPAWN_SETPGROUP) of its own. The first failing
// call's error number, or 0.
int prepare_start(SpawnSetup& setup, const Command& command, int out, int err, short own) {
  if (int rc = setup.ready(); rc != 0) return rc;
  posix_spawn_file_actions_t* actions = setup.actions();
  posix_spawnattr_t* attr = setup.attr();
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  const auto to = [&](int fd, int target) {
    return fd < 0 ? ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0)
                  : ::posix_spawn_file_actions_adddup2(actions, fd, target);
  };
  const int steps[] = {
      ::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0),
      to(out, 1),
      to(err, 2),
      ::posix_spawn_file_actions_addclosefrom_np(actions, 3),
      command.cwd.empty() ? 0 : ::posix_spawn_file_actions_addchdir_np(actions, command.cwd.c_str()),
      ::posix_spawnattr_setsigmask(attr, &none),
      ::posix_spawnattr_setsigdefault(attr, &defaults),
      (own & POSIX_SPAWN_SETPGROUP) != 0 ? ::posix_spawnattr_setpgroup(attr, 0) : 0,
      ::posix_spawnattr_setflags(attr, static_cast<short>(own | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)),
  };
  for (int rc : steps) {
    if (rc != 0) return rc;
  }
  return 0;
}

std::unexpected<std::string> start_error(const Command& command, int rc) {
  return fail(fmt::format("Couldn't start {}: {}", util::path_text(command.program), util::os_error_text(rc)));
}

// The program's argument vector and environment block, as posix_spawn takes them; the arguments
// point into the command, which must outlive them. A given environment gets the program's own
// mark when it carries none (posix/trees.hpp): what is started here is no tree's.
struct SpawnVectors {
  std::string program;
  std::vector<char*> argv;
  std::vector<std::string> marked;
  std::vector<char*> envp;
  explicit SpawnVectors(const Command& command) : program(command.program.string()) {
    argv.push_back(program.data());
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (command.env) {
      marked = posix::with_own_mark(*command.env);
      for (const auto& e : marked) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }
  }
  char* const* env(const Command& command) { return command.env ? envp.data() : environ; }
};

// Starts the program with no console. A caller that claims the child calls this inside
// start_claimed_child, so the reaper can't collect it first; a detached program is never claimed.
Result<int> spawn_no_console(const Command& command) {
  SpawnSetup setup;
  if (int rc = prepare_start(setup, command, -1, -1, POSIX_SPAWN_SETSID); rc != 0) return start_error(command, rc);
  SpawnVectors vectors(command);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, vectors.program.c_str(), setup.actions(), setup.attr(), vectors.argv.data(),
                               vectors.env(command));
  if (rc != 0) return start_error(command, rc);
  return static_cast<int>(pid);
}

}  // namespace

// No lock: nobody claims a detached program, so the reaper may collect it at any time.
Result<int> spawn_detached(const Command& command) { return spawn_no_console(command); }

Result<int> run_and_wait(const Command& command) {
  auto started = start_claimed_child([&] { return spawn_no_console(command); });
  if (!started) return started;
  const int pid = *started;
  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  const int wait_errno = errno;
  release_child(pid);
  if (waited < 0) {
    return fail(fmt::format("Couldn't wait for {}: {}", util::path_text(command.program), util::os_error_text(wait_errno)));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

namespace {
bool is_executable_file(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_text) {
  const std::string file = executable_file_name(name);
  if (file.empty()) return std::nullopt;
  if (file.find('/') != std::string::npos) {
    if (is_executable_file(file)) return std::filesystem::path(file);
    return std::nullopt;
  }
  for (const auto& dir : split_path_list(path_text)) {
    // An empty entry would be the current folder for the shell, and a relative one lies below
    // it: neither names a place of the user's choosing.
    const std::filesystem::path folder(dir);
    if (!folder.is_absolute()) continue;
    const std::filesystem::path candidate = folder / file;
    if (is_executable_file(candidate) && trusted_program(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string path_variable() {
  const char* p = std::getenv("PATH");
  return p == nullptr ? std::string() : std::string(p);
}

std::vector<std::string> environment_block() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> with_variable(std::vector<std::string> block, std::string_view name,
                                       std::optional<std::string_view> value) {
  const std::string prefix = std::string(name) + "=";
  std::erase_if(block, [&](const std::string& e) { return e.starts_with(prefix); });
  if (value) block.push_back(prefix + std::string(*value));
  return block;
}

bool process_alive(uint32_t pid) {
  auto st = read_stat(static_cast<int>(pid));
  return st && !exited(st->state);
}

std::optional<std::string> boot_id() {
  auto text = read_file("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return std::move(*text);
}

std::optional<std::chrono::system_clock::time_point> boot_time() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      long long seconds = 0;
      if (!(in >> seconds) || seconds <= 0) return std::nullopt;
      return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::optional<uint64_t> process_start_mark(uint32_t pid) {
  auto st = read_stat(static_cast<int>(pid));
  if (!st || exited(st->state)) return std::nullopt;
  return st->start_time;
}

namespace {

// A handle on one process that stays with it when its id is reused; -1 when it can't be had.
class PidHandle {
 public:
  explicit PidHandle(int pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~PidHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  PidHandle(const PidHandle&) = delete;
  PidHandle& operator=(const PidHandle&) = delete;
  bool valid() const { return fd_ >= 0; }
  bool signal(int sig) const { return ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0; }

 private:
  int fd_;
};

void kill_tree(uint32_t pid, std::optional<uint64_t> start_mark);

}  // namespace

void kill_process_tree(uint32_t pid) { kill_tree(pid, std::nullopt); }
void kill_process_tree(uint32_t pid, uint64_t start_mark) { kill_tree(pid, start_mark); }

namespace {

void kill_tree(uint32_t pid, std::optional<uint64_t> start_mark) {
  const int root = static_cast<int>(pid);
  const int self = static_cast<int>(::getpid());
  if (root <= 1 || root == self) return;

  auto procs = all_processes();
  const auto find = [&](int p) -> const ProcStat* {
    for (const auto& s : procs) {
      if (s.pid == p) return &s;
    }
    return nullptr;
  };
  // Only a live descendant of ours: a pid that has exited may already name someone else's process.
  const ProcStat* found = find(root);
  if (found == nullptr || exited(found->state)) return;
  const ProcStat start = *found;  // a copy: the process list is read again below
  {
    const ProcStat* up = found;
    int hops = 0;
    while (up != nullptr && up->ppid != self && hops++ < 64) up = find(up->ppid);
    if (up == nullptr || up->ppid != self) return;
  }

  // Freeze the tree from the top down so that nothing in it can start new processes, then kill
  // it. New children found after a round of stops are stopped in the next round.
  std::set<int> tree{root};
  if (start_mark) {
    // The handle is taken before the mark is compared: if the id was given to another process
    // meanwhile, the comparison fails; if the process ends after it, the handle's signal does.
    // Once stopped, the process keeps its id until it is killed below.
    const PidHandle handle(root);
    const auto now = read_stat(root);
    if (!handle.valid() || !now || now->start_time != *start_mark || exited(now->state)) return;
    if (!handle.signal(SIGSTOP)) return;
  } else {
    ::kill(root, SIGSTOP);
  }
  for (int round = 0; round < 16; ++round) {
    procs = all_processes();
    bool grew = false;
    for (const auto& s : procs) {
      if (!exited(s.state) && tree.count(s.ppid) != 0 && tree.insert(s.pid).second) {
        ::kill(s.pid, SIGSTOP);
        grew = true;
      }
    }
    if (!grew) break;
  }
  for (int p : tree) ::kill(p, SIGKILL);
  // The root's process group too, when it leads one of its own (never ours).
  if (start.pgrp == root && root != ::getpgrp()) ::killpg(root, SIGKILL);
  // Wake the reaper: the orphans of the tree are ours now.
  ::kill(self, SIGCHLD);
}

}  // namespace

Result<CapturedOutput> run_captured(const Command& command, std::chrono::milliseconds limit, size_t max_output) {
  return run_captured(command, limit, max_output, std::stop_token());
}

Result<CapturedOutput> run_captured(const Command& command, std::chrono::milliseconds limit, size_t max_output,
                                    std::stop_token stop) {
  if (stop.stop_requested()) return CapturedOutput{};
  // A stop is seen within this while (a token that can't be stopped costs nothing).
  constexpr auto kStopCheck = std::chrono::milliseconds(20);
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(util::last_os_error_text());
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const std::string e = util::last_os_error_text();
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail(e);
  }
  SpawnSetup setup;
  int rc = prepare_start(setup, command, out_pipe[1], err_pipe[1], POSIX_SPAWN_SETPGROUP);
  SpawnVectors vectors(command);
  pid_t pid = 0;
  if (rc == 0) {
    // Claimed at its start, so that the reaper leaves its exit to us.
    (void)start_claimed_child([&]() -> Result<int> {
      rc = ::posix_spawn(&pid, vectors.program.c_str(), setup.actions(), setup.attr(), vectors.argv.data(),
                         vectors.env(command));
      if (rc != 0) return fail(util::os_error_text(rc));
      return static_cast<int>(pid);
    });
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return start_error(command, rc);
  }

  CapturedOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  bool timed_out = false;
  char buf[4096];
  while (open_streams > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stop.stop_requested()) {
      timed_out = true;
      break;
    }
    if (stop.stop_possible()) left = std::min(left, kStopCheck);
    const int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        std::string& sink = *sinks[i];
        const size_t room = sink.size() < max_output ? max_output - sink.size() : 0;
        const size_t keep = std::min(room, static_cast<size_t>(got));
        sink.append(buf, keep);
        if (keep < static_cast<size_t>(got)) result.truncated = true;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  // Past the limit: the whole tree below the child (descendants that left its group included),
  // then its group, then the child itself.
  const auto kill_all = [pid] {
    kill_process_tree(static_cast<uint32_t>(pid));
    ::killpg(pid, SIGKILL);
    ::kill(pid, SIGKILL);
  };
  if (timed_out) {
    kill_all();
    ::waitpid(pid, &status, 0);
  } else {
    // The streams are closed; the exit follows within the rest of the time limit.
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done != 0) break;
      if (std::chrono::steady_clock::now() >= deadline || stop.stop_requested()) {
        timed_out = true;
        kill_all();
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  release_child(pid);
  result.finished = !timed_out;
  if (!timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

Status run_on_thread_with_stack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto* job = new std::function<void()>(fn);
  const int rc = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* f = static_cast<std::function<void()>*>(arg);
        (*f)();
        delete f;
        return nullptr;
      },
      job);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete job;
    return fail(util::os_error_text(rc));
  }
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace quarvo::platform
