#pragma once
// The configuration test: a candidate text of a service's project file (an Nginx or Apache site
// file, PHP's overrides.ini) tried with the installed server program itself before it is saved.
// The candidate goes into a scratch folder beside the service's data, a whole server
// configuration that includes it is generated there, and the program's own check runs on it
// (`nginx -t`, `httpd -t`, or PHP loading the settings and printing "ok"). The project file and
// running processes are never touched; only a PHP service's missing php.ini is generated, as a
// start would. The scratch folder is gone when the test answers, whichever way it ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::config {

// Counts scratch folders and temporary save files of this process: with the process id it keeps
// the names of concurrent tests and saves apart. Taken by fetch-and-add, the value before it used.
extern std::atomic<uint64_t> CONFIG_TEST_COUNTER;

// What every configuration command works on, copied for the length of one command.
struct ConfigTarget {
  records::Environment env;
  records::ServiceConfig service;
  std::filesystem::path data_dir;                   // service_data_dir of the two ids
  std::optional<std::filesystem::path> executable;  // the package's program; none when not installed
};

// The environment and its service, refused for kinds without a project file:
// "Environment not found: {}", "Service not found: {}", "This service has no config file."
Result<ConfigTarget> find_env_service(const std::string& env_id, const std::string& service_id);

// The folder of the target's program, or "{label} isn't installed ({catalogId or label in lower
// case}). Install it from Packages to check this config."
Result<std::filesystem::path> require_installed(const ConfigTarget& target, std::string_view label);

// PHP's program in the package folder ("php.exe" as this platform names it), or
// "{file} not found in {folder}".
Result<std::filesystem::path> find_php_exe(const ConfigTarget& target);

// The service's generated php.ini, used as it is when it exists; otherwise readied as a start
// does (the project's overrides.ini first, then php.ini with the modules compiled into `php_exe`).
// Blocking: it may ask PHP for its modules.
Result<std::filesystem::path> php_ini_path(const ConfigTarget& target, const std::filesystem::path& php_dir,
                                           const std::filesystem::path& php_exe);

// A new scratch folder "config-test-<pid>-<counter>" in the data folder, or "Cannot create {}: {}".
Result<std::filesystem::path> make_test_dir(const std::filesystem::path& data_dir);

// What a program printed and how it ended.
struct RunOutput {
  std::string stdout_text;  // UTF-8, invalid sequences replaced
  std::string stderr_text;
  std::optional<int32_t> exit_code;  // none when it ended by a signal
};

// One change to the inherited environment: a value sets the variable, none removes it.
using EnvChange = std::pair<std::string, std::optional<std::string>>;

// The application's environment with the changes applied in order.
std::vector<std::string> environment_with(const std::vector<EnvChange>& changes);

// What run_with_timeout keeps of each stream; past it the rest is dropped.
inline constexpr size_t kRunOutputBound = 4 << 20;

// Runs a program with no console and no input, its output captured (up to the bound), the
// application's environment with the changes applied in order, in `cwd` when that is a folder.
// Its own process group; past the limit it is killed with everything below it:
// "{file name} didn't finish within {limit}s". "Cannot run {path}: {error}" when it can't start.
// The wait happens on the blocking pool; the calling task doesn't hold a runtime thread.
runtime::Task<Result<RunOutput>> run_with_timeout(std::filesystem::path program, std::vector<std::string> args,
                                                  std::vector<EnvChange> env, std::filesystem::path cwd,
                                                  std::chrono::seconds limit);

// The text with every occurrence of the path, written with either kind of slash, replaced; the
// rest of the text is kept byte for byte.
std::string replace_path_in_output(std::string_view text, const std::filesystem::path& path,
                                   std::string_view replacement);

// The lines of a test's output worth showing: trimmed, blank lines and Nginx's confirmation and
// summary lines dropped, "nginx: " removed; PHP's " in Unknown on line 0" dropped and "PHP:  "
// closed up.
std::vector<std::string> nginx_test_lines(std::string_view text);
std::vector<std::string> php_test_lines(std::string_view text);

// The answer of the editor's test and save.
struct ConfigCheckResult {
  bool ok = false;      // the test passed
  bool saved = false;   // the project file holds the candidate after the command
  std::string output;   // what the server said, cleaned; never empty
  bool restart_needed = false;
  bool operator==(const ConfigCheckResult&) const = default;
};

// {"ok":..,"saved":..,"output":..,"restartNeeded":..}
std::string config_check_json(const ConfigCheckResult& result);

// How long each server's own check may run: 10 s for Nginx and Apache, 15 s for PHP. Tests set
// shorter limits; the limits hold for every test started afterwards.
struct ConfigTestLimits {
  std::chrono::seconds web{10};
  std::chrono::seconds php{15};
};
void set_config_test_limits(ConfigTestLimits limits);
ConfigTestLimits config_test_limits();

// Tests the candidate with the service's server. A test that runs and fails is an answer with
// `ok` false; an error text means it couldn't run. `saved` and `restart_needed` are false.
runtime::Task<Result<ConfigCheckResult>> test_config(ConfigTarget target, std::string content);

}  // namespace quarvo::config
