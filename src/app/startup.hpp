#pragma once
// Start-up: the set-up step on the UI thread when the loop is ready, and the start-up task on the
// runtime.

#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace quarvo::app {

// Fixes the data root, moves packages out of the old folder layout, publishes the application
// handle, builds the tray icon and spawns the start-up task. The error ends start-up.
Status setup_app(shell::Shell& shell);

// phpMyAdmin's configuration, the proxy listeners, Mailpit, and the environments the user wants
// started. No step's failure stops the next.
runtime::Task<void> run_startup();

// Moves an old "runtimes" package folder to "packages" once and rewrites the installed registry.
// Never fails; reports on standard error.
void migrate_package_folder();

}  // namespace quarvo::app
