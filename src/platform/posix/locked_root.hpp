#pragma once
// Where the file functions (files.cpp) reach a path: one in the data root this process locked
// (instance.cpp) is reached from the locked folder itself, its open descriptor, never by the path
// it was locked at, so that a data root moved away between the check and the call still gets the
// write (it is where the program's data is) and whatever is at the old path gets none.

#include <filesystem>
#include <string>
#include <utility>

#include "util/result.hpp"

namespace quarvo::platform::posix {

// A path as a folder descriptor and a name relative to it, for the *at calls.
class PathAt {
 public:
  PathAt(const PathAt&) = delete;
  PathAt& operator=(const PathAt&) = delete;
  PathAt(PathAt&& other) noexcept;
  PathAt& operator=(PathAt&&) = delete;
  ~PathAt();

  // `path` itself (AT_FDCWD and the path) when it lies outside the locked data root or nothing is
  // locked. Inside it: the locked folder (a descriptor of its own) and the path below it ("." for
  // the data root itself). Fails with check_locked_data_root's sentence when the data root was
  // moved or deleted.
  static Result<PathAt> of(const std::filesystem::path& path);

  int dir() const { return dir_; }
  const char* name() const { return name_.c_str(); }

 private:
  PathAt(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  int dir_;
  std::string name_;
};

}  // namespace quarvo::platform::posix
