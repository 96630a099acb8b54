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
// "-2", "-3", ... A slug has at most 63 bytes, so that "<slug>.localhost" is a valid host name:
// a longer base is cut (with no hyphen left at its end), and cut further to make room for a suffix.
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

// A project folder as one creation made it: the folder, the topmost folder the creation created
// on the way to it (empty when the folder was there already), and the starter files it was to
// hold.
struct MadeFolder {
  std::filesystem::path dir;
  std::filesystem::path made_top;
  std::vector<StarterFile> files;
};

// Creates the folder (with every missing parent) and its `public` folder, then writes the starter
// files whose names are free. A failure takes back what this call made before it returns the
// file system's text.
Result<MadeFolder> make_project_folder(const std::filesystem::path& dir, std::vector<StarterFile> files);

// Removes what make_project_folder made, for a creation that can't be recorded: only a folder it
// created, and only while that folder holds nothing but empty folders and its starter files as
// written. Anything else there (a file the user added, a changed starter file) keeps it all.
// True when something was removed.
bool take_back(const MadeFolder& made);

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
