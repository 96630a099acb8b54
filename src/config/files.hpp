#pragma once
// The one way every generator of server configuration writes a file, and the checks on what may
// go into such a file.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/text_checks.hpp"

namespace quarvo::config {

// Creates the file's parent folder (with every missing parent) and writes the whole text to the
// file, replacing it. "Cannot create {folder}: {error}" or "Cannot write {file}: {error}".
Status write_file_or_error(const std::filesystem::path& path, std::string_view text);

// Creates a folder with every missing parent: "Cannot create {folder}: {error}".
Status create_dir_or_error(const std::filesystem::path& dir);

// A path as the generated files write it: UTF-8 text with every backslash turned into a slash.
std::string to_forward_slashes(const std::filesystem::path& path);

// Refuses a path that would break the line it is written on:
// "The path {} holds a line break or another control character, so it can't be written into a
// server configuration file. Rename the folder and try again."
Status check_conf_path(const std::filesystem::path& path);

// has_control_char, comment_safe and check_doc_root (a document root without a quote, a dollar
// sign or a control character) live with the other text helpers, so that the environment store
// refuses the same input before it is saved.
using util::check_doc_root;
using util::comment_safe;
using util::has_control_char;

}  // namespace quarvo::config
