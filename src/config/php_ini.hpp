#pragma once
// The php.ini a PHP service starts with, written anew into its data folder at every start. The
// user's lasting settings live in the service's PhpSettings and in the project's overrides.ini,
// which PHP reads after this file (PHP_INI_SCAN_DIR points at the project's .quarvo/php).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "records/records.hpp"
#include "util/result.hpp"

namespace quarvo::config {

// What a service asks of its php.ini: extensions in request order (duplicates and blanks allowed;
// rendering cleans them up), settings in ascending byte order of the key.
struct PhpIniSettings {
  std::vector<std::string> extensions;
  std::map<std::string, std::string> settings;
};

// The sender address PHP's mail() uses when mail goes to the local mail catcher.
inline constexpr std::string_view kSendmailFrom = "quarvo@localhost";

// The SMTP port of the mail catcher: the running one's, else the one it last used. Installed by
// the shared tools when the program is assembled; with none installed the port is 1025.
using SmtpPortSource = std::optional<uint16_t> (*)();
void set_smtp_port_source(SmtpPortSource source);

// The extensions and settings the service asks for: its own php record (or the default twelve
// extensions), five base limits, the mail settings while a Mailpit package is installed, then
// the service's ini map. Reads the installed packages; changes nothing.
PhpIniSettings php_ini_settings(const records::ServiceConfig& service);

// The extensions a PHP build ships in its extension folder ("ext" in the PHP folder), sorted
// case-insensitively (stable), exact duplicates removed. Never fails: an unreadable folder is
// the empty list.
std::vector<std::string> list_php_extensions(const std::filesystem::path& php_dir);

struct RenderedPhpIni {
  std::filesystem::path path;
  std::vector<std::string> warnings;
};

// Writes php.ini into the data folder (with its sessions, tmp and logs folders). `compiled_in`
// holds the modules built into the PHP binary (lower case): they are present without a line.
// Ahead of the requested extensions it loads what the product's builds have compiled in and this
// build ships in its extension folder (packages::built_in_extension_files), so that every PHP
// run has them; a request for one of those gives no second line and no warning.
// A setting whose name isn't a plain ini key, or whose value holds a control character, is
// refused before anything is written.
Result<RenderedPhpIni> render_php_ini(const std::filesystem::path& php_dir, const std::filesystem::path& data_dir,
                                      const std::vector<std::string>& extensions,
                                      const std::map<std::string, std::string>& settings,
                                      const std::set<std::string>& compiled_in);

// A setting value as php.ini needs it written (after trimming): bare when PHP reads it as meant,
// else quoted.
std::string format_ini_value(std::string_view value);

}  // namespace quarvo::config
