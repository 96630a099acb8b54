#pragma once
// Entries the user adds: the download-address command (packages_add_custom), the base record of
// every user entry, the rule that gives a new entry its catalogue id, and the executables a
// package of each kind is expected to have.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "packages/entries.hpp"
#include "util/result.hpp"

namespace quarvo::packages {

// The `input` argument of packages_add_custom.
struct AddCustomPackageInput {
  ServiceKind kind = ServiceKind::Custom;
  std::string name;          // blank: the kind's display name
  std::string version;       // must not be blank
  std::string download_url;  // https, ending in .zip, .tar.gz or .tgz
  std::string bin_path;      // blank: the kind's default executable
  std::optional<uint16_t> default_port;
  bool operator==(const AddCustomPackageInput&) const = default;
};

// An object with the keys kind, name, version, downloadUrl, binPath (all required) and
// defaultPort (optional, null for none), or the same values as a JSON array in that order
// (defaultPort may be left off the end). Errors in the readers' style ("missing field `version`",
// "invalid length 4, expected struct AddCustomPackageInput with 6 elements", "element 2: ...").
Result<AddCustomPackageInput> read_add_custom_package_input(const json::Value& v);

// The base record of a user entry: no id yet, platform "win32"/"x64", archive "zip", nothing
// else set.
CatalogEntry new_package_entry(ServiceKind kind, std::string name, std::string version,
                               std::string source);

// The id for a new user entry: "<kind>-<version slug>", made unique against every built-in id
// (all platforms) and every id of `custom` (the list as just loaded) by "-local" (for source
// "local") and then "-2", "-3", ... The caller holds CUSTOM_CATALOG_LOCK from loading the list
// until it has saved the entry with this id.
std::string register_local_package(const CatalogEntry& entry, const std::vector<CatalogEntry>& custom);

// The executables a package of the kind is expected to hold, first choice first (none for
// custom): "php.exe", "bin/mariadbd.exe" then "bin/mysqld.exe", ...
std::span<const std::string_view> default_bin_names(ServiceKind kind);

// Checks the input, then stores a new entry of source "url" in catalog.custom.json under
// CUSTOM_CATALOG_LOCK. No network access. Fails with the sentence of the first failed check, or
// the writer's error (the file is then unchanged).
Result<CatalogEntry> add_custom_package(const AddCustomPackageInput& input);

// The command body: the new entry's compact answer, or the failure sentence.
Result<std::string> packages_add_custom(const AddCustomPackageInput& input);

}  // namespace quarvo::packages
