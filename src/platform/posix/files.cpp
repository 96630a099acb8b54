#include "platform/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/os_error.hpp"

namespace quarvo::platform {

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(util::last_os_error_text());
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string err = util::last_os_error_text();
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(util::os_error_text(ec));
  return {};
}

namespace {

Status write_all(int fd, std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(util::last_os_error_text());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view text) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(util::last_os_error_text());
  Status written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = fail(util::last_os_error_text());
  if (::close(fd) != 0 && written) written = fail(util::last_os_error_text());
  if (!written) return written;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::string err = util::last_os_error_text();
    ::unlink(temp.c_str());
    return fail(err);
  }
  return {};
}

Result<bool> write_new_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail(util::last_os_error_text());
  }
  Status written = write_all(fd, text);
  if (::close(fd) != 0 && written) written = fail(util::last_os_error_text());
  if (!written) return fail(written.error());
  return true;
}

Status write_fresh_file(const std::filesystem::path& path, std::string_view text, FileAccess access) {
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(util::last_os_error_text());
  // O_EXCL with O_NOFOLLOW: a link planted at the path after the unlink makes the open fail
  // instead of sending the bytes elsewhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(util::last_os_error_text());
  // The creation mode passes through the umask; set it exactly before any byte is written.
  Status written = ::fchmod(fd, mode) == 0 ? Status{} : fail(util::last_os_error_text());
  if (written) written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = fail(util::last_os_error_text());
  if (::close(fd) != 0 && written) written = fail(util::last_os_error_text());
  return written;
}

Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(util::last_os_error_text());
  return {};
}

Status create_private_dir(const std::filesystem::path& dir, bool tighten) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(util::os_error_text(ENOTDIR));
    if (tighten && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
      return fail(util::last_os_error_text());
    }
    return {};
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return fail(util::os_error_text(ec));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(util::last_os_error_text());
  // mkdir's mode passes through the umask, which may take the owner's bits too.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(util::last_os_error_text());
  return {};
}

std::filesystem::path pid_temp_path(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  p += "." + std::to_string(current_pid()) + ".tmp";
  return p;
}

unsigned long current_pid() { return static_cast<unsigned long>(::getpid()); }

}  // namespace quarvo::platform
