#pragma once
// The small system commands: what the core reports about itself, opening an environment in other
// programs, the data folder, quitting and the folder picker.

#include <string>

#include "ipc/command_table.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace quarvo::app {

Result<std::string> system_info();
ipc::Answer envs_open_folder(shell::Shell& shell, const std::string& env_id);
ipc::Answer envs_open_browser(shell::Shell& shell, const std::string& env_id);
ipc::Answer envs_open_terminal(const std::string& env_id);
ipc::Answer envs_open_editor(const std::string& env_id);
ipc::Answer system_open_data_folder(shell::Shell& shell);
ipc::Answer system_quit(shell::Shell& shell);
runtime::Task<ipc::Answer> system_pick_folder(shell::Shell& shell);

}  // namespace quarvo::app
