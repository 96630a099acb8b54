#include "test_support.hpp"
#include "test_folders.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace quarvo::testing {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

bool port_free(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string test_port_lock_name(uint16_t port) { return "quarvo-test-port-" + std::to_string(port); }

namespace {

// The test port lock of `port`, taken: its descriptor, kept open for the life of the process;
// -1 when another process holds it.
int take_port_lock(uint16_t port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = test_port_lock_name(port);
  std::memcpy(addr.sun_path + 1, name.data(), std::min(name.size(), sizeof addr.sun_path - 1));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The test ports in order, as indexes 0 .. kTestPortBlocks * kTestPortBlock - 1.
uint16_t test_port_at(uint32_t index) {
  return static_cast<uint16_t>(kTestPortsFrom + (index / kTestPortBlock) * 2 * kTestPortBlock + index % kTestPortBlock);
}

// Where this process's next search begins: at random at first, so that processes started at
// once don't all ask for the same ports, then after the last port handed out.
struct PortCursor {
  std::mutex lock;
  std::optional<uint32_t> next;
};
PortCursor& PORT_CURSOR = *new PortCursor();

}  // namespace

uint16_t free_ports(uint16_t count) {
  constexpr uint32_t kAll = uint32_t{kTestPortBlocks} * kTestPortBlock;
  if (count == 0) count = 1;
  std::lock_guard hold(PORT_CURSOR.lock);
  if (!PORT_CURSOR.next) PORT_CURSOR.next = std::random_device()() % kAll;
  for (uint32_t tried = 0; tried < kAll; ++tried) {
    const uint32_t first = (*PORT_CURSOR.next + tried) % kAll;
    // A run stays inside one block.
    if (first % kTestPortBlock + count > kTestPortBlock) continue;
    std::vector<int> locks;
    bool all = true;
    for (uint32_t i = 0; i < count && all; ++i) {
      const uint16_t port = test_port_at(first + i);
      const int fd = take_port_lock(port);
      if (fd >= 0) locks.push_back(fd);
      all = fd >= 0 && port_free(port);
    }
    if (!all) {
      for (const int fd : locks) ::close(fd);
      continue;
    }
    // The locks stay open until the process ends.
    PORT_CURSOR.next = (first + count) % kAll;
    return test_port_at(first);
  }
  ADD_FAILURE() << "no " << count << " free test ports in a row";
  return 0;
}

uint16_t free_port() { return free_ports(1); }

bool listening(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string loopback_exchange(uint16_t port, std::string_view bytes, std::chrono::seconds read_limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "connect failed";
  const sockaddr_in addr = loopback(port);
  timeval limit{static_cast<time_t>(read_limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  for (size_t at = 0; sent && at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    sent = n > 0;
    if (sent) at += static_cast<size_t>(n);
  }
  std::string answer = "connect failed";
  if (sent) {
    answer.clear();
    ::shutdown(fd, SHUT_WR);
    char buf[16384];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  }
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return answer;
}

namespace {

// Each live process: its pid and its stat line's fields after the name (state first).
template <class F>
void for_each_live_process(F&& f) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = '?';
    rest >> state;
    if (state == 'Z' || state == 'X') continue;
    f(std::stoi(name), rest, entry.path());
  }
}

}  // namespace

std::vector<int> processes_with_argument(const std::function<bool(std::string_view)>& match) {
  std::vector<int> out;
  for_each_live_process([&](int pid, std::istringstream&, const std::filesystem::path& dir) {
    std::ifstream in(dir / "cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) {
      if (match(arg)) {
        out.push_back(pid);
        return;
      }
    }
  });
  return out;
}

std::vector<int> processes_with_argument(std::string_view arg) {
  return processes_with_argument([arg](std::string_view a) { return a == arg; });
}

std::vector<int> children_of(int ppid) {
  std::vector<int> out;
  for_each_live_process([&](int pid, std::istringstream& rest, const std::filesystem::path&) {
    int parent = 0;
    if (rest >> parent && parent == ppid) out.push_back(pid);
  });
  return out;
}

std::vector<int> session_members(int sid) {
  std::vector<int> out;
  for_each_live_process([&](int pid, std::istringstream& rest, const std::filesystem::path&) {
    int ppid = 0, pgrp = 0, session = 0;
    if (rest >> ppid >> pgrp >> session && session == sid) out.push_back(pid);
  });
  return out;
}

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  // Named after this process, so that a sweep finds it left behind once the process is gone.
  const std::string prefix = test_folder_prefix();
  for (;;) {
    auto candidate = base / (prefix + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      break;
    }
  }
}

TempDir::~TempDir() { remove_test_folder(path_); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

DeathTestTempDir::DeathTestTempDir() : tmpdir_("TMPDIR", dir_.path().string()) {}
DescriptorsExhausted::DescriptorsExhausted() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  old_soft_ = limit.rlim_cur;
  int highest = 2;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    highest = std::max(highest, std::atoi(it->path().filename().c_str()));
  }
  const rlim_t lowered = std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(highest) + 16);
  limit.rlim_cur = lowered;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held_.push_back(fd);
  }
}

