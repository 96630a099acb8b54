#pragma once
// The effective php.ini of a PHP service: every setting with the value PHP really uses (the
// generated php.ini plus the project's .quarvo/php as its scan folder), the value of the generated
// file alone, and PHP's built-in default, with where the value comes from and where PHP lets it
// be changed. The installed PHP itself is asked three times, at once, to print ini_get_all.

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

// The script every run passes with -r: a line break, the marker, then the settings as JSON.
inline constexpr std::string_view kPhpSettingsMarker = "@@QUARVO@@";
inline constexpr std::string_view kPhpSettingsScript =
    "echo PHP_EOL.'@@QUARVO@@'.json_encode(ini_get_all(null, true), JSON_INVALID_UTF8_SUBSTITUTE | "
    "JSON_PARTIAL_OUTPUT_ON_ERROR);";

// The settings in a run's output: the JSON after the first marker (what PHP printed before it,
// startup messages, is passed over). "PHP didn't print its settings:\n{stderr}{stdout}",
// "Unexpected output from PHP: {reader's message}", "Unexpected output from PHP".
Result<PhpIniMap> parse_php_settings(const RunOutput& run);

// Runs PHP with the leading arguments and the script; the scan folder set (an empty text sets it
// empty) or, with none, removed, and PHPRC removed.
runtime::Task<Result<PhpIniMap>> read_php_settings(std::filesystem::path php, std::vector<std::string> leading,
                                                   std::optional<std::string> scan_dir, std::filesystem::path cwd);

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
