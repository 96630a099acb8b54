#include "tools/phpmyadmin.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "config/php_ini.hpp"
#include "config/probes.hpp"
#include "core/data_root.hpp"
#include "packages/catalog.hpp"
#include "packages/installer.hpp"
#include "packages/system.hpp"
#include "packages/version.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "process/crash_record.hpp"
#include "process/state.hpp"
#include "process/workers.hpp"
#include "records/env_file.hpp"
#include "store/ports.hpp"
#include "tools/tool_process.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::tools {
namespace {

namespace fs = std::filesystem;
using records::ServiceKind;

constexpr uint16_t kFirstPort = 8890;
constexpr std::string_view kPlaceholderLabel = "No MariaDB/MySQL services yet";
constexpr uint16_t kPlaceholderPort = 3306;

// Never destroyed: the thread that waits for the server's exit may still reach them while the
// process ends.
ToolSlot& PHPMYADMIN_SLOT = *new ToolSlot();
LastError& PHPMYADMIN_LAST_ERROR = *new LastError();
StartLock& PHPMYADMIN_START_LOCK = *new StartLock();
// The start and the refresh after a save may write at the same moment; they share the temporary
// file's name, so one write runs at a time.
std::mutex CONFIG_WRITE_LOCK;

const util::Regex& range_pattern() {
  static const util::Regex pattern = util::Regex::fixed(R"(>=\s*(\d+(?:\.\d+)*)(?:\s*,\s*<\s*(\d+(?:\.\d+)*))?)");
  return pattern;
}

std::optional<PhpRange> range_in(std::string_view text) {
  const auto match = range_pattern().find(text);
  if (!match) return std::nullopt;
  PhpRange range;
  range.min = packages::version_parts(match->group(1));
  if (match->has(2)) range.max = packages::version_parts(match->group(2));
  return range;
}

// Version lists in the order of compare_versions: number by number, a prefix before the longer.
bool in_range(const std::vector<uint64_t>& version, const PhpRange& range) {
  if (version < range.min) return false;
  return !range.max || version < *range.max;
}

std::string forward_slashes(const fs::path& path) {
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

void report(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void watch_phpmyadmin_exit(const Result<platform::ChildExit>& exit, uint32_t pid, const fs::path& log) {
  if (!PHPMYADMIN_SLOT.forget_exited(pid)) return;
  PHPMYADMIN_LAST_ERROR.set(
      trimmed(fmt::format("phpMyAdmin stopped ({}). {}", exit_phrase(exit), process::tail_lines(log, 5))));
}

// The extensions phpMyAdmin asks of php.ini; what the product's builds have built in comes with
// every php.ini (config::render_php_ini).
std::vector<std::string> requested_extensions() {
  return {"mysqli", "mbstring", "openssl", "zip", "gd", "sodium", "fileinfo", "curl"};
}

runtime::Task<Result<uint16_t>> start_new_phpmyadmin() {
  const auto selection = co_await resolve_phpmyadmin_adding_system_php();
  if (!selection) co_return fail(std::string(kInstallPhpMyAdmin));
  if (!selection->php) co_return fail(php_requirement_text(selection->entry));
  const fs::path php = selection->php->path;
  const fs::path php_dir = php.parent_path();
  const fs::path dir = phpmyadmin_dir();

  auto config_written = write_phpmyadmin_config(selection->folder);
  if (!config_written) co_return fail(std::move(config_written.error()));
  auto probe = [php] { return config::php_compiled_modules(php); };
  const std::set<std::string> compiled_in = co_await runtime::run_blocking(probe);
  const std::map<std::string, std::string> settings = {{"memory_limit", "256M"},
                                                       {"upload_max_filesize", "64M"},
                                                       {"post_max_size", "64M"},
                                                       {"max_execution_time", "60"},
                                                       {"display_errors", "On"}};
  auto ini = config::render_php_ini(php_dir, dir, requested_extensions(), settings, compiled_in);
  if (!ini) co_return fail(std::move(ini.error()));
  const bool no_mysqli = std::any_of(ini->warnings.begin(), ini->warnings.end(), [](const std::string& w) {
    return w.find("\"mysqli\"") != std::string::npos;
  });
  if (no_mysqli) {
    co_return fail(fmt::format("The PHP package at {} has no mysqli extension, which phpMyAdmin needs.", php_dir.string()));
  }

  // Every request passes the router first: the server answers only requests with the secret of
  // this start, which only the proxy adds, and only for the names of the table.
  std::array<uint8_t, 32> secret_bytes{};
  platform::random_bytes(secret_bytes);
  std::string secret;
  for (const uint8_t b : secret_bytes) secret += fmt::format("{:02x}", b);
  const fs::path router = dir / "router.php";
  const Status router_written =
      platform::write_fresh_file(router, phpmyadmin_router_text(secret), platform::FileAccess::OwnerOnly);
  if (!router_written) co_return fail(fmt::format("Cannot write {}: {}", router.string(), router_written.error()));

  // A server that a killed run left is ended first.
  co_await process::wait_for_left_overs();
  const uint16_t port = store::allocate_ports(std::nullopt, 1, kFirstPort);
  store::TakenPorts taken;
  taken.add({port});
  const fs::path logs = dir / "logs";
  const Status logs_made = platform::create_dirs(logs);
  if (!logs_made) co_return fail(logs_made.error());
  const fs::path log = logs / "server.log";
  // The router comes last: it is the script, and whatever followed it would be its arguments.
  std::vector<std::string> args = {"-S", fmt::format("127.0.0.1:{}", port), "-t", selection->folder.string(),
                                   "-c", ini->path.string(), router.string()};
  // Only the php.ini written here: no folder of further ini files.
  auto env = platform::with_variable(platform::environment_block(), "PHP_INI_SCAN_DIR", std::string_view());
  // Whichever way this start ends without recording the process, the process ends with it.
  ToolStart start(PHPMYADMIN_SLOT, selection->entry.id);
  auto launched = launch_tool("phpmyadmin", php, std::move(args), selection->folder, std::move(env), log, true,
                              "Couldn't start PHP for phpMyAdmin: {}",
                              [log](const Result<platform::ChildExit>& exit, uint32_t pid) {
                                watch_phpmyadmin_exit(exit, pid, log);
                              });
  if (!launched) co_return fail(std::move(launched.error()));
  ToolProcess server = std::move(*launched);
  server.catalog_id = selection->entry.id;
  server.port = port;
  server.authorization = "Bearer " + secret;
  const std::string stopped_text = "phpMyAdmin was stopped while it was starting.";
  if (!start.launched(server)) co_return fail(stopped_text);
  const Status recorded = co_await process::save_crash_record();
  if (!recorded) co_return fail(recorded.error());

  const ToolTimings t = tool_timings();
  const auto deadline = std::chrono::steady_clock::now() + t.ready_deadline;
  for (;;) {
    // A stop while it starts (a stop before an uninstall, the exit): the stop wins.
    if (start.stopped()) co_return fail(stopped_text);
    if (!server.alive->load()) {
      co_return fail(
          trimmed(fmt::format("phpMyAdmin's PHP server exited during startup. {}", process::tail_lines(log, 8))));
    }
    const bool answers = co_await process::port_answers(port, t.connect_limit);
    if (answers) break;
    if (std::chrono::steady_clock::now() > deadline) {
      co_return fail(fmt::format("phpMyAdmin didn't start listening on port {} within {}s.", port,
                                 std::chrono::duration_cast<std::chrono::seconds>(t.ready_deadline).count()));
    }
    co_await runtime::sleep_for(t.ready_pause);
  }
  if (!start.record()) co_return fail(stopped_text);
  co_return port;
}

}  // namespace

// ---- Selection ---------------------------------------------------------------------------------

PhpRange parse_php_requirement(const packages::CatalogEntry& entry) {
  if (auto range = range_in(entry.description)) return *range;
  const auto parts = packages::version_parts(entry.version);
  if (parts.size() >= 2) {
    struct Known {
      uint64_t major, minor;
      std::string_view range;
    };
    static constexpr Known kKnown[] = {
        {4, 9, ">=5.5,<8.0"}, {5, 0, ">=7.1.3,<8.1"}, {5, 1, ">=7.1.3,<8.3"}, {5, 2, ">=7.2,<8.4"}};
    for (const auto& known : kKnown) {
      if (parts[0] == known.major && parts[1] == known.minor) {
        if (auto range = range_in(known.range)) return *range;
      }
    }
  }
  return PhpRange{{7, 2}, std::nullopt};
}

std::string php_requirement_text(const packages::CatalogEntry& entry) {
  const PhpRange range = parse_php_requirement(entry);
  std::string lowest;
  if (range.min.size() >= 2) {
    lowest = fmt::format("{}.{}", range.min[0], range.min[1]);
  } else if (range.min.size() == 1) {
    lowest = std::to_string(range.min[0]);
  }
  std::string suggested = lowest;
  std::string range_text = lowest + " or newer";
  if (range.max && !range.max->empty()) {
    const uint64_t major = (*range.max)[0];
    std::string highest;
    if (range.max->size() == 1 || (*range.max)[1] == 0) {
      highest = std::to_string(major == 0 ? 0 : major - 1);
    } else {
      highest = fmt::format("{}.{}", major, (*range.max)[1] - 1);
    }
    range_text = lowest + "\u2013" + highest;
    suggested = highest;
  }
  return fmt::format("Install PHP {} or another version phpMyAdmin supports ({}) from Packages.", suggested, range_text);
}

std::optional<PhpMyAdminSelection> resolve_phpmyadmin() {
  const auto installed = packages::installed_for_kind(ServiceKind::Phpmyadmin);
  if (installed.empty()) return std::nullopt;
  PhpMyAdminSelection selection;
  selection.entry = installed.front().entry;
  selection.folder = installed.front().path.parent_path();
  const PhpRange range = parse_php_requirement(selection.entry);
  for (const auto& php : packages::installed_for_kind(ServiceKind::Php)) {
    if (in_range(packages::version_parts(php.entry.version), range)) {
      selection.php = php;
      break;
    }
  }
  return selection;
}

namespace {

// The newest of the system's PHP builds among `entries` inside the selected phpMyAdmin's range.
std::optional<packages::CatalogEntry> newest_system_php(const PhpMyAdminSelection& selection,
                                                        std::vector<packages::CatalogEntry> entries) {
  const PhpRange range = parse_php_requirement(selection.entry);
  std::optional<packages::CatalogEntry> best;
  for (auto& e : entries) {
    if (e.kind != ServiceKind::Php || e.source != packages::kSystemSource || packages::system_build_missing(e)) continue;
    if (!in_range(packages::version_parts(e.version), range)) continue;
    if (!best || packages::compare_versions(e.version, best->version) > 0) best = std::move(e);
  }
  return best;
}

}  // namespace

std::optional<packages::CatalogEntry> system_php_for(const PhpMyAdminSelection& selection) {
  if (selection.php) return std::nullopt;
  return newest_system_php(selection, packages::list_catalog());
}

bool system_php_may_serve(const PhpMyAdminSelection& selection) {
  if (selection.php) return true;
  const auto listed = packages::listed_system_builds();
  // Nothing listed yet in this run: a later status, after the page's first listing, tells.
  return !listed || newest_system_php(selection, *listed).has_value();
}

runtime::Task<std::optional<PhpMyAdminSelection>> resolve_phpmyadmin_adding_system_php() {
  auto selection = resolve_phpmyadmin();
  if (!selection) co_return selection;
  const auto php = system_php_for(*selection);
  if (!php) co_return selection;
  // Nothing is downloaded: the package folder links to the system's PHP. A failure leaves the
  // selection without PHP, whose hint then says what to install.
  (void)co_await packages::install_or_join(php->id);
  co_return resolve_phpmyadmin();
}

fs::path phpmyadmin_dir() { return core::data_root() / "tools" / "phpmyadmin"; }

// ---- Configuration file ------------------------------------------------------------------------

std::vector<PhpMyAdminServer> list_phpmyadmin_servers(const std::vector<records::Environment>& envs) {
  std::vector<const records::Environment*> ordered;
  for (const auto& env : envs) ordered.push_back(&env);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const records::Environment* a, const records::Environment* b) { return a->created_at < b->created_at; });
  std::vector<PhpMyAdminServer> out;
  for (const records::Environment* env : ordered) {
    for (const auto& service : env->services) {
      if (service.kind != ServiceKind::Mysql || !service.port) continue;
      std::string package = service.catalog_id;
      // Looked up for database services alone, and as far as it is known without asking a
      // program: this runs at every save.
      if (const auto entry = packages::find_known_entry(service.catalog_id)) {
        package = fmt::format("{} {}", entry->name, entry->version);
      }
      out.push_back({env->id, service.id,
                     fmt::format("{} \u00b7 {} ({} :{})", env->name, service.name, package, *service.port), *service.port});
    }
  }
  return out;
}

