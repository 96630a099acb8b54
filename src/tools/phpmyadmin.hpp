#pragma once
// phpMyAdmin for the MariaDB and MySQL services of every environment: which phpMyAdmin and PHP
// packages are used, the config.inc.php that lists the servers, and the one PHP built-in server
// that serves it, started when first needed and never restarted on its own.
//
// The program's own files sit in <data root>/tools/phpmyadmin, a folder for the user alone:
// blowfish_secret (the cookie secret, 64 hex digits), php.ini, router.php (with the secret of the
// server's start), tmp/, sessions/, logs/server.log.
// config.inc.php, the only file written into a package folder, lies next to phpMyAdmin's
// index.php, where phpMyAdmin reads it; it carries the secret, so it is the user's alone too.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/catalog.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::tools {

inline constexpr std::string_view kInstallPhpMyAdmin = "Install phpMyAdmin from Packages.";

// The PHP versions a phpMyAdmin release supports: from `min` (inclusive) to below `max`.
struct PhpRange {
  std::vector<uint64_t> min;
  std::optional<std::vector<uint64_t>> max;
  bool operator==(const PhpRange&) const = default;
};

struct PhpMyAdminSelection {
  packages::CatalogEntry entry;     // the newest installed phpMyAdmin
  std::filesystem::path folder;     // the folder of its index.php
  std::optional<packages::InstalledExecutable> php;  // the newest installed PHP inside its range
};

// The range from the entry's description (">=7.2,<8.4"), else from its version's table, else
// 7.2 and newer.
PhpRange parse_php_requirement(const packages::CatalogEntry& entry);
// "Install PHP {} or another version phpMyAdmin supports ({}) from Packages."
std::string php_requirement_text(const packages::CatalogEntry& entry);
// None when no phpMyAdmin package is installed.
std::optional<PhpMyAdminSelection> resolve_phpmyadmin();
// Where no installed PHP suits the selected phpMyAdmin: the newest of the system's own PHP builds
// inside its range that isn't installed yet, which a start of phpMyAdmin installs (packages/system.hpp).
std::optional<packages::CatalogEntry> system_php_for(const PhpMyAdminSelection& selection);
// Whether the selection has a PHP, or a start would find one of the system's, as far as the last
// listing of the catalogue tells (true before the first): for the status, which answers on the UI
// thread and so never looks at the system itself.
bool system_php_may_serve(const PhpMyAdminSelection& selection);
// resolve_phpmyadmin, after installing system_php_for when the selection has no PHP.
runtime::Task<std::optional<PhpMyAdminSelection>> resolve_phpmyadmin_adding_system_php();
std::filesystem::path phpmyadmin_dir();

// One database server as phpMyAdmin lists it.
struct PhpMyAdminServer {
  std::string env_id;
  std::string service_id;
  std::string label;
  uint16_t port = 0;
  bool operator==(const PhpMyAdminServer&) const = default;
};

// The MariaDB/MySQL services with a port, environments oldest first, services in stored order.
std::vector<PhpMyAdminServer> list_phpmyadmin_servers(const std::vector<records::Environment>& envs);
// A PHP single-quoted literal of the text.
std::string php_quote(std::string_view text);
// The whole text of config.inc.php for these servers (the placeholder server when none).
std::string phpmyadmin_config_text(std::string_view secret, const std::filesystem::path& temp_dir,
                                   const std::vector<PhpMyAdminServer>& servers);
// Writes config.inc.php into the phpMyAdmin folder (through a temporary file beside it), with
// the stored secret (a new one when none is stored or it isn't 64 hex digits).
Status write_phpmyadmin_config(const std::filesystem::path& folder);
// After each save of the environments and at start-up: rewrites the file when phpMyAdmin is
// installed; a failure is one line on standard error.
void refresh_phpmyadmin_config();

// The router script given to PHP's server (router.php in the tools folder, for the user alone,
// written at every start): a request without "Authorization: Bearer <secret>", the secret of
// this start (64 hexadecimal digits) that only the proxy adds, gets 403 and a line of text, no
// page (phpMyAdmin logs into the databases by itself, and its port is open to every local user
// and to any web page that points a name of its own at 127.0.0.1); one whose Host name (before
// its port, in any case) isn't phpmyadmin.localhost, localhost, 127.0.0.1 or [::1] gets 421; any
// other is served as the server would serve it without a router, the secret taken out of it.
std::string phpmyadmin_router_text(std::string_view secret);

// The Authorization value the running server asks of every request ("Bearer <secret>"), which
// the proxy sends in place of the client's; none while no server runs.
std::optional<std::string> phpmyadmin_authorization();

// The port of a running phpMyAdmin server, starting one when none runs (concurrent callers share
// one start). Every failure is also left as the last error.
runtime::Task<Result<uint16_t>> start_phpmyadmin();
// Empties the slot and ends the recorded server's tree; a start under way then fails. Blocking,
// until the server has ended and left the crash record (5 s at most), as stop_mailpit.
void stop_phpmyadmin();
// Whether a live server is recorded (a stale record is emptied on the way).
bool phpmyadmin_running();
std::optional<std::string> phpmyadmin_last_error();

}  // namespace quarvo::tools
