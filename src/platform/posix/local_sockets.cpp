#include "platform/local_sockets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/random.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace quarvo::platform {

namespace fs = std::filesystem;

namespace {

// sun_path holds 108 bytes with its terminating NUL.
constexpr size_t kSocketPathMax = 107;
constexpr std::string_view kFolderPrefix = "quarvo-";
constexpr size_t kFolderRandom = 12;
constexpr size_t kFolderNameLength = kFolderPrefix.size() + kFolderRandom;
// The longest base: room for "/<folder>/<service folder>/<socket>".
constexpr size_t kBaseMax = kSocketPathMax - (1 + kFolderNameLength + 1 + kSocketDirNameMax + 1 + kSocketNameMax);

// In the socket folder, the data root it serves: a copy of the data root (whose record names the
// same folder) must not share its sockets, nor remove them.
constexpr const char* kDataRootMark = "data-folder.txt";

// Chooses and records the folder, one caller at a time: two first starts must agree on it.
std::mutex SOCKET_FOLDER_LOCK;
std::optional<std::vector<fs::path>> TEST_BASES;  // under SOCKET_FOLDER_LOCK
std::atomic<bool> SERVE_ON_PORTS{false};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool plain_path_text(std::string_view text) {
  if (text.empty() || text.front() != '/') return false;
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '/' || c == '-';
    if (!plain) return false;
  }
  return text.find("/./") == std::string_view::npos && text.find("/../") == std::string_view::npos;
}

// Why `base` can't hold the socket folder, or nothing when it can.
std::optional<std::string> unfit_base(const fs::path& base) {
  const std::string text = base.string();
  if (!plain_path_text(text)) return fmt::format("{} holds characters other than letters, digits and \"._/-\"", util::path_text(base));
  if (text.size() > kBaseMax) return fmt::format("{} is longer than {} bytes", util::path_text(base), kBaseMax);
  Fd dir{::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) return fmt::format("{}: {}", util::path_text(base), util::last_os_error_text());
  struct stat st;
  if (::fstat(dir.fd, &st) != 0) return fmt::format("{}: {}", util::path_text(base), util::last_os_error_text());
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return fmt::format("{} belongs to another user", util::path_text(base));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return fmt::format("others may move what {} holds", util::path_text(base));
  }
  if (::faccessat(dir.fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return fmt::format("{}: {}", util::path_text(base), util::last_os_error_text());
  }
  return std::nullopt;
}

std::vector<fs::path> bases() {
  if (TEST_BASES) return *TEST_BASES;
  std::vector<fs::path> out;
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') {
      fs::path p(value);
      // "/run/user/1000/" names the same folder as "/run/user/1000".
      while (p.string().size() > 1 && p.string().ends_with('/')) p = fs::path(p.string().substr(0, p.string().size() - 1));
      out.push_back(std::move(p));
    }
  }
  out.emplace_back("/tmp");
  return out;
}

bool folder_name(std::string_view name) {
  if (name.size() != kFolderNameLength || !name.starts_with(kFolderPrefix)) return false;
  for (const char c : name.substr(kFolderPrefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string mark_text(const fs::path& data_root) { return data_root.string() + "\n"; }

// The mark in the folder open at `dir`: none when there is none (or it can't be read as a file).
std::optional<std::string> read_mark(int dir) {
  Fd mark{::openat(dir, kDataRootMark, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (mark.fd < 0) return std::nullopt;
  std::string text;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(mark.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > 8192) break;
  }
  return text;
}

// Whether the folder open at `dir` serves `data_root`: no mark yet, or its own.
bool marked_for(int dir, const fs::path& data_root) {
  const auto mark = read_mark(dir);
  return !mark || *mark == mark_text(data_root);
}

// A recorded folder that may still be used: a fit base, and at the name nothing, or a folder of
// this user's that no one else may reach and that serves no other data root.
bool still_fit(const fs::path& folder, const fs::path& data_root) {
  if (!folder.is_absolute() || !folder_name(folder.filename().string())) return false;
  if (unfit_base(folder.parent_path())) return false;
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return false;
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  return dir.fd >= 0 && marked_for(dir.fd, data_root);
}

// Marks the folder open at `dir` as serving `data_root`, unless it is marked already; false when
// it serves another.
bool mark_for(int dir, const fs::path& data_root) {
  if (const auto mark = read_mark(dir)) return *mark == mark_text(data_root);
  Fd mark{::openat(dir, kDataRootMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  // Another start marked it first: its mark decides.
  if (mark.fd < 0) return errno == EEXIST ? marked_for(dir, data_root) : true;
  const std::string text = mark_text(data_root);
  // A mark left short says another data root: the next choice takes a new folder.
  (void)!::write(mark.fd, text.data(), text.size());
  return true;
}

std::string new_folder_name() {
  constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<uint8_t, kFolderRandom> bytes{};
  random_bytes(bytes);
  std::string name(kFolderPrefix);
  // 252 is the largest multiple of 36 below 256: the letters stay evenly likely.
  for (uint8_t b : bytes) {
    while (b >= 252) {
      std::array<uint8_t, 1> again{};
      random_bytes(again);
      b = again[0];
    }
    name.push_back(alphabet[b % alphabet.size()]);
  }
  return name;
}

Result<std::optional<fs::path>> recorded_folder(const fs::path& data_root) {
  const fs::path record = data_root / kSocketFolderRecord;
  auto text = read_file_if_present(record);
  if (!text) return fail(fmt::format("Cannot read {}: {}", util::path_text(record), text.error()));
  if (!*text) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(std::string(util::trim(**text))));
}

// Makes the folder `name` below the folder open at `parent` (0700), or takes the one there, and
// checks it as opened. The descriptor of the folder, or the reason it isn't fit.
Result<int> private_folder_at(int parent, const std::string& name, const fs::path& shown) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("Cannot create {}: {}", util::path_text(shown), util::last_os_error_text()));
  }
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return fail(fmt::format("{} is no folder of its own (a link or a file), so Quarvo puts no sockets of its servers there.",
                              util::path_text(shown)));
    }
    return fail(fmt::format("Cannot open {}: {}", util::path_text(shown), util::last_os_error_text()));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(fmt::format("{} belongs to another user, so Quarvo puts no sockets of its servers there.",
                            util::path_text(shown)));
  }
  // Made through the umask, or widened since: for this user alone, whatever the mode was.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    const std::string reason = util::last_os_error_text();
    ::close(fd);
    return fail(fmt::format("Cannot make {} private: {}", util::path_text(shown), reason));
  }
  return fd;
}

}  // namespace

