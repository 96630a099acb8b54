#include "core/settings.hpp"

#include <array>
#include <cstdio>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "core/data_root.hpp"
#include "core/proxy_control.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace quarvo::core {
namespace {

constexpr std::array<std::string_view, 4> kShells = {"auto", "cmd", "gitbash", "powershell"};

bool is_known_shell(std::string_view s) {
  for (auto shell : kShells) {
    if (s == shell) return true;
  }
  return false;
}

// Serialises every load-change-save of settings.json: concurrent saves share one temporary name
// and would otherwise lose each other's change.
std::mutex SETTINGS_LOCK;

uint16_t port_or(const json::Value* v, uint16_t fallback) {
  if (v == nullptr || v->type() != json::Value::Type::Unsigned) return fallback;
  const uint64_t n = v->as_unsigned();
  return (n >= 1 && n <= 65535) ? static_cast<uint16_t>(n) : fallback;
}

std::optional<bool> flag(const json::Value* v) {
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

}  // namespace

std::filesystem::path settings_path() { return data_root() / "settings.json"; }

std::string settings_unreadable_text(std::string_view reason) {
  return fmt::format("Couldn't read settings.json: {}", reason);
}

Result<Settings> read_settings() {
  json::Value file;  // null when the file is missing or its text doesn't parse
  auto text = platform::read_file_if_present(settings_path());
  if (!text) return fail(settings_unreadable_text(text.error()));
  if (*text) {
    if (auto parsed = json::parse(**text)) file = std::move(*parsed);
  }
  Settings s;
  s.proxy_port = port_or(file.find("proxyPort"), 8080);
  s.https_port = port_or(file.find("httpsPort"), 8443);
  s.https_enabled = flag(file.find("httpsEnabled")).value_or(false);
  s.auto_start_envs = flag(file.find("autoStartEnvs")).value_or(false);
  s.minimize_to_tray = flag(file.find("minimizeToTray")).value_or(true);
  s.setup_done = flag(file.find("setupDone")).value_or(!file.is_null());
  if (const auto* shell = file.find("terminalShell");
      shell != nullptr && shell->is_string() && is_known_shell(shell->as_string())) {
    s.terminal_shell = shell->as_string();
  }
  const auto root = data_root();
  s.data_root = root.empty() ? std::string() : util::path_text(root);
  return s;
}

namespace {

// Why the settings file's text can't be read as settings: it isn't JSON, or isn't a JSON object.
// None when it is missing or sound; an error when it can't be read at all (which is no damage
// of its text: it is left as it is, and nothing is written).
Result<std::optional<std::string>> damage_of(const std::filesystem::path& path) {
  auto text = platform::read_file_if_present(path);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<std::string>();
  auto parsed = json::parse(**text);
  if (!parsed) return std::optional<std::string>(parsed.error());
  if (!parsed->is_object()) return std::optional<std::string>(json::invalid_type(*parsed, "a map"));
  return std::optional<std::string>();
}

// A damaged file is read as the defaults, and the first change would replace it unseen: it is
// kept beside as settings.json.damaged (over an older one) before the new file is written.
// False when the file can't be read at all: then nothing may be written over it.
bool keep_damaged(const std::filesystem::path& path) {
  const auto checked = damage_of(path);
  if (!checked) return false;
  const std::optional<std::string>& damage = *checked;
  if (!damage) return true;
  auto kept = path;
  kept += ".damaged";
  std::error_code ec;
  std::filesystem::rename(path, kept, ec);
  if (ec) {
    fmt::print(stderr, "[quarvo] settings.json can't be read ({}) and couldn't be kept as settings.json.damaged: {}\n",
               *damage, util::os_error_text(ec));
  } else {
    fmt::print(stderr, "[quarvo] settings.json can't be read ({}); it was kept as settings.json.damaged and the "
                       "settings start again from their defaults\n", *damage);
  }
  std::fflush(stderr);
  return true;
}

}  // namespace

void save_settings(const Settings& s) {
  json::Ordered doc = json::Ordered::object();
  doc["autoStartEnvs"] = s.auto_start_envs;
  doc["httpsEnabled"] = s.https_enabled;
  doc["httpsPort"] = s.https_port;
  doc["minimizeToTray"] = s.minimize_to_tray;
  doc["proxyPort"] = s.proxy_port;
  doc["setupDone"] = s.setup_done;
  doc["terminalShell"] = s.terminal_shell;
  const auto path = settings_path();
  if (path.has_parent_path() && !platform::create_dirs(path.parent_path())) return;
  if (!keep_damaged(path)) return;
  (void)platform::replace_file(path, platform::pid_temp_path(path), json::pretty(doc));
}

std::string serialize_settings(const Settings& s) {
  json::Ordered doc = json::Ordered::object();
  doc["proxyPort"] = s.proxy_port;
  doc["httpsEnabled"] = s.https_enabled;
  doc["httpsPort"] = s.https_port;
  doc["autoStartEnvs"] = s.auto_start_envs;
  doc["minimizeToTray"] = s.minimize_to_tray;
  doc["setupDone"] = s.setup_done;
  doc["terminalShell"] = s.terminal_shell;
  doc["dataRoot"] = s.data_root;
  return json::compact(doc);
}

Result<SettingsPatch> read_settings_patch(const json::Value& value) {
  SettingsPatch p;
  auto r = json::read_struct(value, "SettingsPatch",
                             {
                                 json::optional("proxyPort", p.proxy_port, json::read_u16),
                                 json::optional("httpsPort", p.https_port, json::read_u16),
                                 json::optional("autoStartEnvs", p.auto_start_envs, json::read_bool),
                                 json::optional("minimizeToTray", p.minimize_to_tray, json::read_bool),
                                 json::optional("setupDone", p.setup_done, json::read_bool),
                                 json::optional("terminalShell", p.terminal_shell, json::read_string),
                             });
  if (!r) return fail(r.error());
  return p;
}

Result<SettingsChange> change_settings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(SETTINGS_LOCK);
  auto before = read_settings();
  if (!before) return fail(std::move(before.error()));
  Settings working = *before;
  change(working);
  save_settings(working);
  auto after = read_settings();
  if (!after) return fail(std::move(after.error()));
  return SettingsChange{std::move(*before), std::move(*after)};
}

