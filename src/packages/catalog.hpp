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

// The catalogue's platform: the one Quarvo runs on ("win32" and "x64" on Windows,
// platform/system_packages.hpp), which every entry the program creates carries. The variable
// QUARVO_CATALOG_PLATFORM ("win32/x64") names another, whose catalogue is then listed as a
// machine of that platform sees it, without this system's builds: the tests of the catalogue of
// another platform (the product's own, Windows, anywhere) set it.
inline constexpr std::string_view kCatalogPlatformVariable = "QUARVO_CATALOG_PLATFORM";
struct CatalogPlatform {
  std::string platform;
  std::string arch;
  bool operator==(const CatalogPlatform&) const = default;
};
CatalogPlatform current_catalog_platform();

// The built-in entries of the catalogue's platform, then the entries of the system's own builds
// (packages/system.hpp; none on Windows, nor for a platform other than the one Quarvo runs on),
// then the user's entries of the catalogue's platform, in order. Nothing is merged: a user entry
// with a built-in id is listed too, after the built-ins.
std::vector<CatalogEntry> list_catalog();

// The registry rows whose folder exists, in registry order.
std::vector<InstalledPackage> list_installed();

// The first match of the id (exact bytes) in list_installed / list_catalog.
std::optional<InstalledPackage> find_installed(std::string_view catalog_id);
std::optional<CatalogEntry> find_catalog_entry(std::string_view catalog_id);

// The installed executable of a catalogue id: the row's folder joined with the entry's binPath
// (as this platform names the file), when it exists.
std::optional<std::filesystem::path> package_bin_path(std::string_view catalog_id);

// The entry of the id as far as it is known without looking at the system's own builds: for a
// system build's id the installed one's (installed_system_entry), none when it isn't installed;
// for any other id find_catalog_entry's. For what a save writes (phpMyAdmin's server names).
std::optional<CatalogEntry> find_known_entry(std::string_view catalog_id);

struct InstalledExecutable {
  CatalogEntry entry;
  std::filesystem::path path;
};

// The installed packages of a kind whose executable exists, newest entry version first (equal
// versions keep registry order). Empty when none is installed. Looks at no system build: those
// installed are taken as installed_system_entry knows them.
std::vector<InstalledExecutable> installed_for_kind(ServiceKind kind);

// The package a service of the kind is best given on this platform: the newest installed one,
// else the newest build the system has, else the first entry of the kind the catalogue lists (a
// download, or the entry that says how to get the system's); none when it lists none.
std::optional<CatalogEntry> preferred_package(ServiceKind kind);

// The ids that other platforms' catalogues list and this one's doesn't: built-in entries of
// another platform and the user's entries made for one, each once.
std::vector<std::string> other_platform_ids();

// Whether an id names a package of another platform's that this one doesn't offer: one of
// other_platform_ids, or a system build's id ("<series>-system", of the machine that found it)
// that this catalogue doesn't list. An id no catalogue lists is none.
bool offered_elsewhere(std::string_view catalog_id);

// Why a service can't start on the package it names: "Package {} isn't installed. Install it
// from Packages."; for a package of another platform's (offered_elsewhere: an environment made
// on another), "doesn't run on this system" with the installed package of the kind to switch the
// service to, else the one to install (preferred_package), else how to get one.
std::string package_missing_text(std::string_view catalog_id, ServiceKind kind);

// Command bodies: the compact JSON arrays of list_catalog and list_installed.
std::string packages_catalog();
std::string packages_installed();

}  // namespace quarvo::packages
