#pragma once
// Reading and whole-file replacement. Every error is the operating system's text of the failing
// step, "<message> (os error N)".
//
// A replacement is durable: the file is flushed to the disk before its rename, and the folder
// after it, so that after a power cut the target holds the old text or the new one whole, and the
// new one once the call has returned.
//
// A path in the data root this process locked (instance.hpp) is reached from the locked folder
// itself, not by the path it was locked at; once that path names another folder or none (the data
// root moved or deleted while the program runs), every function here that writes, and every read,
// fails with the sentence that says where the data went (check_locked_data_root), and
// create_dirs makes nothing at the old path.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "util/result.hpp"

namespace quarvo::platform {

// Removes a file, or a folder with everything in it, when it goes out of scope, whichever way the
// work that made it ended (an error, an answer, a cancelled task). A failed removal is let go.
class RemovedAtEnd {
 public:
  explicit RemovedAtEnd(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole file's bytes. Fails for a missing file, a folder, or any read error.
Result<std::string> read_file(const std::filesystem::path& path);

// The same, where a missing file is no error but none: nothing at the path (or a part of it that
// isn't a folder). Anything that is there and can't be read (access denied, a folder, too many
// open files, an I/O error) is an error, never taken for a missing file.
Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path);

// What tells one version of a file from another without reading it: the file (device and
// inode here, volume and file index on Windows), its size and its modification time. A file
// replaced by a rename gets a new identity; one rewritten in place keeps its file but, as a rule,
// changes its time or size. Modification times are as coarse as the file system's clock, so two
// writes in the same tick can share an identity: see `modified_ns`.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t file = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;  // nanoseconds since the Unix epoch
  bool operator==(const FileIdentity&) const = default;
};

// The identity of what is at the path now (following links). Fails like read_file.
Result<FileIdentity> file_identity(const std::filesystem::path& path);

// The whole file and the identity of exactly the version that was read (taken from the open
// file, so a replacement between the two steps can't pair one version's bytes with another's
// identity).
struct IdentifiedFile {
  FileIdentity identity;
  std::string bytes;
};
Result<IdentifiedFile> read_identified_file(const std::filesystem::path& path);

// True when something (a file, a folder, anything) exists at the path; false when nothing does or
// the question can't be answered.
bool path_exists(const std::filesystem::path& path);

// Creates the folder with every missing parent.
Status create_dirs(const std::filesystem::path& dir);


// The two steps of replace_file, for callers that report them apart: the whole text written to
// the file (created or truncated) and flushed to the disk; then the file renamed over the target
// in one step, so that a reader sees the old or the new content whole (MoveFileEx with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows), and the target's folder flushed.
// Neither removes anything on failure.
Status write_file_synced(const std::filesystem::path& path, std::string_view text);
Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the file only when nothing of that name exists, and writes the whole text to it. False
// (nothing touched) when something exists there already, a dangling link included. A write that
// fails (a full disk) removes the file it created, so no part of the text is left as a file.
Result<bool> write_new_file(const std::filesystem::path& path, std::string_view text);
// The same, with the file and its folder flushed to the disk before it answers true.
Result<bool> write_new_file_synced(const std::filesystem::path& path, std::string_view text);

// Flushes the folder's own entries to the disk: a file created, renamed or removed in it is there
// after a power cut once this returns (FlushFileBuffers on a handle of the folder on Windows).
Status sync_folder(const std::filesystem::path& dir);

// Who may open a file the program writes.
enum class FileAccess {
  Normal,     // the platform's default for the user's files
  OwnerOnly,  // the current user alone (0600 here; an access list of the user alone on Windows)
};

// Creates the file afresh and writes the whole text to it, flushed to the disk. Whatever stood at
// the path is removed first and a link there is never followed, so the file is always a new one
// that has had `access` from its creation, before its first byte. Leaves what it wrote on failure.
Status write_fresh_file(const std::filesystem::path& path, std::string_view text, FileAccess access);

// Writes `text` to `temp`, flushes it to the disk, renames it over `target` and flushes the
// folder. A failed write or rename removes `temp`, so a failed save (a full disk) leaves no part
// of a file beside the target. With
// FileAccess::Normal `temp` is created or truncated; with FileAccess::OwnerOnly it is written
// afresh as write_fresh_file writes it, so the target (an existing wider one too) holds the new
// text for the user alone from the rename on, and no reader of the old access ever sees it.
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view text, FileAccess access);
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view text);

// Writes a file for the user alone named `name` in `dir`, which must be a folder of the user's
// own that no one else may write (here: owned by this process's user, no write bit for group or
// others), checked on the folder as opened and never reached through a link. The file is made
// afresh with an exclusive create, whatever stood at its name (a link, another file) removed
// first and never followed, so no one else can make the program write where they choose. Fails
// with a sentence that names the folder when it is no such folder; the system's text otherwise.
Status write_private_file_in(const std::filesystem::path& dir, std::string_view name, std::string_view text);

// Renames `from` over `to`, replacing a file there, and flushes the folder; `to` keeps `from`'s
// protection.
Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder with every missing parent. The folder itself, when this makes it, is for the
// current user alone (0700 here); with `tighten`, an existing one is narrowed to that as well.
// Parents that already exist are left as they are.
Status create_private_dir(const std::filesystem::path& dir, bool tighten);

// Removes the file at `path`; one that isn't there is no failure.
Status remove_file(const std::filesystem::path& path);

// Whether a file can be written at `path` now: it is created (or truncated when one is there) and
// removed again. For a change that must not start unless its final write would.
Status check_writable(const std::filesystem::path& path);

// The path a text names. A text with a NUL character is refused with a sentence: the system's
// calls would read the text only up to it and reach another file or folder than the one named.
Result<std::filesystem::path> path_from_text(std::string_view text);

// The temporary name that writers use beside a target: the target followed by ".", the process
// id and ".tmp".
std::filesystem::path pid_temp_path(const std::filesystem::path& target);

unsigned long current_pid();

// The process that wrote a temporary file of the program's own naming: "<target>.<pid>.tmp" for one
// of `targets` (file names), or ".<file>.quarvo-<pid>-<n>.tmp" (a project file being saved). None
// for any other name.
std::optional<unsigned long> temp_file_writer(std::string_view file_name, std::span<const std::string_view> targets);

// Removes from `dir` the temporary files of the program's own naming (temp_file_writer) whose
// writer is no longer running; a file of this process or of any live process is left alone.
// Answers how many were removed; a folder that can't be listed has none.
size_t remove_dead_writers_files(const std::filesystem::path& dir, std::span<const std::string_view> targets);

namespace testing {
// Called with the folder after every flush of a folder (sync_folder and the replacements), on the
// calling thread; none to stop. For tests of what is made durable when.
void set_folder_sync_observer(std::function<void(const std::filesystem::path&)> observer);
}  // namespace testing

}  // namespace quarvo::platform
