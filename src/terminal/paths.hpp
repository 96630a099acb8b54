#pragma once
// What a project's terminal sees: a PATH with the folders of the environment's installed
// packages and the shared tools folder first, `sh` shims that run the PHP tools' archives, and the
// environment's variables. Used by the terminal sessions and by the external terminal that the
// application opens in a project. Nothing is cached: each call looks at the disk and PATH again.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/path_list.hpp"
#include "platform/process.hpp"
#include "records/records.hpp"
#include "util/result.hpp"

namespace quarvo::terminal {

// PATH lists are the platform layer's; the terminal's code names them as its own.
using platform::join_path_list;
using platform::kPathListSeparator;
using platform::split_path_list;

// The data root's shared tools folder (tools/bin), where the PHP tools' archives and their shims
// live. Creates nothing.
std::filesystem::path tools_bin_dir();

// The mail variables that point programs at the mail catcher, in order: the services' own
// (process::mail_env_vars), unless a source is set here (tests set one; nullptr goes back).
using MailEnvVars = std::function<std::vector<std::pair<std::string, std::string>>()>;
void set_mail_env_vars_source(MailEnvVars source);
std::vector<std::pair<std::string, std::string>> mail_env_vars();

// The PATH text and the variables of a terminal in the environment's project.
struct TerminalEnv {
  std::string path;
  std::map<std::string, std::string> variables;
};

// PATH: the folder of each service's installed executable (in service order, each folder once),
// the shared tools folder when it exists (after writing its missing shims), then every folder of
// our own PATH. Variables: the environment's own, the mail variables whose names (ASCII letters
// in any case) it doesn't set itself, QUARVO_ENV (the environment's id) and QUARVO_DOMAIN. Fails
// only as join_path_list does; the shims may have been written then.
Result<TerminalEnv> write_php_tool_shims(const records::Environment& env);

// Prepares a command for an external terminal in the folder: working folder, our environment with
// the variables added and PATH set. Its program, arguments and standard streams are the caller's.
void apply_terminal_env(platform::Command& command, const std::filesystem::path& folder,
                        const std::map<std::string, std::string>& variables, const std::string& path);

}  // namespace quarvo::terminal
