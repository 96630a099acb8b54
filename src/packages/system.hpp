#pragma once
// The catalogue entries of the system's own builds (platform/system_packages.hpp): one per build
// found, then one for each kind the system could provide and has no build of, whose install
// answers how to get it ("Not on this system: sudo apt install redis-server").
//
// An entry's id is the build's stem followed by "-system" ("php-8.2-system", "mariadb-system"):
// a system update changes the version, never the id, so the environments that use it keep it.
// Its version is what the program itself reports, asked again only when the program's file
// changes. Installing one downloads nothing: the package folder is a folder of links to the
// system's files, in the layout the launchers of its kind expect; uninstalling removes only that
// folder, never a file it links to.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/entries.hpp"
#include "platform/system_packages.hpp"
#include "util/result.hpp"

namespace quarvo::packages {

inline constexpr std::string_view kSystemSource = "system";

// Ends every question asked of the system's programs (their versions, PHP's folders) at once and
// asks none after it, for the quit: what a query then lists is what was known. Once.
void stop_version_questions();

// Whether the id may be one of a system build's ("<series>-system").
bool is_system_id(std::string_view catalog_id);

// One entry per build found, in the order of the search, then one per kind found nowhere.
std::vector<CatalogEntry> system_catalog_entries();

// Whether an entry stands for a kind this system has no build of (its description then says how
// to get one, and installing it answers that sentence).
bool system_build_missing(const CatalogEntry& entry);

// The kind of a system build's id as its stem tells it ("php-8.2-system": PHP; "mariadb-system":
// MySQL's kind), without looking at the system; none for any other id.
std::optional<ServiceKind> system_id_kind(std::string_view catalog_id);

// The entries of the builds the last listing of this run found (none before the first; an empty
// list for another platform's catalogue, which lists none), for a question that must not look at
// the system itself (one answered on the UI thread).
std::optional<std::vector<CatalogEntry>> listed_system_builds();

// The entry of an installed system build as far as it is known without looking at the system or
// asking a program: the entry of the last look of this run that listed it, else one made of the
// id and the row (the version the row recorded). None for an id of no system build.
std::optional<CatalogEntry> installed_system_entry(const InstalledPackage& row);

// Why an installed system build is no longer offered, for an id the catalogue doesn't list: its
// program is gone, or (asked now) reports a version of another series, which is another build's
// package; none for an id that isn't an installed system build. Asks the program: blocking.
std::optional<std::string> system_build_gone_text(std::string_view catalog_id);

// The build behind an entry of source "system" that the system has (none for a missing one).
std::optional<platform::SystemBuild> system_build_of(const CatalogEntry& entry);

// Makes `folder` (which must not exist yet) the package folder of the build: its folders, and a
// link for each file of its layout. Blocking.
Status lay_out_system_package(const platform::SystemBuild& build, const std::filesystem::path& folder);

namespace testing {
// The builds the catalogue sees instead of this system's; none: this system's again.
void set_system_builds(std::optional<std::vector<platform::SystemBuild>> builds);
// How long a program that gave no version goes unasked (30 s); tests shorten it.
void set_unknown_version_retry(std::chrono::milliseconds wait);
}  // namespace testing

}  // namespace quarvo::packages