DescriptorsExhausted::~DescriptorsExhausted() {
  for (const int fd : held_) ::close(fd);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(old_soft_);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

ClientOfNobody::ClientOfNobody(uint16_t port, const std::string& request) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  if (child == 0) {
    // Only calls that are safe after a fork of a threaded process.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) ::_exit(4);
    char buf[16384];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      if (::write(out[1], buf, static_cast<size_t>(n)) != n) ::_exit(5);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  pid_ = child;
  out_ = out[0];
}

ClientOfNobody::~ClientOfNobody() { (void)answer(); }

std::string ClientOfNobody::answer() {
  std::string got;
  if (out_ >= 0) {
    char buf[16384];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(out_);
    out_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  return got;
}

namespace {

// The digits of a count, for a child after fork (no allocation).
size_t put_count(char* at, long value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (size_t i = 0; i < n; ++i) at[i] = digits[n - 1 - i];
  return n;
}

}  // namespace

ListenerOfNobody::ListenerOfNobody(uint16_t port) {
  if (::geteuid() != 0) return;
  int stop[2];
  int out[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(stop[0]);
    ::close(stop[1]);
    return;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    for (int fd : {stop[0], stop[1], out[0], out[1]}) ::close(fd);
    return;
  }
  if (child == 0) {
    // Only calls that are safe after a fork of a threaded process. Nothing of the test's is kept
    // open (its sockets would outlive their closing there).
    for (int fd = 3; fd < 4096; ++fd) {
      if (fd != stop[0] && fd != out[1]) ::close(fd);
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 16) != 0) {
      ::_exit(3);
    }
    if (::write(out[1], "r", 1) != 1) ::_exit(4);
    pollfd fds[34];
    int count = 2;
    fds[0] = {stop[0], POLLIN, 0};
    fds[1] = {listener, POLLIN, 0};
    long connections = 0;
    long bytes = 0;
    for (;;) {
      if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) continue;
      if (fds[0].revents != 0) break;  // the parent closed its end
      if ((fds[1].revents & POLLIN) != 0) {
        const int accepted = ::accept(listener, nullptr, nullptr);
        if (accepted >= 0) {
          ++connections;
          if (count < 34) {
            fds[count++] = {accepted, POLLIN, 0};
          } else {
            ::close(accepted);
          }
        }
      }
      for (int i = 2; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          bytes += n;
        } else {
          ::close(fds[i].fd);
          fds[i--] = fds[--count];
        }
      }
    }
    char text[64];
    size_t n = put_count(text, connections);
    text[n++] = ' ';
    n += put_count(text + n, bytes);
    if (::write(out[1], text, n) != static_cast<ssize_t>(n)) ::_exit(5);
    ::_exit(0);
  }
  ::close(stop[0]);
  ::close(out[1]);
  stop_ = stop[1];
  out_ = out[0];
  pid_ = child;
  char ready = 0;
  if (::read(out_, &ready, 1) == 1 && ready == 'r') {
    started_ = true;
  } else {
    (void)report();  // it couldn't listen
  }
}

