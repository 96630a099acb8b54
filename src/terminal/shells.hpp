#pragma once
// The shells a terminal can run, which of them this machine has, and the one a new terminal gets
// from the `terminalShell` setting. The ids and setting values are the product's ("gitbash",
// "powershell", "cmd"); here they are bash, PowerShell (pwsh) and the user's own shell ($SHELL,
// else sh). Nothing is cached: every call probes PATH and the disk again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvo::terminal {

// How to start one shell.
struct ShellSpec {
  std::string program;                                   // a path, or a name found on the terminal's PATH
  std::vector<std::string> args;
  std::string title;                                     // the tab's title; names the shell in start errors
  std::vector<std::pair<std::string, std::string>> env;  // added to the shell's environment
};

// One row of terminal_shells.
struct ShellInfo {
  std::string id;
  std::string label;
  std::optional<std::filesystem::path> path;  // the program found; none: not available
};

// The program of the name in the folders of our own PATH (a trailing ".exe" is dropped here), as
// platform::find_program finds it: nothing of a relative entry, nor of another user's.
std::optional<std::filesystem::path> which(std::string_view name);

// Git Bash: bash from PATH, run interactive but not as a login shell (the system's login profile
// would set PATH anew and lose the project's tools).
std::optional<std::filesystem::path> find_git_bash();
ShellSpec git_bash_shell(const std::filesystem::path& bash);
// PowerShell: pwsh, else Windows PowerShell, when PATH has it; the program is the bare name.
std::optional<ShellSpec> find_powershell();
// The user's shell, $SHELL, else sh; never probed, as the last resort.
ShellSpec command_prompt_shell();

// "cmd": the user's shell; "powershell": PowerShell, else Git Bash, else the user's shell;
// anything else ("auto", "gitbash", unknown values): Git Bash, else PowerShell, else the user's shell.
ShellSpec choose_shell(std::string_view terminal_shell);

// The three rows in the order gitbash, powershell, cmd.
std::vector<ShellInfo> list_shells();
// The command's answer: the rows as a JSON array.
std::string terminal_shells();

}  // namespace quarvo::terminal
