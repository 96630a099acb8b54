#pragma once
// The one way every generator of server configuration writes a file, and the checks on what may
// go into such a file.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace quarvo::config {

// Creates the file's parent folder (with every missing parent) and writes the whole text to the
// file, replacing it. "Cannot create {folder}: {error}" or "Cannot write {file}: {error}".
Status write_file_or_error(const std::filesystem::path& path, std::string_view text);

// Creates a folder with every missing parent: "Cannot create {folder}: {error}".
Status create_dir_or_error(const std::filesystem::path& dir);

// A path as the generated files write it: UTF-8 text with every backslash turned into a slash.
std::string to_forward_slashes(const std::filesystem::path& path);

// True when the text holds a C0 control character or DEL (a line break, a tab, a NUL...).
bool has_control_char(std::string_view text);

// The text with every control character written as a space: what a comment line may hold.
std::string comment_safe(std::string_view text);

// Refuses a path that would break the line it is written on:
// "The path {} holds a line break or another control character, so it can't be written into a
// server configuration file. Rename the folder and try again."
Status check_conf_path(const std::filesystem::path& path);

// Refuses a document root that a server would read as more than a folder name (a double quote
// ends Apache's quoted value, a dollar sign starts an Nginx variable, a line break a new line):
// "The document root \"{}\" holds a double quote, a dollar sign or a control character. Change it
// in Edit service."
Status check_doc_root(std::string_view doc_root);

}  // namespace quarvo::config
