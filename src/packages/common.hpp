#pragma once
// Pieces that the add-entry commands and the installer share: the packages folder, executable
// paths typed by the user, display names and kinds given as command arguments.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "records/records.hpp"
#include "util/result.hpp"

namespace quarvo::packages {

// The data root's "packages" folder ("packages" in the working folder while the data root is
// unset).
std::filesystem::path packages_dir();
// The data root's "downloads" folder, likewise.
std::filesystem::path downloads_dir();

// Whether a catalogue id can name a folder of its own below the packages folder: not empty, not
// "." or "..", and without "/", "\", ":" or NUL. Every path built from an id checks it first, so
// that a hand-edited catalogue can't reach outside the packages folder.
bool is_plain_folder_name(std::string_view id);

// An executable path typed by the user, made relative to the package folder: white space trimmed,
// backslashes turned into "/", every leading "./" removed. Fails with
// "\"<rest>\" must be a path relative to the package folder." when nothing is left, or the rest
// begins with "/" or a drive ("C:"), or has a ".." part. Touches no file.
Result<std::string> normalize_bin_path(std::string_view text);

// The name trimmed, or the kind's display name ("Node.js", "MariaDB", ...) when nothing is left.
std::string package_name_or_default(records::ServiceKind kind, std::optional<std::string_view> name);

// The display name of a kind: node "Node.js", mysql "MariaDB", custom "Custom", ...
std::string_view kind_display_name(records::ServiceKind kind);

// The `kind` argument of the package commands: a text naming one of the kinds exactly.
Result<records::ServiceKind> kind_from_json_value(const json::Value& v);

}  // namespace quarvo::packages
