#include "terminal/shells.hpp"

#include <cstdlib>

#include "json/write.hpp"
#include "platform/executables.hpp"
#include "platform/process.hpp"
#include "terminal/paths.hpp"
#include "util/utf8.hpp"

namespace quarvo::terminal {
namespace {

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// $SHELL when it names a file, else sh.
std::string user_shell_program() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && *shell != '\0') return shell;
  return "sh";
}

std::optional<std::filesystem::path> user_shell_path() {
  const std::string program = user_shell_program();
  if (program.find('/') != std::string::npos) {
    if (is_file(program)) return std::filesystem::path(program);
    return std::nullopt;
  }
  return which(program);
}

}  // namespace

std::optional<std::filesystem::path> which(std::string_view name) {
  return platform::find_program(name, platform::path_variable());
}

std::optional<std::filesystem::path> find_git_bash() { return which("bash.exe"); }

ShellSpec git_bash_shell(const std::filesystem::path& bash) {
  return {bash.string(), {"-i"}, std::string(platform::shell_titles().bash), {{"CHERE_INVOKING", "1"}}};
}

std::optional<ShellSpec> find_powershell() {
  for (const char* program : {"pwsh.exe", "powershell.exe"}) {
    if (which(program)) return ShellSpec{program, {"-NoLogo"}, "PowerShell", {}};
  }
  return std::nullopt;
}

ShellSpec command_prompt_shell() {
  return {user_shell_program(), {"-i"}, std::string(platform::shell_titles().user_shell), {}};
}

ShellSpec choose_shell(std::string_view terminal_shell) {
  if (terminal_shell == "cmd") return command_prompt_shell();
  if (terminal_shell == "powershell") {
    if (auto ps = find_powershell()) return *ps;
    if (auto bash = find_git_bash()) return git_bash_shell(*bash);
    return command_prompt_shell();
  }
  if (auto bash = find_git_bash()) return git_bash_shell(*bash);
  if (auto ps = find_powershell()) return *ps;
  return command_prompt_shell();
}

std::vector<ShellInfo> list_shells() {
  auto powershell = which("pwsh.exe");
  if (!powershell) powershell = which("powershell.exe");
  return {
      {"gitbash", std::string(platform::shell_titles().bash), find_git_bash()},
      {"powershell", "PowerShell", powershell},
      {"cmd", std::string(platform::shell_titles().user_shell), user_shell_path()},
  };
}

std::string terminal_shells() {
  json::Ordered rows = json::Ordered::array();
  for (const auto& info : list_shells()) {
    json::Ordered row = json::Ordered::object();
    row["id"] = info.id;
    row["label"] = info.label;
    row["available"] = info.path.has_value();
    row["path"] = info.path ? json::Ordered(util::path_text(*info.path)) : json::Ordered(nullptr);
    rows.push_back(std::move(row));
  }
  return json::compact(rows);
}

}  // namespace quarvo::terminal
