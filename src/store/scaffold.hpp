#pragma once
// A new environment's slug, project folder and starter files, and the project configuration files
// of its PHP and web-server services.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.hpp"
#include "util/result.hpp"

namespace quarvo::store {

// The name trimmed and lower-cased, reduced to its runs of ASCII letters and digits joined by
// single hyphens ("env" when nothing is left), then made unique among the environments' slugs by
// "-2", "-3", ...
std::string unique_slug(std::string_view name, const std::vector<records::Environment>& envs);

// The default home of project folders: "projects" in the data root (relative while the data root
// is unset). Creates nothing.
std::filesystem::path projects_dir();

// The starter page: the title HTML-escaped (in the title element and the heading), the subtitle
// and the extra text inserted as they are (they hold markup and PHP tags).
std::string write_welcome_page(std::string_view title, std::string_view subtitle, std::string_view extra);

// The text as a JSON string literal, quotes included.
std::string json_quote(std::string_view text);

struct StarterFile {
  std::string path;  // relative to the project folder, "/" separators
  std::string content;
};

// The starter files of a built-in template, in writing order; none for any other template id.
std::vector<StarterFile> starter_files(std::string_view template_id, std::string_view name,
                                       std::string_view slug);

// Writes each file whose name is free in the project folder (with its missing folders); a file
// that exists is left as it is. The error is the file system's text; files written before stay.
Status write_starter_files(const std::filesystem::path& project_dir, const std::vector<StarterFile>& files);

// Creates the project configuration file of one PHP, Nginx or Apache service when it is missing.
// Installed by the server configuration when the application is assembled; until then nothing is
// created.
using ProjectConfigWriter = Status (*)(const records::Environment& env, const records::ServiceConfig& service);
void set_project_config_writer(ProjectConfigWriter writer);

// For every PHP, Nginx and Apache service of the environment (only the one with `service_id`
// when given) creates its missing project configuration file. A failure is one line on standard
// error, "[quarvo] couldn't create project config for <service> (<environment>): <error>", and
// the next service is still handled.
void ensure_env_project_configs(const records::Environment& env, const std::optional<std::string>& service_id);

}  // namespace quarvo::store
