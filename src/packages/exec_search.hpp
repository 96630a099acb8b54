#pragma once
// Finding a package's executable inside a folder tree, and the two path texts around the search:
// the file name to look for, and a found file's path relative to the package folder.
//
// The search is breadth first, never follows or descends into a link, lists each folder once
// and reads no per-entry metadata (entry types come from the listing). It reports nothing: a
// folder that can't be read is passed over.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarvo::packages {

// The first entry named `name` (full Unicode lower-casing on both sides) among the root's
// entries (level 0) and those of folders up to `depth` levels below it. Within a level, folders
// come in the order of their parents, then by name in byte order; entries are taken in byte
// order of their names. Folders that are links, and other links, are candidates like files.
// The path is built from the names as listed.
std::optional<std::filesystem::path> find_executable(const std::filesystem::path& root,
                                                     std::string_view name, size_t depth);

// The file-name part of a relative path ("bin/mariadbd.exe" gives "mariadbd.exe"); "/" and "\"
// both separate, a trailing separator is ignored; the whole text when there is no file name
// (empty, or "..").
std::string bin_file_name(std::string_view text);

// `path` without its leading `base`, the remaining names joined with "/" ("" for the base
// itself). None when the path doesn't begin with the base. Names compare exactly.
std::optional<std::string> relative_path_string(const std::filesystem::path& path,
                                                const std::filesystem::path& base);

// Unicode lower case of UTF-8 text (invalid sequences first become U+FFFD).
std::string unicode_lower(std::string_view text);

}  // namespace quarvo::packages