std::string php_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string phpmyadmin_config_text(std::string_view secret, const fs::path& temp_dir,
                                   const std::vector<PhpMyAdminServer>& servers) {
  std::string text =
      "<?php\n"
      "// Generated by Quarvo whenever environments change. Do not edit: changes are overwritten.\n"
      "// phpMyAdmin only reads config.inc.php next to its index.php, so this is the one file Quarvo\n"
      "// writes into a package folder. Every MariaDB/MySQL service of every environment is listed.\n"
      "declare(strict_types=1);\n"
      "\n";
  text += fmt::format("$cfg['blowfish_secret'] = hex2bin({});\n", php_quote(secret));
  text += fmt::format("$cfg['TempDir'] = {};\n", php_quote(forward_slashes(temp_dir)));
  text +=
      "$cfg['ShowPhpInfo'] = false;\n"
      "$cfg['VersionCheck'] = false;\n"
      "$cfg['SendErrorReports'] = 'never';\n"
      "$cfg['ServerDefault'] = 1;\n"
      "\n"
      "// Each server's root password is in its own file, for the user alone, read at every request:\n"
      "// it is never written here, and a server that gets its password later is logged into at once.\n"
      "$quarvoPassword = static function (string $file): string {\n"
      "    $text = is_readable($file) ? file_get_contents($file) : false;\n"
      "    return $text === false ? '' : trim($text);\n"
      "};\n"
      "\n"
      "$i = 0;\n";
  std::vector<PhpMyAdminServer> listed = servers;
  if (listed.empty()) listed.push_back({"", "", std::string(kPlaceholderLabel), kPlaceholderPort});
  const auto line = [&text](std::string_view key, const std::string& value) {
    text += fmt::format("$cfg['Servers'][$i]['{}'] = {};\n", key, value);
  };
  for (const auto& server : listed) {
    text += "\n$i++;\n";
    line("verbose", php_quote(server.label));
    line("host", php_quote("127.0.0.1"));
    line("port", php_quote(std::to_string(server.port)));
    line("connect_type", php_quote("tcp"));
    line("auth_type", php_quote("config"));
    line("user", php_quote("root"));
    line("password", server.service_id.empty() ? php_quote("")
                                               : fmt::format("$quarvoPassword({})", php_quote(forward_slashes(
                                                     records::service_password_file(server.env_id, server.service_id)))));
    line("AllowNoPassword", "false");
  }
  return text;
}

