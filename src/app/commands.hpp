#pragma once
// Binds the work of every command that this build has to the command table.

#include "ipc/command_table.hpp"
#include "shell/shell.hpp"

namespace quarvo::app {

void bind_commands(ipc::CommandTable& table, shell::Shell& shell);

// The commands of the environment store (templates, creating and changing environments).
void bind_store_commands(ipc::CommandTable& table);
// The installer's commands: install, uninstall, remove, local folders, PHP extensions.
void bind_package_commands(ipc::CommandTable& table);
// The commands that read the vendors' release lists and check for updates.
void bind_release_commands(ipc::CommandTable& table);
// The blueprint runs' commands: definitions and version offers, creating, listing, logs, retry.
void bind_blueprint_commands(ipc::CommandTable& table);
// The supervisor's commands: starting, stopping, statuses and logs of services.
void bind_service_commands(ipc::CommandTable& table);
// The configuration editor's commands and the effective php.ini.
void bind_config_commands(ipc::CommandTable& table, shell::Shell& shell);
// The shared tools' commands: the mail catcher's and phpMyAdmin's status, open and stop.
void bind_tool_commands(ipc::CommandTable& table, shell::Shell& shell);

}  // namespace quarvo::app
