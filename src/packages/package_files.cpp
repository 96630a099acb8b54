#include "packages/package_files.hpp"

#include <fmt/format.h>

#include "core/data_root.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "platform/files.hpp"

namespace quarvo::packages {

std::mutex CUSTOM_CATALOG_LOCK;
std::mutex INSTALLED_LOCK;

namespace {

constexpr std::string_view kCustomCatalogFile = "catalog.custom.json";
constexpr std::string_view kInstalledFile = "installed.json";

template <class T>
Result<std::vector<T>> read_list(const std::filesystem::path& path,
                                 Result<T> (*read)(const json::Value&)) {
  auto text = platform::read_file(path);
  if (!text) return fail(std::move(text.error()));
  auto doc = json::parse(*text);
  if (!doc) return fail(std::move(doc.error()));
  return json::read_list(*doc, read);
}

template <class T>
Result<std::vector<T>> read_list_for_change(const std::filesystem::path& path,
                                            std::string_view file_name,
                                            Result<T> (*read)(const json::Value&)) {
  if (!platform::path_exists(path)) return std::vector<T>{};
  auto list = read_list(path, read);
  if (!list) {
    return fail(fmt::format("Couldn't read {} ({}); nothing was changed.", file_name, list.error()));
  }
  return list;
}

template <class T>
Status write_list(const std::filesystem::path& path, const std::filesystem::path& temp,
                  const std::vector<T>& list, json::Ordered (*document)(const T&)) {
  if (path.has_parent_path()) {
    if (auto made = platform::create_dirs(path.parent_path()); !made) return made;
  }
  json::Ordered doc = json::Ordered::array();
  for (const auto& item : list) doc.push_back(document(item));
  return platform::replace_file(path, temp, json::pretty(doc));
}

template <class T>
Status change_list(std::mutex& lock, const std::function<Result<std::vector<T>>()>& load,
                   const std::function<Result<ListChange>(std::vector<T>&)>& change,
                   Status (*save)(const std::vector<T>&)) {
  std::lock_guard guard(lock);
  auto list = load();
  if (!list) return fail(std::move(list.error()));
  auto changed = change(*list);
  if (!changed) return fail(std::move(changed.error()));
  if (*changed == ListChange::Keep) return {};
  return save(*list);
}

}  // namespace

std::filesystem::path custom_catalog_path() { return core::data_root() / kCustomCatalogFile; }

std::filesystem::path installed_path() { return core::data_root() / kInstalledFile; }

std::vector<CatalogEntry> load_custom_catalog() {
  auto list = read_list(custom_catalog_path(), read_catalog_entry);
  return list ? std::move(*list) : std::vector<CatalogEntry>{};
}

std::vector<InstalledPackage> load_installed() {
  auto list = read_list(installed_path(), read_installed_package);
  return list ? std::move(*list) : std::vector<InstalledPackage>{};
}

Result<std::vector<CatalogEntry>> load_custom_catalog_for_change() {
  return read_list_for_change(custom_catalog_path(), kCustomCatalogFile, read_catalog_entry);
}

Result<std::vector<InstalledPackage>> load_installed_for_change() {
  return read_list_for_change(installed_path(), kInstalledFile, read_installed_package);
}

Status save_custom_packages(const std::vector<CatalogEntry>& entries) {
  const auto path = custom_catalog_path();
  return write_list(path, platform::pid_temp_path(path), entries, catalog_entry_document);
}

Status save_installed(const std::vector<InstalledPackage>& rows) {
  const auto path = installed_path();
  return write_list(path, platform::pid_temp_path(path), rows, installed_package_document);
}

Status change_custom_catalog(
    const std::function<Result<ListChange>(std::vector<CatalogEntry>&)>& change) {
  return change_list<CatalogEntry>(CUSTOM_CATALOG_LOCK, load_custom_catalog_for_change, change,
                                   save_custom_packages);
}

Status change_installed(
    const std::function<Result<ListChange>(std::vector<InstalledPackage>&)>& change) {
  return change_list<InstalledPackage>(INSTALLED_LOCK, load_installed_for_change, change,
                                       save_installed);
}

}  // namespace quarvo::packages