Status write_phpmyadmin_config(const fs::path& folder) {
  std::lock_guard lock(CONFIG_WRITE_LOCK);
  const fs::path dir = phpmyadmin_dir();
  const fs::path tmp = dir / "tmp";
  // The folder holds the secret, the sessions and the logs: the user's alone.
  if (auto made = platform::create_private_dir(dir, true); !made) {
    return fail(fmt::format("Cannot create {}: {}", tmp.string(), made.error()));
  }
  if (auto made = platform::create_dirs(tmp); !made) return fail(fmt::format("Cannot create {}: {}", tmp.string(), made.error()));
  auto secret = stored_secret(dir / "blowfish_secret", "");
  if (!secret) return fail(std::move(secret.error()));

  // Environments that can't be read leave the file as it was, rather than one without servers.
  const auto envs = records::read_envs(records::envs_path());
  if (!envs) return fail(envs.error());
  const std::string text = phpmyadmin_config_text(*secret, tmp, list_phpmyadmin_servers(*envs));
  const fs::path target = folder / "config.inc.php";
  const fs::path temp = folder / "config.inc.php.quarvo.tmp";
  // The file carries the secret: written afresh for the user alone, then renamed into place.
  if (auto written = platform::write_fresh_file(temp, text, platform::FileAccess::OwnerOnly); !written) {
    std::error_code ec;
    fs::remove(temp, ec);
    return fail(fmt::format("Cannot write {}: {}", temp.string(), written.error()));
  }
  if (auto moved = platform::rename_over(temp, target); !moved) {
    std::error_code ec;
    fs::remove(temp, ec);
    return fail(fmt::format("Cannot write {}: {}", target.string(), moved.error()));
  }
  return {};
}

