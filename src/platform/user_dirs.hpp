#pragma once
// The per-user folders that the program keeps its state in.

#include <filesystem>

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

}  // namespace quarvo::platform
