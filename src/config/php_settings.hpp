#pragma once
// The effective php.ini of a PHP service: every setting with the value PHP really uses (the
// generated php.ini plus the project's .quarvo/php as its scan folder), the value of the generated
// file alone, and PHP's built-in default, with where the value comes from and where PHP lets it
// be changed. The installed PHP itself is asked three times, at once, to print ini_get_all,
// through the server API the service runs with: php-cgi for FastCGI workers, PHP's built-in
// server for the dev server. (PHP's command line forces settings of its own, such as
// max_execution_time 0 and output_buffering 0, that neither of them applies.)

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_check.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::config {

// What one run reports of one setting: its value as text and PHP's access bits (1 user,
// 2 per-directory, 4 system; 7 when PHP gives no usable number).
struct PhpIniValue {
  std::string value;
  int64_t access = 7;
  bool operator==(const PhpIniValue&) const = default;
};
using PhpIniMap = std::map<std::string, PhpIniValue>;

// The script every run is given (as a file): a line break, the marker, then the settings as JSON.
inline constexpr std::string_view kPhpSettingsMarker = "@@QUARVO@@";
inline constexpr std::string_view kPhpSettingsScript =
    "echo PHP_EOL.'@@QUARVO@@'.json_encode(ini_get_all(null, true), JSON_INVALID_UTF8_SUBSTITUTE | "
    "JSON_PARTIAL_OUTPUT_ON_ERROR);";

// The settings in a run's output: the JSON after the first marker (what PHP printed before it,
// startup messages, is passed over). "PHP didn't print its settings:\n{stderr}{stdout}",
// "Unexpected output from PHP: {reader's message}", "Unexpected output from PHP".
Result<PhpIniMap> parse_php_settings(const RunOutput& run);

// The php-cgi of a PHP package folder, the program its FastCGI workers run, or "php-cgi not found
// next to {php} — this PHP build cannot run in FastCGI mode".
Result<std::filesystem::path> find_php_cgi(const std::filesystem::path& package_dir, const std::filesystem::path& php);

// Who runs the probe script: php-cgi once, as a command (`php-cgi -C -q <script>`), or PHP's
// built-in server, started on a port of its own choosing with the script as its router and
// asked once over HTTP, then ended.
enum class PhpServerApi { Cgi, BuiltinServer };
struct PhpSettingsReader {
  std::filesystem::path program;  // php-cgi, or php for the built-in server
  PhpServerApi api = PhpServerApi::Cgi;
  std::filesystem::path script;   // the probe script; its folder is the built-in server's root
};

// Writes the probe script into the folder; "Cannot write {}: {}" when it can't.
Result<std::filesystem::path> write_php_settings_script(const std::filesystem::path& folder);

// Runs the reader with the leading arguments ("-c" and a php.ini, or "-n"); the scan folder set
// (an empty text sets it empty) or, with none, removed, and PHPRC removed. A built-in server that
// ends without answering gives "PHP didn't print its settings:\n{its output}"; one that doesn't
// answer within the limit, "{program} didn't answer within {n}s".
runtime::Task<Result<PhpIniMap>> read_php_settings(PhpSettingsReader reader, std::vector<std::string> leading,
                                                   std::optional<std::string> scan_dir, std::filesystem::path cwd);

// The port PHP's built-in server says it listens on, in its start-up line
// "... Development Server (http://127.0.0.1:{port}) started"; none before it has said so.
std::optional<uint16_t> builtin_server_port(std::string_view output);

// The names a php.ini-style text assigns (comments, section headers and lines without "=" skipped).
std::set<std::string> override_keys(std::string_view text);

struct PhpIniRow {
  std::string key;
  std::string value;         // with the service's real configuration
  std::string quarvo_value;  // with the generated php.ini alone
  std::string php_default;   // without any ini file
  std::string source;        // "overrides", "quarvo" or "php"
  std::string access;        // "all", "user", "perdir" or "system"
};

// One row per setting of the effective run, in byte order of the name.
std::vector<PhpIniRow> php_ini_rows(const PhpIniMap& effective, const PhpIniMap& generated,
                                    const PhpIniMap& defaults, const std::set<std::string>& overridden);
std::string php_ini_rows_json(const std::vector<PhpIniRow>& rows);

// The command: the rows as a JSON array, or the error sentence.
runtime::Task<Result<std::string>> envs_php_ini(std::string env_id, std::string service_id);

}  // namespace quarvo::config
