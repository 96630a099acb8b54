#pragma once
// The questions every part asks of the catalogue: which packages exist for this platform, which
// are installed, which entry an id names, where an installed executable is, and the installed
// packages of a kind, newest first. Every query reads the list files afresh and takes no lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/entries.hpp"

namespace quarvo::packages {

// The catalogue's platform, fixed in the program.
inline constexpr std::string_view kCatalogPlatform = "win32";
inline constexpr std::string_view kCatalogArch = "x64";

// The built-in entries, then the user's entries, keeping those of the catalogue's platform in
// order. Nothing is merged: a user entry with a built-in id is listed too, after the built-ins.
std::vector<CatalogEntry> list_catalog();

// The registry rows whose folder exists, in registry order.
std::vector<InstalledPackage> list_installed();

// The first match of the id (exact bytes) in list_installed / list_catalog.
std::optional<InstalledPackage> find_installed(std::string_view catalog_id);
std::optional<CatalogEntry> find_catalog_entry(std::string_view catalog_id);

// The installed executable of a catalogue id: the row's folder joined with the entry's binPath
// (as this platform names the file), when it exists.
std::optional<std::filesystem::path> package_bin_path(std::string_view catalog_id);

struct InstalledExecutable {
  CatalogEntry entry;
  std::filesystem::path path;
};

// The installed packages of a kind whose executable exists, newest entry version first (equal
// versions keep registry order). Empty when none is installed.
std::vector<InstalledExecutable> installed_for_kind(ServiceKind kind);

// Command bodies: the compact JSON arrays of list_catalog and list_installed.
std::string packages_catalog();
std::string packages_installed();

}  // namespace quarvo::packages