ListenerOfNobody::~ListenerOfNobody() { (void)report(); }

ListenerOfNobody::Seen ListenerOfNobody::report() {
  Seen seen;
  if (stop_ >= 0) {
    ::close(stop_);
    stop_ = -1;
  }
  if (out_ >= 0) {
    std::string text;
    char buf[64];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out_);
    out_ = -1;
    std::istringstream in(text);
    in >> seen.connections >> seen.bytes;
  }
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  return seen;
}

std::string stored_database_password(const std::filesystem::path& data_root, const std::string& env_id,
                                     const std::string& service_id) {
  const auto file = data_root / "data" / env_id / (service_id + ".password");
  std::error_code ec;
  return std::filesystem::exists(file, ec) ? read_text(file) : std::string();
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void write_opener(const std::filesystem::path& bin, const std::filesystem::path& record) {
  write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
}

bool process_gone(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return true;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

std::vector<int> read_pids(const std::filesystem::path& file) {
  std::vector<int> out;
  std::ifstream in(file);
  int pid = 0;
  while (in >> pid) out.push_back(pid);
  return out;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

void RecordingAppHandle::emit_to_all(std::string_view event, const std::string& payload_json) {
  std::lock_guard lock(lock_);
  events_.emplace_back(std::string(event), payload_json);
}

std::vector<std::pair<std::string, std::string>> RecordingAppHandle::events() const {
  std::lock_guard lock(lock_);
  return events_;
}

DataRootTest::DataRootTest()
    : root_(dir_ / "quarvo"),
      config_home_("XDG_CONFIG_HOME", (dir_ / "config").string()),
      catalog_platform_("QUARVO_CATALOG_PLATFORM", "win32/x64"),
      runtime_dir_("XDG_RUNTIME_DIR", (dir_ / "run").string()) {
  std::filesystem::create_directories(root_);
  std::filesystem::create_directory(dir_ / "run");
  std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  core::testing::reset_data_root();
  core::set_data_root(root_);
}

DataRootTest::~DataRootTest() {
  core::testing::reset_data_root();
  core::testing::reset_app_handle();
}

OwnRightsRun::OwnRightsRun(const std::filesystem::path& program, const std::filesystem::path& dir) : program_(program) {
  if (::geteuid() != 0) return;
  const char* name = std::getenv("QUARVO_TEST_USER");
  const std::string user = name != nullptr && *name != '\0' ? name : "quarvo-test";
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) {
    skip_ = "run as root, this test runs the program as the user " + user +
            ", and there is no such user (scripts/install-deps creates it)";
    return;
  }
  user_ = std::pair<unsigned, unsigned>(pw->pw_uid, pw->pw_gid);
  program_ = dir / "as-test-user";
  write_text(program_, "#!/bin/sh\nexec /usr/bin/setpriv --reuid=" + std::to_string(pw->pw_uid) +
                           " --regid=" + std::to_string(pw->pw_gid) + " --clear-groups -- '" + program.string() +
                           "' \"$@\"\n");
  std::filesystem::permissions(program_, std::filesystem::perms(0755));
  own(dir);
}

void OwnRightsRun::own(const std::filesystem::path& tree) const {
  if (!user_) return;
  const auto give = [&](const std::filesystem::path& p) {
    (void)::lchown(p.c_str(), static_cast<uid_t>(user_->first), static_cast<gid_t>(user_->second));
  };
  give(tree);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
    give(it->path());
  }
}

}  // namespace quarvo::testing
