#include "packages/removal.hpp"

#include <system_error>

#include <fmt/format.h>

#include "packages/catalog.hpp"
#include "packages/common.hpp"
#include "packages/mailpit_hooks.hpp"
#include "packages/package_files.hpp"
#include "packages/system.hpp"
#include "records/env_file.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::packages {
namespace {

// Stops Mailpit on the blocking pool when it runs from the package (it may end a process tree).
runtime::Task<Status> stop_mailpit_first(std::string catalog_id) {
  auto stop = [catalog_id]() { mailpit_follow_ups().stop_mailpit_if_from_package(catalog_id); };
  try {
    co_await runtime::run_blocking(std::move(stop));
  } catch (const std::exception& e) {
    co_return fail(fmt::format("Stopping Mailpit failed: {}", e.what()));
  }
  co_return Status();
}

}  // namespace

Status remove_package_files(std::string_view catalog_id) {
  const auto entry = find_catalog_entry(catalog_id);
  if (!(entry && entry->source == "local") && is_plain_folder_name(catalog_id)) {
    std::error_code ec;
    std::filesystem::remove_all(packages_dir() / std::string(catalog_id), ec);
  }
  return change_installed([catalog_id](std::vector<InstalledPackage>& rows) -> Result<ListChange> {
    std::erase_if(rows, [&](const InstalledPackage& r) { return r.catalog_id == catalog_id; });
    return ListChange::Save;
  });
}

Status remove_custom_package(std::string_view catalog_id) {
  return change_custom_catalog([catalog_id](std::vector<CatalogEntry>& list) -> Result<ListChange> {
    std::erase_if(list, [&](const CatalogEntry& e) { return e.id == catalog_id; });
    return ListChange::Save;
  });
}

runtime::Task<Result<std::string>> packages_uninstall(std::string catalog_id) {
  auto stopped = co_await stop_mailpit_first(catalog_id);
  if (!stopped) co_return fail(std::move(stopped.error()));
  auto removed = remove_package_files(catalog_id);
  if (!removed) co_return fail(std::move(removed.error()));
  co_return std::string("null");
}

runtime::Task<Result<std::string>> packages_remove(std::string catalog_id) {
  auto stopped = co_await stop_mailpit_first(catalog_id);
  if (!stopped) co_return fail(std::move(stopped.error()));
  const auto entry = find_catalog_entry(catalog_id);
  if (!entry) co_return fail(fmt::format("Unknown package \"{}\"", catalog_id));
  if (entry->source == "builtin") {
    co_return fail(std::string("Built-in packages can't be removed. Uninstall it instead."));
  }
  if (entry->source == kSystemSource) {
    co_return fail(std::string("The system's own packages can't be removed. Uninstall it instead."));
  }
  // Whether a service uses it is asked of the environments as stored: unreadable, nothing goes.
  const auto envs = records::read_envs(records::envs_path());
  if (!envs) co_return fail(envs.error());
  for (const auto& env : *envs) {
    for (const auto& service : env.services) {
      if (service.catalog_id == catalog_id) {
        co_return fail(fmt::format("Used by {} ({}). Change or remove that service first.", env.name,
                                   service.name));
      }
    }
  }
  bool installed = false;
  for (const auto& row : load_installed()) installed = installed || row.catalog_id == catalog_id;
  if (installed) {
    auto removed = remove_package_files(catalog_id);
    if (!removed) co_return fail(std::move(removed.error()));
  }
  auto dropped = remove_custom_package(catalog_id);
  if (!dropped) co_return fail(std::move(dropped.error()));
  co_return std::string("null");
}

}  // namespace quarvo::packages
