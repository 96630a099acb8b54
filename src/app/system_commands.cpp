#include "app/system_commands.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/context.hpp"
#include "app/lifecycle.hpp"
#include "app/services.hpp"
#include "core/data_root.hpp"
#include "core/proxy_control.hpp"
#include "core/settings.hpp"
#include "json/write.hpp"
#include "packages/catalog.hpp"
#include "platform/executables.hpp"
#include "platform/files.hpp"
#include "platform/local_sockets.hpp"
#include "platform/path_list.hpp"
#include "platform/process.hpp"
#include "records/env_file.hpp"
#include "terminal/paths.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace quarvo::app {
namespace {

Result<records::Environment> env_or_fail(const std::string& env_id) {
  return records::require_env(env_id, fmt::format("Environment not found: {}", env_id));
}

// Where Visual Studio Code is looked for, in order: the per-user and the two machine-wide
// installation folders, then the folder above every PATH folder that holds its command (the
// command lives in the installation's bin folder), then, where it can start the editor without a
// console, each such command itself. Of PATH, as for every program looked up by name, only what
// platform::trusted_program allows counts: no relative entry, nothing of another user's.
std::vector<std::filesystem::path> vscode_candidates() {
  const platform::EditorFiles files = platform::vscode_files();
  std::vector<std::filesystem::path> out;
  const std::pair<const char*, std::filesystem::path> bases[] = {
      {"LOCALAPPDATA", std::filesystem::path("Programs") / "Microsoft VS Code"},
      {"ProgramFiles", "Microsoft VS Code"},
      {"ProgramFiles(x86)", "Microsoft VS Code"},
  };
  for (const auto& [variable, below] : bases) {
    if (const char* base = std::getenv(variable)) out.push_back(std::filesystem::path(base) / below / files.program);
  }
  std::vector<std::filesystem::path> commands;
  for (const auto& entry : platform::split_path_list(platform::path_variable())) {
    const std::filesystem::path dir(entry);
    if (!dir.is_absolute() || !platform::trusted_program(dir / files.command)) continue;
    if (platform::trusted_program(dir.parent_path() / files.program)) out.push_back(dir.parent_path() / files.program);
    commands.push_back(dir / files.command);
  }
  if (files.command_starts_editor) out.insert(out.end(), commands.begin(), commands.end());
  return out;
}

}  // namespace

Result<std::string> system_info() {
  const core::ListenerState http = core::http_listener_state();
  const core::ListenerState https = core::https_listener_state();
  const auto read = core::read_settings();
  if (!read) return fail(read.error());
  const core::Settings& settings = *read;
  json::Ordered o = json::Ordered::object();
  const auto where = packages::current_catalog_platform();
  o["platform"] = where.platform;
  o["arch"] = where.arch;
  o["version"] = app_version();
  const auto root = core::data_root();
  o["dataRoot"] = root.empty() ? std::string() : util::path_text(root);
  o["proxyPort"] = http.running ? http.port : settings.proxy_port;
  o["proxyRunning"] = http.running;
  o["httpsPort"] = https.running ? https.port : settings.https_port;
  o["httpsRunning"] = https.running;
  // The packages of other platforms' catalogues that this one's lacks, so that the page tells a
  // service made on another platform (which doesn't run here) from one whose package is gone.
  o["otherPlatformIds"] = packages::other_platform_ids();
  // Whether PHP's FastCGI workers listen on local sockets rather than on their ports, for the
  // services table.
  o["localSockets"] = platform::servers_use_local_sockets();
  return json::compact(o);
}

ipc::Answer envs_open_folder(shell::Shell& shell, const std::string& env_id) {
  auto env = env_or_fail(env_id);
  if (!env) return fail(env.error());
  if (auto opened = shell.open_path(env->path); !opened) return fail(opened.error());
  return "null";
}

ipc::Answer envs_open_browser(shell::Shell& shell, const std::string& env_id) {
  auto env = env_or_fail(env_id);
  if (!env) return fail(env.error());
  const auto url = core::env_url(env->domain);
  if (!url) return fail(url.error());
  if (auto opened = shell.open_url(*url + "/"); !opened) return fail(opened.error());
  return "null";
}

ipc::Answer envs_open_terminal(const std::string& env_id) {
  auto env = env_or_fail(env_id);
  if (!env) return fail(env.error());
  auto term = terminal::write_php_tool_shims(*env);
  if (!term) return fail(term.error());
  // The desktop's terminal first; plain xterm when there is none or it can't start. Each opens
  // its own window and console, so its standard streams are not ours.
  const auto start = [&](const std::filesystem::path& program) {
    platform::Command command{program, {}, {}, std::nullopt};
    terminal::apply_terminal_env(command, env->path, term->variables, term->path);
    return platform::spawn_detached(command);
  };
  if (auto program = platform::find_program("x-terminal-emulator", term->path)) {
    if (start(*program)) return "null";
  }
  auto xterm = platform::find_program("xterm", term->path);
  if (!xterm) {
    return fail("Couldn't open a terminal: no terminal program is set up on this computer "
                "(x-terminal-emulator or xterm).");
  }
  if (auto started = start(*xterm); !started) return fail(started.error());
  return "null";
}

ipc::Answer envs_open_editor(const std::string& env_id) {
  auto env = env_or_fail(env_id);
  if (!env) return fail(env.error());
  std::error_code ec;
  const std::filesystem::path project(env->path);
  const auto target =
      std::filesystem::is_directory(project / "public", ec) ? project / "public" : project;
  for (const auto& candidate : vscode_candidates()) {
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    if (auto started = platform::spawn_detached({candidate, {target.string()}, {}, std::nullopt});
        !started) {
      return fail(started.error());
    }
    return "null";
  }
  return fail("VS Code not found. Install it, or add the `code` command to PATH.");
}

ipc::Answer system_open_data_folder(shell::Shell& shell) {
  const auto root = core::data_root();
  if (auto made = platform::create_dirs(root); !made) return fail(made.error());
  if (auto opened = shell.open_path(root); !opened) return fail(opened.error());
  return "null";
}

ipc::Answer system_quit(shell::Shell& shell) {
  // Answered at once; the running tasks are stopped and awaited before the loop is asked to exit.
  quit_on_command(shell);
  return "null";
}

runtime::Task<ipc::Answer> system_pick_folder(shell::Shell& shell) {
  auto job = [&shell] { return shell.pick_folder_blocking(); };
  Result<std::optional<std::filesystem::path>> picked = fail("");
  try {
    picked = co_await runtime::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return fail(fmt::format("The folder dialog failed: {}", e.what()));
  }
  if (!picked) co_return fail(fmt::format("The folder dialog failed: {}", picked.error()));
  if (!*picked) co_return "null";
  co_return json::quote(util::path_text(**picked));
}

}  // namespace quarvo::app
