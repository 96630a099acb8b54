#include "platform/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace quarvo::platform {
namespace {

constexpr const char* kSocketName = "quarvo.sock";
constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShowAnswer = "ok\n";

// The locked folder's descriptor, open until the process ends (never closed: closing it lets the
// lock go).
std::mutex LOCK_FD_LOCK;
int LOCK_FD = -1;

std::optional<uint32_t> read_pid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(buf, buf + n, pid);
  if (ec != std::errc() || end == buf || pid == 0) return std::nullopt;
  return pid;
}

// The channel's address, reached through a descriptor of the data root (so that a data root of
// any length fits the socket address's 108 bytes).
class ChannelAddress {
 public:
  explicit ChannelAddress(const std::filesystem::path& root)
      : dir_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (dir_ < 0) {
      error_ = util::last_os_error_text();
      return;
    }
    addr_.sun_family = AF_UNIX;
    const std::string path = fmt::format("/proc/self/fd/{}/{}", dir_, kSocketName);
    std::memcpy(addr_.sun_path, path.c_str(), path.size() + 1);
    len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  }
  ~ChannelAddress() {
    if (dir_ >= 0) ::close(dir_);
  }
  ChannelAddress(const ChannelAddress&) = delete;
  ChannelAddress& operator=(const ChannelAddress&) = delete;

  const std::string& error() const { return error_; }
  int dir() const { return dir_; }
  const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t len() const { return len_; }

 private:
  int dir_;
  std::string error_;
  sockaddr_un addr_{};
  socklen_t len_ = 0;
};

void set_timeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `want` has come whole (true) or anything else, an end or an error came (false).
bool receive_exactly(int fd, std::string_view want) {
  std::string got;
  char buf[16];
  while (got.size() < want.size()) {
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want.size() - got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == want;
}

bool same_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

}  // namespace

Result<std::optional<LockHolder>> lock_data_root(const std::filesystem::path& root) {
  // The folder itself carries the lock: whatever becomes of the file in it, every later start
  // opens the same folder and finds it held.
  const int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(util::last_os_error_text());
  int rc = 0;
  do {
    rc = ::flock(dir, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int error = errno;
    ::close(dir);
    if (error != EWOULDBLOCK) return fail(util::os_error_text(error));
    // The holder writes its id right after it has taken the lock (a file removed since has none).
    std::optional<uint32_t> pid;
    for (int i = 0; i < 20 && !pid; ++i) {
      const int file = ::open((root / kInstanceLockFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (file >= 0) {
        pid = read_pid(file);
        ::close(file);
      }
      if (!pid) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::optional<LockHolder>(LockHolder{pid});
  }
  // Ours. The id goes into the file beside it for a second start's sentence; a folder that can't
  // take it can't take the program's data either, and a file made for it goes again.
  const std::string name(kInstanceLockFile);
  bool made = false;
  int file = ::openat(dir, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (file < 0 && errno == ENOENT) {
    file = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    made = file >= 0;
  }
  const std::string text = std::to_string(::getpid()) + "\n";
  std::optional<std::string> unwritable;
  if (file < 0) {
    unwritable = util::last_os_error_text();
  } else {
    if (::ftruncate(file, 0) != 0 || ::pwrite(file, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      unwritable = util::last_os_error_text();
    }
    ::close(file);
  }
  if (unwritable) {
    if (made) ::unlinkat(dir, name.c_str(), 0);
    ::close(dir);  // lets the lock go
    return fail(std::move(*unwritable));
  }
  std::lock_guard hold(LOCK_FD_LOCK);
  if (LOCK_FD >= 0) ::close(LOCK_FD);  // another data root's (tests lock several)
  LOCK_FD = dir;
  return std::optional<LockHolder>();
}

Status serve_show_requests(const std::filesystem::path& root, std::function<void()> on_show) {
  const ChannelAddress address(root);
  if (address.dir() < 0) return fail(fmt::format("{}: {}", root.string(), address.error()));
  const auto failed = [&] {
    return fail(fmt::format("{}: {}", (root / kSocketName).string(), util::last_os_error_text()));
  };
  // What an earlier holder left (it ended without removing it); only a socket is replaced.
  struct stat st {};
  if (::fstatat(address.dir(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlinkat(address.dir(), kSocketName, 0);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed();
  if (::bind(fd, address.addr(), address.len()) != 0 || ::fchmodat(address.dir(), kSocketName, 0600, 0) != 0 ||
      ::listen(fd, 8) != 0) {
    auto error = failed();
    ::close(fd);
    return error;
  }
  std::thread([fd, on_show = std::move(on_show)] {
    for (;;) {
      const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        return;
      }
      set_timeouts(peer, std::chrono::seconds(2));
      if (same_user(peer) && receive_exactly(peer, kShowRequest)) {
        on_show();
        (void)send_all(peer, kShowAnswer);
      }
      ::close(peer);
    }
  }).detach();
  return {};
}

Status ask_holder_to_show(const std::filesystem::path& root, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const ChannelAddress address(root);
  if (address.dir() < 0) return fail(fmt::format("{}: {}", root.string(), address.error()));
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(util::last_os_error_text());
    set_timeouts(fd, limit);
    if (::connect(fd, address.addr(), address.len()) == 0) {
      const bool shown = send_all(fd, kShowRequest) && receive_exactly(fd, kShowAnswer);
      ::close(fd);
      if (shown) return {};
      return fail(fmt::format("{}: the running Quarvo didn't answer", (root / kSocketName).string()));
    }
    const int error = errno;
    ::close(fd);
    // A holder that is still starting opens its channel in a moment.
    const bool not_yet = error == ENOENT || error == ECONNREFUSED;
    if (!not_yet || std::chrono::steady_clock::now() >= until) {
      return fail(fmt::format("{}: {}", (root / kSocketName).string(), util::os_error_text(error)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace quarvo::platform
