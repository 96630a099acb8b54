#pragma once
// Start-up: the set-up step on the UI thread when the loop is ready, and the start-up task on the
// runtime.

#include <filesystem>

#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace quarvo::app {

// The data root inside the per-user application-data folder: its "quarvo" folder.
std::filesystem::path data_root_in(const std::filesystem::path& app_data_dir);

// Fixes the data root (a folder for the user alone, narrowed to that when it is wider), moves
// packages out of the old folder layout, puts right what an earlier run left half done
// (interrupted installs, project folders of creations that never saved, folders that removals
// moved aside and didn't delete, and, before any service starts, the processes it left running),
// publishes the application handle, builds the tray icon and spawns the start-up task. The error
// ends start-up.
Status setup_app(shell::Shell& shell);

// phpMyAdmin's configuration, the proxy listeners, Mailpit, and the environments the user wants
// started. No step's failure stops the next.
runtime::Task<void> run_startup();

// Removes the temporary files that processes of ours left beside the data files when they ended
// in the middle of a save (environments.json, settings.json, the two list files, the protection
// key, the project files of every environment), once their writer is gone. One line on standard
// error says how many, when there were any. Runs before anything of this process is written.
void remove_dead_temp_files();

// Moves an old "runtimes" package folder to "packages" once and rewrites the installed registry.
// Never fails; reports on standard error.
void migrate_package_folder();

}  // namespace quarvo::app
