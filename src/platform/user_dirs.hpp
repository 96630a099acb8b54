#pragma once
// The per-user folders that the program keeps its state in.

#include <filesystem>
#include <optional>

#include "util/result.hpp"

namespace quarvo::platform {

// The current user's home folder (the profile folder on Windows; $HOME, else the password
// database's entry here). Absolute.
Result<std::filesystem::path> home_dir();

// The per-user application-data folder (the roaming AppData folder on Windows; $XDG_DATA_HOME,
// else ~/.local/share here). Absolute.
Result<std::filesystem::path> user_data_dir();

// The per-user configuration folder ($XDG_CONFIG_HOME, else ~/.config here), which holds what
// must stay outside the data folder, such as the key that protects stored secrets.
Result<std::filesystem::path> user_config_dir();

// The per-user folder for files that last as long as the user's session ($XDG_RUNTIME_DIR here,
// when set to an absolute path); none where the system names none. Whether it is fit for
// private files is for the writer to check (write_private_file_in).
std::optional<std::filesystem::path> user_runtime_dir();

}  // namespace quarvo::platform