Result<std::string> system_get_settings() {
  auto settings = read_settings();
  if (!settings) return fail(std::move(settings.error()));
  return serialize_settings(*settings);
}

runtime::Task<Result<std::string>> system_set_settings(SettingsPatch patch) {
  const auto changed = change_settings([&patch](Settings& s) {
    if (patch.proxy_port && *patch.proxy_port != 0) s.proxy_port = *patch.proxy_port;
    if (patch.https_port && *patch.https_port != 0) s.https_port = *patch.https_port;
    if (patch.auto_start_envs) s.auto_start_envs = *patch.auto_start_envs;
    if (patch.minimize_to_tray) s.minimize_to_tray = *patch.minimize_to_tray;
    if (patch.setup_done) s.setup_done = *patch.setup_done;
    if (patch.terminal_shell && is_known_shell(*patch.terminal_shell)) {
      s.terminal_shell = *patch.terminal_shell;
    }
  });
  if (!changed) co_return fail(changed.error());
  const Settings before = changed->before;
  const Settings after = changed->after;
  ProxyControl* const proxy = proxy_control();
  if (proxy != nullptr) {
    if (after.proxy_port != before.proxy_port) {
      proxy->cancel_http_proxy();
      co_await proxy->restart_http_proxy(after.proxy_port);
    }
    if (after.https_port != before.https_port && after.https_enabled) {
      co_await proxy->start_https_listener(after.https_port);
    }
  }
  co_return serialize_settings(after);
}

}  // namespace quarvo::core
