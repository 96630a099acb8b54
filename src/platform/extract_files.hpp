#pragma once
// The file operations of archive extraction: an archive read at any offset, and a folder tree that
// entries are written into without ever going through a link.
//
// An unpacked archive must not reach outside its destination. Every folder below the destination
// is entered through a descriptor opened relative to its parent with "don't follow links", every
// name is looked at without following a link (lstat, per component), and files are created and
// changed through descriptors opened the same way. A link made by an earlier entry, or one that
// was there before, is never written through: callers learn of it (`Entered::Link`) and skip the
// entry.
//
// Every error is the operating system's text, "<message> (os error N)". Not thread-safe: one
// extraction uses its own objects on one thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.hpp"

namespace quarvo::platform {

// An archive file opened for reading.
class InputFile {
 public:
  static Result<InputFile> open(const std::filesystem::path& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  uint64_t size() const { return size_; }
  // Reads up to `out.size()` bytes at `offset`; fewer only at the end of the file. An interrupted
  // read is retried.
  Result<size_t> read_at(uint64_t offset, std::span<char> out) const;

 private:
  InputFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  uint64_t size_ = 0;
};

// What is at a name inside a folder, links not followed.
enum class NodeKind { None, File, Folder, Link, Other };

// A file being written by an extraction.
class OutputFile {
 public:
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `data`, retrying interrupted and partial writes. A write that accepts nothing
  // fails with "failed to write whole buffer".
  Status write(std::string_view data);
  // Moves the write position (sparse files pass over their holes this way).
  Status seek(uint64_t offset);
  Status set_size(uint64_t size);
  // Access and modification time, in seconds since the Unix epoch.
  Status set_time(int64_t seconds);
  // Permission bits; anything beyond 0777 is dropped.
  Status set_mode(uint32_t mode);
  // Closes the file, reporting a pending write error.
  Status close();

 private:
  friend class Folder;
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A folder at or below the destination, held open.
class Folder {
 public:
  // Opens the destination itself, creating it with its missing parents first. Links on the way to
  // the destination are the caller's business (the destination is chosen by the program).
  static Result<Folder> open_root(const std::filesystem::path& path);

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // What is at `name` (a single name, no separator).
  Result<NodeKind> kind_of(const std::string& name) const;

  // Enters the subfolder `name`; with `create`, a missing one is made first. Gives
  // `Entered::Link` when a link stands there (nothing is followed), `Entered::Missing` when
  // nothing does and `create` is false. Anything else that isn't a folder is an error
  // ("Not a directory").
  enum class Entered { Link, Missing };
  Result<std::variant<Folder, Entered>> enter(const std::string& name, bool create) const;

  // Walks `names` from this folder, entering (and, with `create`, making) one folder per name.
  Result<std::variant<Folder, Entered>> walk(std::span<const std::string> names, bool create) const;

  // Makes the subfolder `name`; fails when anything is already there ("File exists").
  Status make_folder(const std::string& name) const;
  // Sets a subfolder's permission bits through a descriptor opened without following links.
  Status set_folder_mode(const std::string& name, uint32_t mode) const;

  // Creates the file `name` for writing. With `truncate_existing` a file already there is
  // emptied and reused (ZIP's rule); without it the file must be new ("File exists"). A link at the name is never opened: it fails
  // with "Too many levels of symbolic links".
  Result<OutputFile> create_file(const std::string& name, bool truncate_existing) const;

  // Removes what is at `name`: a file or a link (never followed), or an empty folder.
  Status remove(const std::string& name) const;

  // A symbolic link `name` whose target is `target`, unchanged.
  Status make_symlink(const std::string& target, const std::string& name) const;
  // A hard link `name` in this folder to `target_name` in `target_folder` (a link there is linked
  // as a link, never followed).
  Status make_hard_link(const Folder& target_folder, const std::string& target_name,
                        const std::string& name) const;
  // Sets the times of the link `name` itself.
  Status set_link_time(const std::string& name, int64_t seconds) const;

 private:
  explicit Folder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quarvo::platform
