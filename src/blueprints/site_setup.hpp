#pragma once
// The "configure" and "install" steps of a blueprint run, which turn the fetched framework into
// a working site, and the `.env` editing Laravel's configuration goes through.
//
// configure: WordPress gets wp-config.php through WP-CLI; Laravel gets its `.env` entries
// upserted and an application key through Artisan; Drupal has nothing to configure (its
// installer writes settings.php) and is skipped. The step fixes the run's site URL for every
// later step, also after a retry.
// install: Laravel runs its migrations; WordPress installs its core unless it already is, gets
// its rewrite rules in .htaccess behind Apache and pretty permalinks; Drupal runs
// `drush site:install standard`.
//
// Every tool runs through the environment's own PHP (tool_env, run_step_command) in the project
// folder, with the database and admin passwords masked in the log. No password is ever an
// argument (any local user reads those in the process table): WP-CLI reads them from its standard
// input, and Drush takes its database URL and admin password from a configuration file of its own
// (kDrushConfigFile, named with --config), whose two values name variables of Drush's environment
// (${env.NAME}, which Drush expands when it loads the file); the file holds no secret itself, is
// readable by the user alone and is removed when the command ends, however it ends.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blueprints/driver.hpp"
#include "runtime/runtime.hpp"

namespace quarvo::blueprints {

// Laravel's MAIL_PORT: the running Mailpit's SMTP port, else the port Mailpit stored at its last
// start ("smtp_port", also when Mailpit is no longer installed), else 1025.
uint16_t laravel_mail_port();

// A value as `.env` holds it: unchanged when it is made only of ASCII letters, digits and
// "-./:@_" (and isn't empty); otherwise wrapped in double quotes with every double quote, dollar
// sign and backslash removed. A control character (a line break, say) becomes a space, so that
// no value can end its line and add entries of its own.
std::string env_quote(std::string_view value);

// The text with each key set: the first line that is the key's entry ("KEY=", maybe commented
// out with "#", white space allowed around) becomes "KEY=value"; a key without one is appended.
// Lines are joined with line feeds (carriage returns dropped) and end with one.
std::string env_upsert(std::string_view text, const std::vector<std::pair<std::string, std::string>>& pairs);

// The WordPress rewrite rules appended to .htaccess behind Apache, and the text that marks them.
extern const std::string_view kWordpressRewriteBlock;
inline constexpr std::string_view kWordpressRewriteMarker = "BEGIN WordPress";

// The Drush configuration written for one site:install, in the project folder, and the variables
// of Drush's environment that carry its two secrets.
inline constexpr std::string_view kDrushConfigFile = ".quarvo/drush-site-install.yml";
inline constexpr std::string_view kDrushDbUrlVariable = "QUARVO_DRUSH_DB_URL";
inline constexpr std::string_view kDrushAccountPassVariable = "QUARVO_DRUSH_ACCOUNT_PASS";
// Its text: site:install's "db-url" and "account-pass" options from those two variables.
std::string drush_site_install_config();

// The handlers.
runtime::Task<StepOutcome> run_configure_step(RunContext run);
runtime::Task<StepOutcome> run_install_step(RunContext run);

}  // namespace quarvo::blueprints
