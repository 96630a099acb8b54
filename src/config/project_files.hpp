#pragma once
// Each PHP, Nginx and Apache service has one configuration file that belongs to the project, in
// its .quarvo folder, meant to be committed: created with a default text the first time anything
// needs it, afterwards changed only by the user, the configuration editor's save and an explicit
// reset.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/php_ini.hpp"
#include "records/records.hpp"
#include "util/result.hpp"

namespace quarvo::config {

struct ProjectConfigKind {
  std::string_view relative_path;  // ".quarvo/php/overrides.ini"
  std::string_view label;          // "PHP settings"
  std::string_view language;       // "ini"
};

// The project file of a kind, or none for kinds without one.
std::optional<ProjectConfigKind> project_config_kind(records::ServiceKind kind);

// The project folder joined with .quarvo, the kind's folder and the file name; touches nothing.
std::optional<std::filesystem::path> project_config_path(const std::filesystem::path& project_dir,
                                                        records::ServiceKind kind);

// The file's path, written with its default text when nothing is there yet (an existing file,
// whatever it holds, is never written). "This service has no project config file" for other
// kinds; a document root that can't be written into a site file is refused.
Result<std::filesystem::path> ensure_project_config_file(const records::Environment& env,
                                                         const records::ServiceConfig& service);

// The default text of the service's project file.
std::string default_project_config(const records::Environment& env, const records::ServiceConfig& service);

// The default site texts for a form ("php", "proxy", anything else static).
std::string nginx_default_site(std::string_view env_name, std::string_view doc_root, std::string_view form);
std::string apache_default_site(std::string_view env_name, std::string_view form);

// The PHP overrides file's default text: every line a comment.
extern const std::string_view kPhpOverridesText;

// Readies a PHP service's two files before PHP runs: the project's overrides.ini (its error
// passed on, nothing rendered), then the generated php.ini from the service's settings.
Result<RenderedPhpIni> prepare_php_ini(const records::Environment& env, const records::ServiceConfig& service,
                                       const std::filesystem::path& php_dir, const std::filesystem::path& data_dir,
                                       const std::set<std::string>& compiled_in);

}  // namespace quarvo::config
