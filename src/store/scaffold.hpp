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
// on the way to it (empty when the folder was there already), the starter files it was to hold,
// and whether it holds the creation's mark.
struct MadeFolder {
  std::filesystem::path dir;
  std::filesystem::path made_top;
  std::vector<StarterFile> files;
  bool marked = false;
};

// What a creation writes first into a project folder it makes in the projects folder, before any
// starter file: ".quarvo/creating.json" with the template, name and slug the starter files come
// from. It is removed once the environment is saved (finish_creation), so a folder that still
// holds it at the next start belongs to a creation that never saved, and is removed then
// (remove_unsaved_project_folders).
struct CreationMark {
  std::string template_id;
  std::string name;
  std::string slug;
};
inline constexpr std::string_view kCreationMarkFile = "creating.json";  // in the folder's ".quarvo"

// Creates the folder (with every missing parent) and its `public` folder, then writes the starter
// files whose names are free. With a mark, a folder this call creates gets the mark first. A
// failure takes back what this call made before it returns the file system's text (a starter
// file cut short by a full disk included).
Result<MadeFolder> make_project_folder(const std::filesystem::path& dir, std::vector<StarterFile> files);
Result<MadeFolder> make_project_folder(const std::filesystem::path& dir, std::vector<StarterFile> files,
                                       const CreationMark& mark);

// Removes what make_project_folder made, for a creation that can't be recorded: only a folder it
// created, and only while that folder holds nothing but empty folders, its mark and its starter
// files as written. Anything else there (a file the user added, a changed starter file) keeps it
// all. True when something was removed.
bool take_back(const MadeFolder& made);

// The environment is saved: its folder's mark goes (an error is ignored; the next start finds the
// folder recorded and removes the mark then).
void finish_creation(const MadeFolder& made);

// At start-up, before anything else writes: every folder of the projects folder that holds a
// creation's mark is taken back as that creation made it (a starter file, or the mark itself, cut
// short by the kill counts as the creation's), unless an environment records it (then only the
// mark goes); so is an unrecorded folder that holds no file at all. A folder that holds more than
// the creation wrote is kept, without its mark. environments.json that exists but can't be read
// leaves everything as it is. One line on standard error tells what was removed or kept.
void remove_unsaved_project_folders();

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
