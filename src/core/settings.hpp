#pragma once
// The user's settings in settings.json in the data root. There is no copy in memory: every reader
// loads the file when it needs a value, and every writer loads, changes and saves.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::core {

struct Settings {
  uint16_t proxy_port = 8080;
  bool https_enabled = false;
  uint16_t https_port = 8443;
  bool auto_start_envs = false;
  bool minimize_to_tray = true;
  bool setup_done = false;
  std::string terminal_shell = "auto";  // "auto", "cmd", "gitbash" or "powershell"
  std::string data_root;                // for display; never stored

  bool operator==(const Settings&) const = default;
};

// The argument of system_set_settings: every field optional, absent and null alike leave the
// setting as it is.
struct SettingsPatch {
  std::optional<uint16_t> proxy_port;
  std::optional<uint16_t> https_port;
  std::optional<bool> auto_start_envs;
  std::optional<bool> minimize_to_tray;
  std::optional<bool> setup_done;
  std::optional<std::string> terminal_shell;
};

// settings.json in the data root ("settings.json" in the working folder while it is unset).
std::filesystem::path settings_path();

// "Couldn't read settings.json: <reason>".
std::string settings_unreadable_text(std::string_view reason);

// Reads the file; never writes. Each key takes its default alone when it is missing or invalid,
// and a missing file or a text that isn't JSON gives the defaults. A file that is there but
// can't be opened or read (too many open files, access denied, an I/O error, a folder of that
// name) fails with settings_unreadable_text: it is never taken for the defaults, which would
// show the first-run set-up again and have its save written over the user's settings.
Result<Settings> read_settings();

// Writes the seven stored keys. A failure leaves the previous file and is not reported, so callers
// load again afterwards to see what was stored. A settings.json that is there but isn't a JSON
// object is first kept as settings.json.damaged (replacing an older one), with one line on
// standard error; one that can't be read is never written over.
void save_settings(const Settings& settings);

// The answer form: compact JSON, the eight fields in record order.
std::string serialize_settings(const Settings& settings);

// Reads a SettingsPatch from a command argument.
Result<SettingsPatch> read_settings_patch(const json::Value& value);

// One load-change-save of settings.json, serialised with every other one in the process.
// `before` is the file as loaded first, `after` as loaded again after the save. A file that
// can't be read fails it before anything is changed.
struct SettingsChange {
  Settings before;
  Settings after;
};
Result<SettingsChange> change_settings(const std::function<void(Settings&)>& change);

// The bodies of the two settings commands; a file that can't be read fails them with its reason.
Result<std::string> system_get_settings();
runtime::Task<Result<std::string>> system_set_settings(SettingsPatch patch);

}  // namespace quarvo::core
