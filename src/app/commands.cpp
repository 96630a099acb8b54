#include "app/commands.hpp"

#include "app/system_commands.hpp"
#include "core/settings.hpp"
#include "packages/catalog.hpp"
#include "packages/custom.hpp"
#include "proxy/https_commands.hpp"
#include "records/env_file.hpp"
#include "terminal/sessions.hpp"
#include "terminal/shells.hpp"

namespace quarvo::app {
namespace {

template <class T, class Read>
ipc::RecordReader record_reader(Read read) {
  return [read](const json::Value& v) -> Result<std::any> {
    auto r = read(v);
    if (!r) return fail(std::move(r.error()));
    return std::any(std::move(*r));
  };
}

}  // namespace

void bind_commands(ipc::CommandTable& table, shell::Shell& shell) {
  table.bind_record("SettingsPatch", record_reader<core::SettingsPatch>(core::read_settings_patch));
  table.bind_record("AddCustomPackageInput",
                    record_reader<packages::AddCustomPackageInput>(packages::read_add_custom_package_input));

  table.bind_quick("envs_list", [](const ipc::Args&) -> ipc::Answer { return records::envs_list(); });
  table.bind_quick("envs_get", [](const ipc::Args& a) -> ipc::Answer {
    return records::envs_get(a.text("envId"));
  });
  table.bind_quick("envs_open_folder", [&shell](const ipc::Args& a) {
    return envs_open_folder(shell, a.text("envId"));
  });
  table.bind_quick("envs_open_browser", [&shell](const ipc::Args& a) {
    return envs_open_browser(shell, a.text("envId"));
  });
  table.bind_quick("envs_open_terminal", [](const ipc::Args& a) {
    return envs_open_terminal(a.text("envId"));
  });
  table.bind_quick("envs_open_editor", [](const ipc::Args& a) {
    return envs_open_editor(a.text("envId"));
  });

  // The list asks the system's own builds their versions (packages/system.hpp), a question that
  // may take a busy machine seconds: on the blocking pool, never on the UI thread, so that the
  // window and every other command go on meanwhile, and a quit ends the questions.
  table.bind_task("packages_catalog", [](ipc::Args) -> runtime::Task<ipc::Answer> {
    auto list = []() -> ipc::Answer { return packages::packages_catalog(); };
    co_return co_await runtime::run_blocking(std::move(list));
  });
  table.bind_quick("packages_installed", [](const ipc::Args&) -> ipc::Answer {
    return packages::packages_installed();
  });
  table.bind_task("packages_add_custom", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    // The catalogue file's change is blocking work: it runs on the pool.
    auto add = [input = a.record<packages::AddCustomPackageInput>("input")] {
      return packages::packages_add_custom(input);
    };
    co_return co_await runtime::run_blocking(std::move(add));
  });

  table.bind_quick("system_info", [](const ipc::Args&) -> ipc::Answer { return system_info(); });
  table.bind_quick("system_quit", [&shell](const ipc::Args&) { return system_quit(shell); });
  table.bind_quick("system_open_data_folder", [&shell](const ipc::Args&) {
    return system_open_data_folder(shell);
  });
  table.bind_quick("system_get_settings", [](const ipc::Args&) -> ipc::Answer {
    return core::system_get_settings();
  });
  table.bind_task("system_set_settings", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return co_await core::system_set_settings(a.record<core::SettingsPatch>("patch"));
  });
  table.bind_task("system_enable_https", [](ipc::Args) { return proxy::system_enable_https(); });
  table.bind_task("system_disable_https", [](ipc::Args a) { return proxy::system_disable_https(a.flag("removeCa")); });
  table.bind_task("system_https_status", [](ipc::Args) { return proxy::system_https_status(); });
  table.bind_task("system_pick_folder", [&shell](ipc::Args) { return system_pick_folder(shell); });

  table.bind_quick("terminal_shells", [](const ipc::Args&) -> ipc::Answer {
    return terminal::terminal_shells();
  });
  table.bind_quick("terminal_open", [](const ipc::Args& a) -> ipc::Answer {
    return terminal::terminal_open(a.text("envId"), a.u16("cols"), a.u16("rows"));
  });
  table.bind_quick("terminal_write", [](const ipc::Args& a) -> ipc::Answer {
    if (auto written = terminal::terminal_write(a.text("id"), a.text("data")); !written) {
      return fail(written.error());
    }
    return "null";
  });
  table.bind_quick("terminal_resize", [](const ipc::Args& a) -> ipc::Answer {
    if (auto resized = terminal::terminal_resize(a.text("id"), a.u16("cols"), a.u16("rows")); !resized) {
      return fail(resized.error());
    }
    return "null";
  });
  table.bind_quick("terminal_close", [](const ipc::Args& a) -> ipc::Answer {
    terminal::terminal_close(a.text("id"));
    return "null";
  });

  bind_store_commands(table);
  bind_package_commands(table);
  bind_release_commands(table);
  bind_service_commands(table);
  bind_config_commands(table, shell);
  bind_tool_commands(table, shell);
  bind_blueprint_commands(table);
}

}  // namespace quarvo::app
