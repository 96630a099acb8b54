#include "terminal/paths.hpp"

#include <algorithm>
#include <mutex>

#include "core/data_root.hpp"
#include "packages/catalog.hpp"
#include "platform/files.hpp"
#include "process/launch_plan.hpp"
#include "util/utf8.hpp"

namespace quarvo::terminal {
namespace {

std::mutex MAIL_SOURCE_LOCK;
MailEnvVars MAIL_SOURCE;

// Each shim sits beside the PHP archive it runs, and runs it with the php found on PATH.
struct Shim {
  std::string_view file;
  std::string_view archive;
};
constexpr Shim kShims[] = {{"wp", "wp-cli.phar"}, {"composer", "composer.phar"}};

std::string shim_text(std::string_view archive) {
  return "#!/bin/sh\nexec php \"$(dirname \"$0\")/" + std::string(archive) + "\" \"$@\"\n";
}

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// Writes the shims whose archive is there and whose file isn't; an existing shim (whatever it
// holds) is kept, and a failed write is skipped.
void write_missing_shims(const std::filesystem::path& dir) {
  for (const auto& shim : kShims) {
    if (!is_file(dir / shim.archive)) continue;
    const auto target = dir / shim.file;
    auto written = platform::write_new_file(target, shim_text(shim.archive));
    if (written && *written) {
      std::error_code ec;
      std::filesystem::permissions(target,
                                   std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                       std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                       std::filesystem::perms::others_exec,
                                   ec);
    }
  }
}

}  // namespace

std::filesystem::path tools_bin_dir() { return core::data_root() / "tools" / "bin"; }

void set_mail_env_vars_source(MailEnvVars source) {
  std::lock_guard lock(MAIL_SOURCE_LOCK);
  MAIL_SOURCE = std::move(source);
}

std::vector<std::pair<std::string, std::string>> mail_env_vars() {
  MailEnvVars source;
  {
    std::lock_guard lock(MAIL_SOURCE_LOCK);
    source = MAIL_SOURCE;
  }
  // The same variables as the services get, unless a test has put its own in.
  if (!source) return process::mail_env_vars();
  return source();
}

Result<TerminalEnv> write_php_tool_shims(const records::Environment& env) {
  std::vector<std::string> folders;
  // The services' package folders, each once; the rest of the list is never compared with them.
  size_t service_folders = 0;
  for (const auto& service : env.services) {
    const auto bin = packages::package_bin_path(service.catalog_id);
    if (!bin) continue;
    const std::string folder = bin->parent_path().string();
    const auto end = folders.begin() + static_cast<std::ptrdiff_t>(service_folders);
    if (std::find(folders.begin(), end, folder) != end) continue;
    folders.push_back(folder);
    ++service_folders;
  }
  const auto tools = tools_bin_dir();
  std::error_code ec;
  if (std::filesystem::is_directory(tools, ec)) {
    write_missing_shims(tools);
    folders.push_back(tools.string());
  }
  for (auto& inherited : split_path_list(platform::path_variable(), kPathListSeparator)) {
    folders.push_back(std::move(inherited));
  }
  auto path = join_path_list(folders, kPathListSeparator);
  if (!path) return fail(path.error());

  TerminalEnv out;
  out.path = std::move(*path);
  out.variables = env.env_vars;
  for (auto& [name, value] : mail_env_vars()) {
    bool set_by_env = false;
    for (const auto& [own, ignored] : env.env_vars) {
      if (util::ascii_iequals(own, name)) set_by_env = true;
    }
    if (!set_by_env) out.variables[name] = std::move(value);
  }
  out.variables["QUARVO_ENV"] = env.id;
  out.variables["QUARVO_DOMAIN"] = env.domain;
  return out;
}

void apply_terminal_env(platform::Command& command, const std::filesystem::path& folder,
                        const std::map<std::string, std::string>& variables, const std::string& path) {
  command.cwd = folder;
  auto block = command.env ? std::move(*command.env) : platform::environment_block();
  for (const auto& [name, value] : variables) block = platform::with_variable(std::move(block), name, value);
  command.env = platform::with_variable(std::move(block), "PATH", path);
}

}  // namespace quarvo::terminal
