#pragma once
// The "download" step of a blueprint run, which brings the framework's files into the project
// folder, and the project tests it rests on.
//
// WordPress comes from its release archive, checked against the sha1 its download site
// publishes beside it before anything of it is unpacked into the project's `public` folder.
// Laravel and Drupal come from `composer create-project` in a scratch folder inside the project
// (".quarvo/blueprint-tmp"), whose entries are then moved into place; Drupal's `web` folder
// becomes `public` and it gets Drush. Project files that are already complete are recognised and
// not fetched again, so a retry after a later failure costs nothing here.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "blueprints/definitions.hpp"
#include "blueprints/driver.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::blueprints {

// True when every path that proves the blueprint's files are there exists below the folder:
// WordPress public/wp-includes/version.php; Laravel artisan and vendor/autoload.php; Drupal
// public/core/lib/Drupal.php and vendor/drush/drush.
bool detect_framework(BlueprintKind kind, const std::filesystem::path& project);

// The installed framework version: WordPress's $wp_version of public/wp-includes/version.php,
// Laravel's laravel/framework and Drupal's drupal/core in vendor/composer/installed.json.
std::optional<std::string> detect_site_version(BlueprintKind kind, const std::filesystem::path& project);

// The version of a package in vendor/composer/installed.json (a plain array or an object with
// "packages"), leading "v"s removed; none when the file, the package or its version text is
// missing.
std::optional<std::string> read_composer_installed(const std::filesystem::path& project, std::string_view package);

// Every trailing ".x" removed, repeatedly: "12.x.x" gives "12".
std::string trim_x_suffix(std::string_view version);

// Replaces a project file in one step through a temporary file beside it
// (".{name}.quarvo-{pid}-{n}.tmp", removed on failure), so a reader sees the old or the new file
// whole; the system's error text on failure.
Status replace_project_file(const std::filesystem::path& file, std::string_view text);

// The step's handler.
runtime::Task<StepOutcome> fetch_project_files(RunContext run);

namespace testing {
// The pause between attempts to move a scratch entry into the project (500 ms by default).
void set_move_retry_pause(std::chrono::milliseconds pause);
}  // namespace testing

}  // namespace quarvo::blueprints