bool servers_use_local_sockets() { return !SERVE_ON_PORTS.load(); }

Result<std::optional<fs::path>> local_socket_folder(const fs::path& data_root) {
  if (SERVE_ON_PORTS.load()) return std::optional<fs::path>();
  std::lock_guard lock(SOCKET_FOLDER_LOCK);
  auto recorded = recorded_folder(data_root);
  if (!recorded) return fail(std::move(recorded.error()));
  if (*recorded && still_fit(**recorded, data_root)) return std::optional<fs::path>(std::move(**recorded));

  std::vector<std::string> reasons;
  for (const auto& base : bases()) {
    if (auto why = unfit_base(base)) {
      reasons.push_back(std::move(*why));
      continue;
    }
    fs::path folder = base / new_folder_name();
    const fs::path record = data_root / kSocketFolderRecord;
    const Status written = replace_file(record, pid_temp_path(record), folder.string() + "\n", FileAccess::OwnerOnly);
    if (!written) return fail(fmt::format("Cannot write {}: {}", util::path_text(record), written.error()));
    return std::optional<fs::path>(std::move(folder));
  }
  std::string why;
  for (size_t i = 0; i < reasons.size(); ++i) why += (i == 0 ? "" : "; ") + reasons[i];
  return fail(fmt::format("Quarvo found no folder for the sockets of its servers ({}).", why));
}

Result<fs::path> make_local_socket_dir(const fs::path& data_root, const fs::path& folder, std::string_view name) {
  if (name.empty() || name.size() > kSocketDirNameMax || name.find('/') != std::string_view::npos || name == "." ||
      name == "..") {
    return fail(fmt::format("\"{}\" can't name a folder of sockets.", name));
  }
  const fs::path base = folder.parent_path();
  if (auto why = unfit_base(base)) {
    return fail(fmt::format("Quarvo puts no sockets of its servers in {}: {}.", util::path_text(folder), *why));
  }
  Fd parent{::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (parent.fd < 0) return fail(fmt::format("Cannot open {}: {}", util::path_text(base), util::last_os_error_text()));
  // Someone else's folder (or a link) at the name, or the folder of another data root: the next
  // choice takes another.
  const auto drop_record = [&] {
    std::lock_guard lock(SOCKET_FOLDER_LOCK);
    auto recorded = recorded_folder(data_root);
    if (recorded && *recorded && **recorded == folder) {
      std::error_code ignored;
      fs::remove(data_root / kSocketFolderRecord, ignored);
    }
  };
  auto outer = private_folder_at(parent.fd, folder.filename().string(), folder);
  if (!outer) {
    drop_record();
    return fail(std::move(outer.error()));
  }
  Fd held{*outer};
  if (!mark_for(held.fd, data_root)) {
    drop_record();
    return fail(fmt::format("{} holds the sockets of another data folder; the next start chooses a folder of its own.",
                            util::path_text(folder)));
  }
  const fs::path dir = folder / std::string(name);
  auto inner = private_folder_at(held.fd, std::string(name), dir);
  if (!inner) return fail(std::move(inner.error()));
  ::close(*inner);
  return dir;
}

void remove_local_socket_folder(const fs::path& data_root) {
  std::lock_guard lock(SOCKET_FOLDER_LOCK);
  auto recorded = recorded_folder(data_root);
  if (!recorded || !*recorded || !folder_name((*recorded)->filename().string())) return;
  Fd dir{::open((*recorded)->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  struct stat st;
  if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0 || st.st_uid != ::geteuid()) return;
  // A copy of this data root's record: the sockets are another run's.
  if (!marked_for(dir.fd, data_root)) return;
  std::error_code ignored;
  fs::remove_all(**recorded, ignored);
}

namespace testing {
void set_socket_folder_bases(std::optional<std::vector<fs::path>> list) {
  std::lock_guard lock(SOCKET_FOLDER_LOCK);
  TEST_BASES = std::move(list);
}
void serve_on_ports(bool ports) { SERVE_ON_PORTS.store(ports); }
}  // namespace testing

}  // namespace quarvo::platform
