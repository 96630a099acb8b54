#pragma once
// Binds the work of every command that this build has to the command table.

#include "ipc/command_table.hpp"
#include "shell/shell.hpp"

namespace quarvo::app {

void bind_commands(ipc::CommandTable& table, shell::Shell& shell);

}  // namespace quarvo::app
