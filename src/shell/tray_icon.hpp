#pragma once
// The tray icon as a file, which the tray host reads by its path. It is written only into a
// folder of the user's own that no one else may write: the session's runtime folder
// (XDG_RUNTIME_DIR here) when it is such a folder, else the data root. A shared temporary folder
// never serves: another user could make the folder first, or put a link where the file goes, and
// have one of this user's files overwritten with the icon.

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace quarvo::shell {

// The icon's file name, one per process: several programs of the user may share the runtime
// folder.
std::string tray_icon_file_name();

// Writes the icon (PNG bytes) into the first fit folder of `runtime_dir` (none: the system has
// none) and `data_root`, and answers its path; the reasons of both folders when neither is fit.
Result<std::filesystem::path> write_tray_icon(std::string_view png, const std::optional<std::filesystem::path>& runtime_dir,
                                              const std::filesystem::path& data_root);

}  // namespace quarvo::shell
