#include "config/php_ini.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "config/files.hpp"
#include "packages/catalog.hpp"
#include "packages/php_extensions.hpp"
#include "util/utf8.hpp"

namespace quarvo::config {

namespace fs = std::filesystem;

namespace {

std::atomic<SmtpPortSource> SMTP_PORT_SOURCE{nullptr};

constexpr std::string_view kDefaultExtensions[] = {"openssl", "curl",      "mbstring",  "fileinfo",
                                                   "intl",    "gd",        "zip",       "pdo_mysql",
                                                   "pdo_pgsql", "pdo_sqlite", "sodium", "opcache"};

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_plain_key(std::string_view key) {
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Settings that would change php.ini beyond their own line are refused before anything is
// written: a key PHP wouldn't read as one name, a value with a line break in it.
Status check_settings(const std::map<std::string, std::string>& settings) {
  for (const auto& [raw_key, raw_value] : settings) {
    const std::string_view key = util::trim(raw_key);
    if (key.empty()) continue;
    if (!is_plain_key(key)) {
      return fail(fmt::format(
          "PHP setting \"{}\" can't be written to php.ini: a setting's name holds only letters, digits, "
          "\".\", \"_\" and \"-\". Change it in the PHP service settings.",
          comment_safe(key)));
    }
    if (has_control_char(util::trim(raw_value))) {
      return fail(fmt::format(
          "PHP setting \"{}\" can't be written to php.ini: its value holds a line break or another control "
          "character. Change it in the PHP service settings.",
          key));
    }
  }
  return {};
}

std::string quoted_path(const fs::path& path) { return "\"" + to_forward_slashes(path) + "\""; }

}  // namespace

void set_smtp_port_source(SmtpPortSource source) { SMTP_PORT_SOURCE.store(source); }

PhpIniSettings php_ini_settings(const records::ServiceConfig& service) {
  PhpIniSettings out;
  if (service.php) {
    out.extensions = service.php->extensions;
  } else {
    out.extensions.assign(std::begin(kDefaultExtensions), std::end(kDefaultExtensions));
  }
  out.settings = {{"memory_limit", "256M"},
                  {"upload_max_filesize", "64M"},
                  {"post_max_size", "64M"},
                  {"max_execution_time", "60"},
                  {"display_errors", "On"}};
  if (!packages::installed_for_kind(records::ServiceKind::Mailpit).empty()) {
    std::optional<uint16_t> port;
    if (SmtpPortSource source = SMTP_PORT_SOURCE.load()) port = source();
    out.settings["SMTP"] = "127.0.0.1";
    out.settings["smtp_port"] = std::to_string(port.value_or(1025));
    out.settings["sendmail_from"] = std::string(kSendmailFrom);
  }
  if (service.php) {
    for (const auto& [key, value] : service.php->ini) out.settings[key] = value;
  }
  return out;
}

std::vector<std::string> list_php_extensions(const fs::path& php_dir) {
  return packages::list_php_extensions(php_dir);
}

std::string format_ini_value(std::string_view raw) {
  const std::string_view v = util::trim(raw);
  if (v.empty()) return "\"\"";
  if (v.size() > 1 && v.front() == '"' && v.back() == '"') return std::string(v);
  const bool plain = std::all_of(v.begin(), v.end(),
                                 [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
  if (plain) return std::string(v);
  const bool has_operator = v.find_first_of("&|~^") != std::string_view::npos;
  const bool constant_expr = std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '&' || c == '|' ||
           c == '~' || c == '^' || c == '!' || c == '(' || c == ')';
  });
  if (has_operator && constant_expr) return std::string(v);
  std::string unquoted;
  for (char c : v) {
    if (c != '"') unquoted.push_back(c);
  }
  return "\"" + unquoted + "\"";
}

Result<RenderedPhpIni> render_php_ini(const fs::path& php_dir, const fs::path& data_dir,
                                      const std::vector<std::string>& extensions,
                                      const std::map<std::string, std::string>& settings,
                                      const std::set<std::string>& compiled_in) {
  if (auto ok = check_settings(settings); !ok) return fail(ok.error());
  const fs::path ext_dir = php_dir / "ext";
  const fs::path sessions = data_dir / "sessions";
  const fs::path tmp = data_dir / "tmp";
  const fs::path logs = data_dir / "logs";
  for (const fs::path& p : {ext_dir, sessions, tmp, logs}) {
    if (auto ok = check_conf_path(p); !ok) return fail(ok.error());
  }
  for (const fs::path& dir : {sessions, tmp, logs}) {
    if (auto made = create_dir_or_error(dir); !made) return fail(made.error());
  }

  const std::vector<std::string> files = list_php_extensions(php_dir);
  std::set<std::string> available;
  for (const auto& name : files) available.insert(util::ascii_lower(name));

  RenderedPhpIni result;
  std::string text =
      "; Generated by Quarvo on every start — do not edit.\n"
      "; Project overrides: .quarvo/php/overrides.ini\n"
      "\n";
  text += "extension_dir = " + quoted_path(ext_dir) + "\n";

  bool opcache_loaded = false;
  // First what the product's builds have compiled in and this build ships apart, in the order
  // that loads each after what it needs; a request for one of them adds no second line.
  std::set<std::string> seen;
  for (const auto& name : packages::built_in_extension_files(files, compiled_in)) {
    seen.insert(name);
    text += fmt::format("extension = {}\n", name);
  }
  for (const auto& requested : extensions) {
    const std::string name = util::ascii_lower(util::trim(requested));
    if (name.empty() || !seen.insert(name).second) continue;
    if (compiled_in.count(name) != 0) {
      // Built into the binary: present, and loading it again would be an error.
      if (name == "opcache") opcache_loaded = true;
    } else if (available.count(name) != 0) {
      const bool zend = name == "xdebug" || name == "opcache";
      text += fmt::format("{} = {}\n", zend ? "zend_extension" : "extension", name);
      if (name == "opcache") opcache_loaded = true;
    } else {
      result.warnings.push_back(
          fmt::format("PHP extension \"{}\" not found in {} — skipped", name, to_forward_slashes(ext_dir)));
    }
  }
  text += "\n";

  std::map<std::string, std::string> lines;
  lines["date.timezone"] = "UTC";
  if (opcache_loaded) lines["opcache.revalidate_freq"] = "0";
  for (const auto& [key, value] : settings) lines[std::string(util::trim(key))] = std::string(util::trim(value));
  lines["session.save_path"] = quoted_path(sessions);
  lines["upload_tmp_dir"] = quoted_path(tmp);
  lines["sys_temp_dir"] = quoted_path(tmp);
  lines["error_log"] = quoted_path(logs / "php_errors.log");
  lines["log_errors"] = "On";
  for (const auto& [key, value] : lines) {
    if (key.empty()) continue;
    text += fmt::format("{} = {}\n", key, format_ini_value(value));
  }

  result.path = data_dir / "php.ini";
  if (auto written = write_file_or_error(result.path, text); !written) return fail(written.error());
  return result;
}

}  // namespace quarvo::config
