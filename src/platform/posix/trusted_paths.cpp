// Who may have put a file where a search by name finds it (process.hpp: trusted_program).
//
// The path is walked as the kernel resolves it, one name at a time from the root: every folder
// passed through and every link read is looked at where it lies (lstat, never following), and a
// link's target is walked the same way, so that no folder on any road to the file goes unseen.

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace quarvo::platform {
namespace {

namespace fs = std::filesystem;

// The kernel's own limit on the links of one path.
constexpr int kMaxLinks = 40;

bool trusted_owner(uid_t owner) {
  const uid_t me = ::geteuid();
  return owner == 0 || owner == me;
}

bool others_may_write(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// A folder on the way: a writable one only with the sticky bit, where others can add names but
// can't replace or rename what belongs to someone else (each name below is looked at in turn).
bool passable_folder(const struct stat& st) {
  return trusted_owner(st.st_uid) && (!others_may_write(st) || (st.st_mode & S_ISVTX) != 0);
}

void push_front_parts(std::deque<std::string>& rest, const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) parts.push_back(part.string());
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

enum class Want { Program, Path };

// The end of the walk: the file or folder the path names, as lstat saw it.
bool trusted_end(const std::string& at, const struct stat& st, Want want) {
  if (!trusted_owner(st.st_uid) || others_may_write(st)) return false;
  if (want == Want::Path) return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
  return S_ISREG(st.st_mode) && ::access(at.c_str(), X_OK) == 0;
}

bool walk(const fs::path& path, Want want) {
  if (!path.is_absolute()) return false;
  std::deque<std::string> rest;
  push_front_parts(rest, path);
  std::string at = "/";
  struct stat st {};
  if (::lstat("/", &st) != 0) return false;
  int links = 0;
  for (;;) {
    while (!rest.empty() && (rest.front().empty() || rest.front() == ".")) rest.pop_front();
    if (rest.empty()) {
      // The walk ended on a folder (the root, or one reached through a link).
      return S_ISDIR(st.st_mode) && want == Want::Path && trusted_end(at, st, want);
    }
    if (!S_ISDIR(st.st_mode) || !passable_folder(st)) return false;
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == "..") {
      // `at` holds real folders alone (links are replaced by their targets), so its parent is
      // the folder ".." names.
      at = fs::path(at).parent_path().string();
      if (::lstat(at.c_str(), &st) != 0) return false;
      continue;
    }
    const std::string next = at == "/" ? "/" + part : at + "/" + part;
    if (::lstat(next.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      // A link counts by its owner (its own mode bits mean nothing); its folder was looked at.
      if (!trusted_owner(st.st_uid) || ++links > kMaxLinks) return false;
      std::error_code ec;
      const fs::path target = fs::read_symlink(next, ec);
      if (ec || target.empty()) return false;
      push_front_parts(rest, target);
      if (target.is_absolute()) at.assign(1, '/');
      if (::lstat(at.c_str(), &st) != 0) return false;
      continue;
    }
    at = next;
    while (!rest.empty() && (rest.front().empty() || rest.front() == ".")) rest.pop_front();
    if (rest.empty()) {
      if (S_ISDIR(st.st_mode) && want == Want::Program) return false;
      return trusted_end(at, st, want);
    }
  }
}

}  // namespace

bool trusted_program(const fs::path& file) { return walk(file, Want::Program); }

bool trusted_path(const fs::path& path) { return walk(path, Want::Path); }

}  // namespace quarvo::platform
