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

// The two steps of replace_file, for callers that report them apart: the whole text written to
// the file (created or truncated) and flushed to the disk; then the file renamed over the target
// in one step, so that a reader sees the old or the new content whole (MoveFileEx with
// MOVEFILE_REPLACE_EXISTING on Windows). Neither removes anything on failure.
Status write_file_synced(const std::filesystem::path& path, std::string_view text);
Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the file only when nothing of that name exists, and writes the whole text to it. False
// (nothing touched) when something exists there already, a dangling link included.
Result<bool> write_new_file(const std::filesystem::path& path, std::string_view text);

// The temporary name that writers use beside a target: the target followed by ".", the process
// id and ".tmp".
std::filesystem::path pid_temp_path(const std::filesystem::path& target);

unsigned long current_pid();

}  // namespace quarvo::platform
