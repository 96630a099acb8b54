#include "app/startup.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "app/lifecycle.hpp"
#include "app/services.hpp"
#include "core/data_root.hpp"
#include "core/proxy_control.hpp"
#include "core/settings.hpp"
#include "packages/install_repair.hpp"
#include "platform/files.hpp"
#include "platform/instance.hpp"
#include "platform/protect.hpp"
#include "process/crash_record.hpp"
#include "records/env_file.hpp"
#include "store/removal_paths.hpp"
#include "store/scaffold.hpp"

namespace quarvo::app {

std::filesystem::path data_root_in(const std::filesystem::path& app_data_dir) { return app_data_dir / "quarvo"; }

namespace {

// The folders that removals of an earlier run moved aside and didn't get to delete (their paths
// are free already): listed now, before any command of this run can begin a removal, and deleted
// on the blocking pool, however long that takes.
void finish_interrupted_removals_later() {
  auto left = store::find_interrupted_removals();
  if (left.folders.empty() && left.records.empty()) return;
  auto finish = [left = std::move(left)] { store::finish_interrupted_removals(left); };
  runtime::spawn(runtime::run_blocking(std::move(finish)), "finishing interrupted removals");
}

}  // namespace

Status setup_app(shell::Shell& shell) {
  auto base = shell.app_data_dir();
  if (!base) return fail(base.error());
  const auto root = data_root_in(*base);
  // Every file of the program lies in it (environments' variables, keys, databases): the user's
  // alone, made so or narrowed to that.
  if (auto made = platform::create_private_dir(root, true); !made) return made;
  core::set_data_root(root);

  remove_dead_temp_files();
  migrate_package_folder();
  // What an earlier run left half done when it ended: installs, creations, running services.
  packages::repair_interrupted_installs();
  store::remove_unsaved_project_folders();
  finish_interrupted_removals_later();
  process::begin_ending_left_over_processes();

  core::set_app_handle(&shell);

  shell::TrayConfig tray;
  tray.id = "main";
  tray.tooltip = "Quarvo";
  tray.menu = {{"show", "Show Quarvo"}, {"start_all", "Start all"}, {"stop_all", "Stop all"}, {"quit", "Quit"}};
  tray.menu_on_left_click = false;
  tray.on_icon_event = [&shell](shell::TrayClick click) { on_tray_icon_event(shell, click); };
  tray.on_menu_event = [&shell](const std::string& id) { on_tray_menu_event(shell, id); };
  if (auto made = shell.create_tray(std::move(tray)); !made) return made;

  (void)running_tasks()->start(run_startup(), "start-up");
  return {};
}

void remove_dead_temp_files() {
  constexpr std::string_view kDataFiles[] = {"environments.json", "settings.json", "catalog.custom.json",
                                             "installed.json", process::kCrashRecordFile,
                                             platform::kInstanceLockFile};
  constexpr std::string_view kKeyFiles[] = {"user.key"};
  const auto root = core::data_root();
  size_t removed = platform::remove_dead_writers_files(root, kDataFiles);
  // The registry's temporary file once had no process id in its name; no running Quarvo writes it.
  std::error_code ec;
  if (std::filesystem::is_regular_file(root / "installed.json.tmp", ec) &&
      std::filesystem::remove(root / "installed.json.tmp", ec)) {
    ++removed;
  }
  if (auto key = platform::protection_key_path()) removed += platform::remove_dead_writers_files(key->parent_path(), kKeyFiles);
  if (auto envs = records::read_envs(records::envs_path())) {
    for (const auto& env : *envs) {
      for (const char* kind : {"php", "nginx", "apache"}) {
        removed += platform::remove_dead_writers_files(std::filesystem::path(env.path) / ".quarvo" / kind, {});
      }
    }
  }
  if (removed > 0) {
    std::fprintf(stderr, "[quarvo] removed %zu temporary file%s left by Quarvo processes that ended during a save\n",
                 removed, removed == 1 ? "" : "s");
    std::fflush(stderr);
  }
}

namespace {

void report(const std::string& line) {
  std::fprintf(stderr, "[quarvo] %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

runtime::Task<void> run_startup() {
  Services& parts = services();
  // The system's programs are asked their versions only by a query that lists them (the page's
  // first load does): a start that never looks at the packages runs no program for them, and a
  // quit or a kill leaves none of them running.
  parts.tools->refresh_phpmyadmin_config();
  // Settings that can't be read are never taken for the defaults: what needs them (the proxy's
  // ports, HTTPS, the automatic start) doesn't start, and the reason is told.
  const auto settings = core::read_settings();
  if (!settings) report(fmt::format("{} The proxy and the environments weren't started.", settings.error()));
  core::ProxyControl* const proxy = core::proxy_control();
  if (proxy != nullptr && settings) {
    co_await proxy->restart_http_proxy(settings->proxy_port);
    if (settings->https_enabled) co_await proxy->start_https_listener(settings->https_port);
  }
  co_await parts.tools->start_mailpit_logged();
  if (!settings || !settings->auto_start_envs) co_return;
  const auto envs = records::read_envs(records::envs_path());
  if (!envs) {
    report(fmt::format("{} The environments weren't started.", envs.error()));
    co_return;
  }
  for (const auto& env : *envs) {
    // A failing environment is neither reported nor a reason to stop.
    (void)co_await parts.supervisor->start_all_services(env.id);
  }
}

}  // namespace quarvo::app
