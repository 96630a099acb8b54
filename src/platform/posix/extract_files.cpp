#include "platform/extract_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "util/os_error.hpp"

namespace quarvo::platform {
namespace {

std::unexpected<std::string> os_failure() { return fail(util::last_os_error_text()); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

timespec seconds_to_timespec(int64_t seconds) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = 0;
  return t;
}

}  // namespace

// ---- InputFile

Result<InputFile> InputFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_failure();
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    auto err = os_failure();
    ::close(fd);
    return err;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(util::os_error_text(EISDIR));
  }
  return InputFile(fd, static_cast<uint64_t>(st.st_size));
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

InputFile::~InputFile() { close_fd(fd_); }

Result<size_t> InputFile::read_at(uint64_t offset, std::span<char> out) const {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// ---- OutputFile

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() { close_fd(fd_); }

Status OutputFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (n == 0) return fail(std::string("failed to write whole buffer"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status OutputFile::seek(uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return os_failure();
  return {};
}

Status OutputFile::set_size(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return os_failure();
  return {};
}

Status OutputFile::set_time(int64_t seconds) {
  const timespec times[2] = {seconds_to_timespec(seconds), seconds_to_timespec(seconds)};
  if (::futimens(fd_, times) != 0) return os_failure();
  return {};
}

Status OutputFile::set_mode(uint32_t mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode & 0777)) != 0) return os_failure();
  return {};
}

Status OutputFile::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_failure();
  return {};
}

// ---- Folder

Result<Folder> Folder::open_root(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(util::os_error_text(ec));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_failure();
  return Folder(fd);
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Folder::~Folder() { close_fd(fd_); }

Result<NodeKind> Folder::kind_of(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return NodeKind::None;
    return os_failure();
  }
  if (S_ISLNK(st.st_mode)) return NodeKind::Link;
  if (S_ISDIR(st.st_mode)) return NodeKind::Folder;
  if (S_ISREG(st.st_mode)) return NodeKind::File;
  return NodeKind::Other;
}

Result<std::variant<Folder, Folder::Entered>> Folder::enter(const std::string& name,
                                                             bool create) const {
  auto kind = kind_of(name);
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == NodeKind::Link) return Entered::Link;
  if (*kind == NodeKind::None) {
    if (!create) return Entered::Missing;
    if (::mkdirat(fd_, name.c_str(), 0777) != 0 && errno != EEXIST) return os_failure();
  }
  // O_NOFOLLOW: a link put there since the look above is refused, not entered.
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Entered::Link;
    return os_failure();
  }
  return Folder(fd);
}

Result<std::variant<Folder, Folder::Entered>> Folder::walk(std::span<const std::string> names,
                                                            bool create) const {
  const int first = ::dup(fd_);
  if (first < 0) return os_failure();
  Folder current(first);
  for (const auto& name : names) {
    auto next = current.enter(name, create);
    if (!next) return fail(std::move(next.error()));
    if (auto* entered = std::get_if<Entered>(&*next)) return *entered;
    current = std::move(std::get<Folder>(*next));
  }
  return current;
}

Status Folder::make_folder(const std::string& name) const {
  if (::mkdirat(fd_, name.c_str(), 0777) != 0) return os_failure();
  return {};
}

Status Folder::set_folder_mode(const std::string& name, uint32_t mode) const {
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return os_failure();
  const int rc = ::fchmod(fd, static_cast<mode_t>(mode & 0777));
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(util::os_error_text(err));
  return {};
}

Result<OutputFile> Folder::create_file(const std::string& name, bool truncate_existing) const {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  flags |= truncate_existing ? O_TRUNC : O_EXCL;
  const int fd = ::openat(fd_, name.c_str(), flags, 0666);
  if (fd < 0) return os_failure();
  return OutputFile(fd);
}

Status Folder::remove(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), 0) == 0) return {};
  if (errno == EISDIR || errno == EPERM) {
    if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0) return {};
  }
  return os_failure();
}

Status Folder::make_symlink(const std::string& target, const std::string& name) const {
  if (::symlinkat(target.c_str(), fd_, name.c_str()) != 0) return os_failure();
  return {};
}

Status Folder::make_hard_link(const Folder& target_folder, const std::string& target_name,
                              const std::string& name) const {
  if (::linkat(target_folder.fd_, target_name.c_str(), fd_, name.c_str(), 0) != 0) {
    return os_failure();
  }
  return {};
}

Status Folder::set_link_time(const std::string& name, int64_t seconds) const {
  const timespec times[2] = {seconds_to_timespec(seconds), seconds_to_timespec(seconds)};
  if (::utimensat(fd_, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return os_failure();
  return {};
}

}  // namespace quarvo::platform
