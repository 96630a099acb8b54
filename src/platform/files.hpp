#pragma once
// Reading and whole-file replacement. Every error is the operating system's text of the failing
// step, "<message> (os error N)".

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quarvo::platform {

// The whole file's bytes. Fails for a missing file, a folder, or any read error.
Result<std::string> read_file(const std::filesystem::path& path);

// True when something (a file, a folder, anything) exists at the path; false when nothing does or
// the question can't be answered.
bool path_exists(const std::filesystem::path& path);

// Creates the folder with every missing parent.
Status create_dirs(const std::filesystem::path& dir);

// Writes `text` to `temp` (created or truncated), flushes it to the disk and renames it over
// `target`. A failed write leaves what it wrote of `temp`; a failed rename removes `temp`.
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view text);

// Creates the file only when nothing of that name exists, and writes the whole text to it. False
// (nothing touched) when something exists there already, a dangling link included.
Result<bool> write_new_file(const std::filesystem::path& path, std::string_view text);

// Who may open a file the program writes.
enum class FileAccess {
  Normal,     // the platform's default for the user's files
  OwnerOnly,  // the current user alone (0600 here; an access list of the user alone on Windows)
};

// Creates the file afresh and writes the whole text to it, flushed to the disk. Whatever stood at
// the path is removed first and a link there is never followed, so the file is always a new one
// that has had `access` from its creation, before its first byte. Leaves what it wrote on failure.
Status write_fresh_file(const std::filesystem::path& path, std::string_view text, FileAccess access);

// Renames `from` over `to`, replacing a file there; `to` keeps `from`'s protection.
Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the folder with every missing parent. The folder itself, when this makes it, is for the
// current user alone (0700 here); with `tighten`, an existing one is narrowed to that as well.
// Parents that already exist are left as they are.
Status create_private_dir(const std::filesystem::path& dir, bool tighten);

// The temporary name that writers use beside a target: the target followed by ".", the process
// id and ".tmp".
std::filesystem::path pid_temp_path(const std::filesystem::path& target);

unsigned long current_pid();

}  // namespace quarvo::platform
