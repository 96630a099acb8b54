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

Status write_file_synced(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(util::last_os_error_text());
  Status written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = fail(util::last_os_error_text());
  if (::close(fd) != 0 && written) written = fail(util::last_os_error_text());
  return written;
}

Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(util::last_os_error_text());
  return {};
}

Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view text) {
  if (auto written = write_file_synced(temp, text); !written) return written;
  if (auto renamed = rename_replacing(temp, target); !renamed) {
    ::unlink(temp.c_str());
    return renamed;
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

std::filesystem::path pid_temp_path(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  p += "." + std::to_string(current_pid()) + ".tmp";
  return p;
}

unsigned long current_pid() { return static_cast<unsigned long>(::getpid()); }

}  // namespace quarvo::platform
