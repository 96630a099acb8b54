#include "platform/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/instance.hpp"
#include "platform/posix/locked_root.hpp"
#include "platform/process.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace quarvo::platform {

namespace {

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.file = static_cast<uint64_t>(st.st_ino);
  id.size = static_cast<uint64_t>(st.st_size);
  id.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return id;
}

// Reads the rest of an open file into `out`.
Status read_rest(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(util::last_os_error_text());
    }
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

using posix::PathAt;

// Removes a file this writer made (in the locked data root from the folder itself).
void unlink_own(const std::filesystem::path& path) {
  if (auto at = PathAt::of(path)) ::unlinkat(at->dir(), at->name(), 0);
}

}  // namespace

Result<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(util::last_os_error_text());
  return identity_of(st);
}

Result<IdentifiedFile> read_identified_file(const std::filesystem::path& path) {
  const auto at = PathAt::of(path);
  if (!at) return fail(at.error());
  const int fd = ::openat(at->dir(), at->name(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(util::last_os_error_text());
  IdentifiedFile out;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const std::string err = util::last_os_error_text();
    ::close(fd);
    return fail(err);
  }
  out.identity = identity_of(st);
  Status read = read_rest(fd, out.bytes);
  ::close(fd);
  if (!read) return fail(read.error());
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const auto at = PathAt::of(path);
  if (!at) return fail(at.error());
  const int fd = ::openat(at->dir(), at->name(), O_RDONLY | O_CLOEXEC);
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

Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path) {
  // A data root moved away while the program runs holds its files elsewhere: nothing at its old
  // path is no missing file.
  const auto at = PathAt::of(path);
  if (!at) return fail(at.error());
  const int fd = ::openat(at->dir(), at->name(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(util::last_os_error_text());
  }
  std::string out;
  const Status read = read_rest(fd, out);
  ::close(fd);
  if (!read) return fail(read.error());
  return std::optional<std::string>(std::move(out));
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status create_dirs(const std::filesystem::path& dir) {
  if (auto below = create_dirs_in_locked_root(dir)) return *below;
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
  const auto at = PathAt::of(path);
  if (!at) return fail(at.error());
  const int fd = ::openat(at->dir(), at->name(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(util::last_os_error_text());
  Status written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = fail(util::last_os_error_text());
  if (::close(fd) != 0 && written) written = fail(util::last_os_error_text());
  return written;
}

namespace {

std::mutex FOLDER_SYNC_OBSERVER_LOCK;
std::function<void(const std::filesystem::path&)> FOLDER_SYNC_OBSERVER;

// The folder a path's file lies in ("." for a bare name).
std::filesystem::path folder_of(const std::filesystem::path& file) {
  const auto parent = file.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

Status sync_folder(const std::filesystem::path& dir) {
  Status synced;
  const auto at = PathAt::of(dir);
  const int fd = at ? ::openat(at->dir(), at->name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (!at) {
    synced = fail(at.error());
  } else if (fd < 0) {
    synced = fail(util::last_os_error_text());
  } else {
    if (::fsync(fd) != 0) synced = fail(util::last_os_error_text());
    ::close(fd);
  }
  std::function<void(const std::filesystem::path&)> observer;
  {
    std::lock_guard hold(FOLDER_SYNC_OBSERVER_LOCK);
    observer = FOLDER_SYNC_OBSERVER;
  }
  if (observer) observer(dir);
  return synced;
}

namespace testing {
void set_folder_sync_observer(std::function<void(const std::filesystem::path&)> observer) {
  std::lock_guard hold(FOLDER_SYNC_OBSERVER_LOCK);
  FOLDER_SYNC_OBSERVER = std::move(observer);
}
}  // namespace testing

Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  const auto at_to = PathAt::of(to);
  if (!at_to) return fail(at_to.error());
  const auto at_from = PathAt::of(from);
  if (!at_from) return fail(at_from.error());
  if (::renameat(at_from->dir(), at_from->name(), at_to->dir(), at_to->name()) != 0) {
    return fail(util::last_os_error_text());
  }
  // The rename has taken effect; a folder that can't be flushed (a file system without it) leaves
  // it as durable as that file system makes it.
  (void)sync_folder(folder_of(to));
  return {};
}

Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view text, FileAccess access) {
  Status written = access == FileAccess::OwnerOnly ? write_fresh_file(temp, text, access)
                                                   : write_file_synced(temp, text);
  if (!written) {
    // The temporary name is this writer's own: what the write left of it is nobody's file.
    unlink_own(temp);
    return written;
  }
  if (auto renamed = rename_replacing(temp, target); !renamed) {
    unlink_own(temp);
    return renamed;
  }
  return {};
}

Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view text) {
  return replace_file(target, temp, text, FileAccess::Normal);
}

namespace {

Result<bool> write_new(const std::filesystem::path& path, std::string_view text, bool sync) {
  const auto at = PathAt::of(path);
  if (!at) return fail(at.error());
  const int fd = ::openat(at->dir(), at->name(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail(util::last_os_error_text());
  }
  Status written = write_all(fd, text);
  if (sync && written && ::fsync(fd) != 0) written = fail(util::last_os_error_text());
  if (::close(fd) != 0 && written) written = fail(util::last_os_error_text());
  if (!written) {
    // The file is this call's own (O_EXCL): a part of it would pass for a whole file later.
    ::unlinkat(at->dir(), at->name(), 0);
    return fail(written.error());
  }
  if (sync) {
    if (auto synced = sync_folder(folder_of(path)); !synced) return fail(synced.error());
  }
  return true;
}

}  // namespace

Result<bool> write_new_file(const std::filesystem::path& path, std::string_view text) {
  return write_new(path, text, false);
}

Result<bool> write_new_file_synced(const std::filesystem::path& path, std::string_view text) {
  return write_new(path, text, true);
}

Status write_fresh_file(const std::filesystem::path& path, std::string_view text, FileAccess access) {
  const auto at = PathAt::of(path);
  if (!at) return fail(at.error());
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  if (::unlinkat(at->dir(), at->name(), 0) != 0 && errno != ENOENT) return fail(util::last_os_error_text());
  // O_EXCL with O_NOFOLLOW: a link planted at the path after the unlink makes the open fail
  // instead of sending the bytes elsewhere.
  const int fd = ::openat(at->dir(), at->name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(util::last_os_error_text());
  // The creation mode passes through the umask; set it exactly before any byte is written.
  Status written = ::fchmod(fd, mode) == 0 ? Status{} : fail(util::last_os_error_text());
  if (written) written = write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = fail(util::last_os_error_text());
  if (::close(fd) != 0 && written) written = fail(util::last_os_error_text());
  return written;
}

Status write_private_file_in(const std::filesystem::path& dir, std::string_view name, std::string_view text) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
    return fail(fmt::format("\"{}\" can't name a file of its own in a folder.", name));
  }
  const auto at = PathAt::of(dir);
  if (!at) return fail(at.error());
  // The folder as opened (a link to it refused), so that what is checked is what is written in.
  const int dir_fd = ::openat(at->dir(), at->name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return fail(fmt::format("{} is no folder of its own (a link or a file), so no private file is written there.",
                              util::path_text(dir)));
    }
    return fail(util::last_os_error_text());
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dir_fd};
  struct stat st;
  if (::fstat(dir_fd, &st) != 0) return fail(util::last_os_error_text());
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} belongs to another user, so no private file is written there.", util::path_text(dir)));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(fmt::format("Others may write in {}, so no private file is written there.", util::path_text(dir)));
  }
  const std::string file(name);
  if (::unlinkat(dir_fd, file.c_str(), 0) != 0 && errno != ENOENT) return fail(util::last_os_error_text());
  const int fd = ::openat(dir_fd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(util::last_os_error_text());
  Status written = ::fchmod(fd, 0600) == 0 ? Status{} : fail(util::last_os_error_text());
  if (written) written = write_all(fd, text);
  if (::close(fd) != 0 && written) written = fail(util::last_os_error_text());
  if (!written) ::unlinkat(dir_fd, file.c_str(), 0);
  return written;
}

Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_replacing(from, to);
}

Status create_private_dir(const std::filesystem::path& dir, bool tighten) {
  const auto at = PathAt::of(dir);
  if (!at) return fail(at.error());
  struct stat st;
  if (::fstatat(at->dir(), at->name(), &st, 0) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail(util::os_error_text(ENOTDIR));
    if (tighten && (st.st_mode & 077) != 0 && ::fchmodat(at->dir(), at->name(), st.st_mode & 0700, 0) != 0) {
      return fail(util::last_os_error_text());
    }
    return {};
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto made = create_dirs(dir.parent_path()); !made) return made;
  }
  if (::mkdirat(at->dir(), at->name(), 0700) != 0 && errno != EEXIST) return fail(util::last_os_error_text());
  // mkdir's mode passes through the umask, which may take the owner's bits too.
  if (::fchmodat(at->dir(), at->name(), 0700, 0) != 0) return fail(util::last_os_error_text());
  return {};
}

Status remove_file(const std::filesystem::path& path) {
  const auto at = PathAt::of(path);
  if (!at) return fail(at.error());
  if (::unlinkat(at->dir(), at->name(), 0) != 0 && errno != ENOENT) return fail(util::last_os_error_text());
  return {};
}

Status check_writable(const std::filesystem::path& path) {
  const auto at = PathAt::of(path);
  if (!at) return fail(at.error());
  const int fd = ::openat(at->dir(), at->name(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(util::last_os_error_text());
  ::close(fd);
  ::unlinkat(at->dir(), at->name(), 0);
  return {};
}

Result<std::filesystem::path> path_from_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return fail("The path contains a NUL character, which no file or folder name can hold.");
  }
  return std::filesystem::path(std::string(text));
}

std::filesystem::path pid_temp_path(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  p += "." + std::to_string(current_pid()) + ".tmp";
  return p;
}

unsigned long current_pid() { return static_cast<unsigned long>(::getpid()); }

namespace {

std::optional<unsigned long> decimal(std::string_view text) {
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  return n;
}

}  // namespace

std::optional<unsigned long> temp_file_writer(std::string_view name, std::span<const std::string_view> targets) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 4);
  for (const std::string_view target : targets) {
    if (stem.size() > target.size() + 1 && stem.starts_with(target) && stem[target.size()] == '.') {
      if (auto pid = decimal(stem.substr(target.size() + 1))) return pid;
    }
  }
  // ".<file>.quarvo-<pid>-<n>"
  constexpr std::string_view kSave = ".quarvo-";
  const size_t mark = stem.rfind(kSave);
  if (!stem.starts_with('.') || mark == std::string_view::npos || mark < 2) return std::nullopt;
  const std::string_view numbers = stem.substr(mark + kSave.size());
  const size_t dash = numbers.find('-');
  if (dash == std::string_view::npos || !decimal(numbers.substr(dash + 1))) return std::nullopt;
  return decimal(numbers.substr(0, dash));
}

size_t remove_dead_writers_files(const std::filesystem::path& dir, std::span<const std::string_view> targets) {
  size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto pid = temp_file_writer(it->path().filename().native(), targets);
    if (!pid || *pid == current_pid() || process_alive(static_cast<uint32_t>(*pid))) continue;
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace quarvo::platform
