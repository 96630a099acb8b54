#include <any>

#include "app/commands.hpp"
#include "config/probes.hpp"
#include "packages/installer.hpp"
#include "packages/local.hpp"
#include "packages/php_extensions.hpp"
#include "packages/removal.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::app {

void bind_package_commands(ipc::CommandTable& table) {
  table.bind_record("AddLocalPackageInput", [](const json::Value& v) -> Result<std::any> {
    auto input = packages::read_add_local_package_input(v);
    if (!input) return fail(std::move(input.error()));
    return std::any(std::move(*input));
  });
  table.bind_task("packages_install", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return co_await packages::packages_install(a.text("catalogId"));
  });
  table.bind_task("packages_uninstall", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return co_await packages::packages_uninstall(a.text("catalogId"));
  });
  table.bind_task("packages_remove", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return co_await packages::packages_remove(a.text("catalogId"));
  });
  table.bind_task("packages_add_local", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return co_await packages::packages_add_local(a.record<packages::AddLocalPackageInput>("input"));
  });
  table.bind_task("packages_php_extensions", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return co_await packages::packages_php_extensions(a.text("catalogId"), config::php_compiled_modules);
  });
}

}  // namespace quarvo::app
