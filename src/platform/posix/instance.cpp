#include "platform/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/posix/locked_root.hpp"
#include "util/os_error.hpp"

namespace quarvo::platform {
namespace {

constexpr const char* kSocketName = "quarvo.sock";
constexpr std::string_view kShowRequest = "show\n";
constexpr std::string_view kShowAnswer = "ok\n";

// The locked folder's descriptor, open until the process ends (never closed: closing it lets the
// lock go), and the path it was locked at. Never destroyed: any thread checks a write against them
// up to the process's end.
std::mutex& LOCK_FD_LOCK = *new std::mutex();
int LOCK_FD = -1;
std::filesystem::path& LOCKED_ROOT = *new std::filesystem::path();

// The process that holds the folder's lock, as the kernel lists it in /proc/locks
// ("1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", the device numbers in hex; a
// waiter's line has "->" after its number): the file beside the lock says what its last writer
// wrote, which anyone may have replaced. None when the kernel doesn't tell.
std::optional<uint32_t> lock_holder(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return std::nullopt;
  const std::string want = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev),
                                       static_cast<unsigned long long>(st.st_ino));
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> file) || file != want) continue;
    uint32_t holder = 0;
    const auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), holder);
    if (ec == std::errc() && end == pid.data() + pid.size() && holder != 0) return holder;
  }
  return std::nullopt;
}

// True when `path` is `root` or lies in it, by the text of both.
bool lies_in(const std::filesystem::path& path, const std::filesystem::path& root) {
  const auto p = path.lexically_normal();
  const auto r = root.lexically_normal();
  auto [in_root, in_path] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  (void)in_path;
  return in_root == r.end() || (std::next(in_root) == r.end() && in_root->empty());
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

// The folders of `rel` made below the open folder `dir`, one name at a time (an existing one,
// or a link to one, is gone into).
Status make_below(int dir, const std::filesystem::path& rel) {
  int at = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (at < 0) return fail(util::last_os_error_text());
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
      const auto why = util::last_os_error_text();
      ::close(at);
      return fail(why);
    }
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int error = errno;
    ::close(at);
    if (next < 0) return fail(util::os_error_text(error));
    at = next;
  }
  ::close(at);
  return {};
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
    if (error != EWOULDBLOCK) {
      ::close(dir);
      return fail(util::os_error_text(error));
    }
    const auto holder = lock_holder(dir);
    ::close(dir);
    return std::optional<LockHolder>(LockHolder{holder});
  }
  // Ours. The id goes into the file beside it, written afresh and renamed into place: a folder
  // that can't take a new file (one of the user's own made read-only, with the file of an
  // earlier run still in it) can't take the program's data either.
  const std::string name(kInstanceLockFile);
  const std::string temp = name + "." + std::to_string(::getpid()) + ".tmp";
  const std::string text = std::to_string(::getpid()) + "\n";
  std::optional<std::string> unwritable;
  const int file = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file < 0) {
    unwritable = util::last_os_error_text();
  } else {
    if (::pwrite(file, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      unwritable = util::last_os_error_text();
    }
    ::close(file);
    if (!unwritable && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) unwritable = util::last_os_error_text();
    if (unwritable) ::unlinkat(dir, temp.c_str(), 0);
  }
  if (unwritable) {
    ::close(dir);  // lets the lock go
    return fail(std::move(*unwritable));
  }
  std::lock_guard hold(LOCK_FD_LOCK);
  if (LOCK_FD >= 0) ::close(LOCK_FD);  // another data root's (tests lock several)
  LOCK_FD = dir;
  LOCKED_ROOT = root.lexically_normal();
  if (!LOCKED_ROOT.has_filename() && LOCKED_ROOT.has_parent_path()) LOCKED_ROOT = LOCKED_ROOT.parent_path();
  return std::optional<LockHolder>();
}

namespace {

Status check_locked_data_root_locked(const std::filesystem::path& path) {
  if (LOCK_FD < 0 || !lies_in(path, LOCKED_ROOT)) return {};
  struct stat held {};
  struct stat now {};
  if (::fstat(LOCK_FD, &held) != 0) return {};
  if (::stat(LOCKED_ROOT.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) return {};
  if (held.st_nlink == 0) {
    return fail(fmt::format("Quarvo's data folder {} was deleted while Quarvo was running, so nothing more is read "
                            "or saved there. Quit Quarvo and start it again.",
                            LOCKED_ROOT.string()));
  }
  char where[PATH_MAX];
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", LOCK_FD).c_str(), where, sizeof where - 1);
  const std::string moved_to = n > 0 ? std::string(where, static_cast<size_t>(n)) : std::string("another place");
  return fail(fmt::format("Quarvo's data folder {} was moved to {} while Quarvo was running, so nothing more is "
                          "read or saved there. Move it back, or quit Quarvo and start it again.",
                          LOCKED_ROOT.string(), moved_to));
}

}  // namespace

Status check_locked_data_root(const std::filesystem::path& path) {
  std::lock_guard hold(LOCK_FD_LOCK);
  return check_locked_data_root_locked(path);
}

std::optional<Status> create_dirs_in_locked_root(const std::filesystem::path& dir) {
  std::lock_guard hold(LOCK_FD_LOCK);
  if (LOCK_FD < 0 || !lies_in(dir, LOCKED_ROOT)) return std::nullopt;
  if (auto in_place = check_locked_data_root_locked(dir); !in_place) return in_place;
  return make_below(LOCK_FD, dir.lexically_normal().lexically_relative(LOCKED_ROOT));
}

namespace posix {

PathAt::PathAt(PathAt&& other) noexcept : dir_(other.dir_), name_(std::move(other.name_)) { other.dir_ = AT_FDCWD; }

PathAt::~PathAt() {
  if (dir_ >= 0) ::close(dir_);
}

Result<PathAt> PathAt::of(const std::filesystem::path& path) {
  std::lock_guard hold(LOCK_FD_LOCK);
  if (LOCK_FD < 0 || !lies_in(path, LOCKED_ROOT)) return PathAt(AT_FDCWD, path.string());
  if (auto in_place = check_locked_data_root_locked(path); !in_place) return fail(in_place.error());
  // The kernel resolves a relative name from the folder given, wherever that folder is now.
  const auto rel = path.lexically_normal().lexically_relative(LOCKED_ROOT).string();
  const int at = ::fcntl(LOCK_FD, F_DUPFD_CLOEXEC, 0);
  if (at < 0) return fail(util::last_os_error_text());
  return PathAt(at, rel.empty() ? std::string(".") : rel);
}

}  // namespace posix

namespace testing {

void let_go_of_data_root() {
  std::lock_guard hold(LOCK_FD_LOCK);
  if (LOCK_FD >= 0) ::close(LOCK_FD);
  LOCK_FD = -1;
  LOCKED_ROOT.clear();
}

}  // namespace testing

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