void refresh_phpmyadmin_config() {
  const auto installed = packages::installed_for_kind(ServiceKind::Phpmyadmin);
  if (installed.empty()) return;
  const fs::path folder = installed.front().path.parent_path();
  if (folder.empty()) return;
  if (auto written = write_phpmyadmin_config(folder); !written) {
    report("[quarvo] couldn't update phpMyAdmin config: " + written.error());
  }
}

// ---- Server ------------------------------------------------------------------------------------

std::string phpmyadmin_router_text(std::string_view secret) {
  std::string text = R"php(<?php
// Generated by Quarvo at every start of phpMyAdmin's server. Do not edit: changes are overwritten.
// PHP's server runs this before every request. phpMyAdmin logs in by itself, so it is served only
// to requests that came through Quarvo's proxy, which adds this start's secret to each (and only
// for the programs of Quarvo's own user): every local user can reach this port, and so can a web
// page that points a name of its own at 127.0.0.1. A request must also name phpmyadmin.localhost
// or this machine. The checks run in a closure: phpMyAdmin's scripts run in the same request
// after it, and none of its variables or names (the secret neither) stays for them.
return (static function (): bool {
    $given = (string) ($_SERVER['HTTP_AUTHORIZATION'] ?? '');
    unset($_SERVER['HTTP_AUTHORIZATION']);
    if (!hash_equals('Bearer {secret}', $given)) {
        header('HTTP/1.1 403 Forbidden');
        header('Content-Type: text/plain; charset=utf-8');
        echo "This server answers only Quarvo's proxy.\n";
        return true;
    }
    $name = preg_replace('/:[0-9]*$/', '', strtolower($_SERVER['HTTP_HOST'] ?? ''));
    if (in_array($name, ['phpmyadmin.localhost', 'localhost', '127.0.0.1', '[::1]'], true)) {
        return false;
    }
    header('HTTP/1.1 421 Misdirected Request');
    header('Content-Type: text/plain; charset=utf-8');
    echo "This server answers only for phpmyadmin.localhost.\n";
    return true;
})();
)php";
  text.replace(text.find("{secret}"), 8, secret);
  return text;
}

