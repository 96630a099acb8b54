#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/update_check.hpp"
#include "packages/release_entries.hpp"

namespace quarvo::app {

void bind_release_commands(ipc::CommandTable& table) {
  table.bind_task("packages_releases", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return co_await packages::packages_releases(a.kind("kind"));
  });
  table.bind_task("packages_add_release", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return co_await packages::packages_add_release(a.kind("kind"), a.text("version"));
  });
  table.bind_task("system_check_update", [](ipc::Args) -> runtime::Task<ipc::Answer> {
    co_return update_info_json(co_await check_for_update(app_version()));
  });
}

}  // namespace quarvo::app
