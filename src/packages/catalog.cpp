#include "packages/catalog.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "packages/builtin.hpp"
#include "packages/package_files.hpp"
#include "packages/system.hpp"
#include "packages/version.hpp"
#include "platform/executables.hpp"
#include "platform/system_packages.hpp"

namespace quarvo::packages {
namespace {

// Something exists at the path (links followed); a path whose existence can't be established
// counts as missing.
bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec) && !ec;
}

bool on_platform(const CatalogEntry& e, const CatalogPlatform& where) {
  return e.platform == where.platform && e.arch == where.arch;
}

template <class T, class F>
std::string json_array(const std::vector<T>& items, F serialize) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += serialize(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace

CatalogPlatform current_catalog_platform() {
  if (const char* named = std::getenv(std::string(kCatalogPlatformVariable).c_str()); named != nullptr) {
    const std::string_view text = named;
    if (const size_t slash = text.find('/'); slash != std::string_view::npos && slash > 0 && slash + 1 < text.size()) {
      return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
    }
  }
  const auto here = platform::catalog_platform();
  return {std::string(here.platform), std::string(here.arch)};
}

namespace {
bool is_this_machines(const CatalogPlatform& where) {
  const auto here = platform::catalog_platform();
  return where.platform == here.platform && where.arch == here.arch;
}
}  // namespace

namespace {

// The catalogue, with the system's builds or without them: only a query that may meet one of
// their ids looks at the system's programs.
std::vector<CatalogEntry> catalog_with(bool system_builds) {
  const CatalogPlatform where = current_catalog_platform();
  std::vector<CatalogEntry> out;
  for (auto& e : builtin_catalog()) {
    if (on_platform(e, where)) out.push_back(std::move(e));
  }
  if (system_builds && is_this_machines(where)) {
    for (auto& e : system_catalog_entries()) out.push_back(std::move(e));
  }
  for (auto& e : load_custom_catalog()) {
    if (on_platform(e, where)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::vector<CatalogEntry> list_catalog() { return catalog_with(true); }

std::vector<InstalledPackage> list_installed() {
  std::vector<InstalledPackage> out;
  for (auto& row : load_installed()) {
    if (present(std::filesystem::path(row.dir))) out.push_back(std::move(row));
  }
  return out;
}

std::optional<InstalledPackage> find_installed(std::string_view catalog_id) {
  for (auto& row : list_installed()) {
    if (row.catalog_id == catalog_id) return std::move(row);
  }
  return std::nullopt;
}

std::optional<CatalogEntry> find_catalog_entry(std::string_view catalog_id) {
  for (auto& e : catalog_with(is_system_id(catalog_id))) {
    if (e.id == catalog_id) return std::move(e);
  }
  return std::nullopt;
}

namespace {

// The installed executable of the row's package: a relative binPath goes below the folder; one
// that begins with a separator stands for itself.
std::optional<std::filesystem::path> executable_in(const InstalledPackage& row, const CatalogEntry& entry) {
  for (const auto& file : platform::executable_file_names(entry.bin_path)) {
    auto path = std::filesystem::path(row.dir) / file;
    if (present(path)) return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> package_bin_path(std::string_view catalog_id) {
  const auto row = find_installed(catalog_id);
  if (!row) return std::nullopt;
  const auto entry = find_catalog_entry(catalog_id);
  if (!entry) return std::nullopt;
  return executable_in(*row, *entry);
}

std::optional<CatalogEntry> find_known_entry(std::string_view catalog_id) {
  if (system_id_kind(catalog_id)) {
    const auto row = find_installed(catalog_id);
    return row ? installed_system_entry(*row) : std::nullopt;
  }
  return find_catalog_entry(catalog_id);
}

std::vector<InstalledExecutable> installed_for_kind(ServiceKind kind) {
  // By kind first, and a system build's kind by its id: the system's builds are never looked at
  // here, so that a save, a tool's status and a launch plan ask no program and list no folder.
  std::optional<std::vector<CatalogEntry>> catalog;  // the built-in and user entries, read once
  std::vector<InstalledExecutable> out;
  for (const auto& row : list_installed()) {
    std::optional<CatalogEntry> entry;
    if (const auto system_kind = system_id_kind(row.catalog_id)) {
      if (*system_kind != kind) continue;
      entry = installed_system_entry(row);
    } else {
      if (!catalog) catalog = catalog_with(false);
      const auto found = std::find_if(catalog->begin(), catalog->end(), [&](const CatalogEntry& e) {
        return e.id == row.catalog_id && e.kind == kind;
      });
      if (found != catalog->end()) entry = *found;
    }
    if (!entry) continue;
    auto path = executable_in(row, *entry);
    if (!path) continue;
    out.push_back({std::move(*entry), std::move(*path)});
  }
  std::stable_sort(out.begin(), out.end(), [](const InstalledExecutable& a, const InstalledExecutable& b) {
    return compare_versions(a.entry.version, b.entry.version) > 0;
  });
  return out;
}

std::optional<CatalogEntry> preferred_package(ServiceKind kind) {
  if (auto installed = installed_for_kind(kind); !installed.empty()) return std::move(installed.front().entry);
  std::optional<CatalogEntry> first;
  for (auto& e : list_catalog()) {
    if (e.kind != kind) continue;
    if (e.source == kSystemSource && !system_build_missing(e)) return std::move(e);
    if (!first) first = std::move(e);
  }
  return first;
}

std::vector<std::string> other_platform_ids() {
  const CatalogPlatform where = current_catalog_platform();
  std::set<std::string, std::less<>> here;
  std::vector<CatalogEntry> elsewhere;
  for (auto& e : builtin_catalog()) {
    if (on_platform(e, where)) {
      here.insert(e.id);
    } else {
      elsewhere.push_back(std::move(e));
    }
  }
  for (auto& e : load_custom_catalog()) {
    if (on_platform(e, where)) {
      here.insert(e.id);
    } else {
      elsewhere.push_back(std::move(e));
    }
  }
  std::vector<std::string> out;
  for (auto& e : elsewhere) {
    if (!here.contains(e.id) && std::find(out.begin(), out.end(), e.id) == out.end()) out.push_back(std::move(e.id));
  }
  return out;
}

bool offered_elsewhere(std::string_view catalog_id) {
  if (find_catalog_entry(catalog_id)) return false;
  if (is_system_id(catalog_id)) return true;
  const auto ids = other_platform_ids();
  return std::find(ids.begin(), ids.end(), catalog_id) != ids.end();
}

std::string package_missing_text(std::string_view catalog_id, ServiceKind kind) {
  const std::string not_installed = fmt::format("Package {} isn't installed. Install it from Packages.", catalog_id);
  if (find_catalog_entry(catalog_id)) return not_installed;
  // An installed build of the system's whose program went, or changed series.
  if (auto gone = system_build_gone_text(catalog_id)) return std::move(*gone);
  if (!offered_elsewhere(catalog_id)) return not_installed;
  // Another platform's package: the one of this platform's to run the service on instead, which
  // is installed (the newest), else which to install, else how to get one.
  if (const auto installed = installed_for_kind(kind); !installed.empty()) {
    const CatalogEntry& other = installed.front().entry;
    return fmt::format("Package {} doesn't run on this system. Switch the service to {} {} ({}) from its row on "
                       "the Services tab.",
                       catalog_id, other.name, other.version, other.id);
  }
  const auto other = preferred_package(kind);
  if (!other) return not_installed;
  if (system_build_missing(*other)) {
    return fmt::format("Package {} doesn't run on this system, and it has no {} yet. {}", catalog_id, other->name,
                       other->description);
  }
  return fmt::format("Package {} doesn't run on this system. Install {} {} ({}) from Packages, then switch the "
                     "service to it from its row on the Services tab.",
                     catalog_id, other->name, other->version, other->id);
}

std::string packages_catalog() { return json_array(list_catalog(), catalog_entry_serialize); }

std::string packages_installed() { return json_array(list_installed(), installed_package_json); }

}  // namespace quarvo::packages