std::optional<std::string> phpmyadmin_authorization() {
  const auto live = PHPMYADMIN_SLOT.live();
  if (!live || live->authorization.empty()) return std::nullopt;
  return live->authorization;
}

runtime::Task<Result<uint16_t>> start_phpmyadmin() {
  // Each record named in a statement of its own: g++ 12 destroyed a record declared in the
  // condition of an if in this coroutine at a place that held none (a crash at the second start).
  const std::optional<ToolProcess> running = PHPMYADMIN_SLOT.live();
  if (running) co_return running->port;
  co_await PHPMYADMIN_START_LOCK.lock();
  StartLockHeld held(PHPMYADMIN_START_LOCK);
  const std::optional<ToolProcess> started_meanwhile = PHPMYADMIN_SLOT.live();
  if (started_meanwhile) co_return started_meanwhile->port;
  auto started = co_await start_new_phpmyadmin();
  PHPMYADMIN_LAST_ERROR.set(started ? std::nullopt : std::optional<std::string>(started.error()));
  co_return started;
}

void stop_phpmyadmin() {
  end_tools(PHPMYADMIN_SLOT.take_for_stop());
}

bool phpmyadmin_running() { return PHPMYADMIN_SLOT.live().has_value(); }

std::optional<std::string> phpmyadmin_last_error() { return PHPMYADMIN_LAST_ERROR.get(); }

}  // namespace quarvo::tools
