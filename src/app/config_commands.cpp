#include "app/commands.hpp"
#include "config/config_editor.hpp"
#include "config/php_settings.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::app {

void bind_config_commands(ipc::CommandTable& table, shell::Shell& shell) {
  table.bind_task("envs_read_config", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return config::envs_read_config(a.text("envId"), a.text("serviceId"));
  });
  table.bind_task("envs_test_config", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return co_await config::envs_test_config(a.text("envId"), a.text("serviceId"), a.text("content"));
  });
  table.bind_task("envs_write_config", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return co_await config::envs_write_config(a.text("envId"), a.text("serviceId"), a.text("content"),
                                                 a.opt_flag("force").value_or(false));
  });
  table.bind_quick("envs_reset_config", [](const ipc::Args& a) -> ipc::Answer {
    return config::envs_reset_config(a.text("envId"), a.text("serviceId"));
  });
  table.bind_quick("envs_open_config", [&shell](const ipc::Args& a) -> ipc::Answer {
    return config::envs_open_config(shell, a.text("envId"), a.text("serviceId"));
  });
  table.bind_task("envs_php_ini", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return co_await config::envs_php_ini(a.text("envId"), a.text("serviceId"));
  });
}

}  // namespace quarvo::app
