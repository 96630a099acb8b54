#pragma once
// Picking a package version from its vendor's release list: `packages_releases` answers a kind's
// release list with the catalogue entries that already hold each version, and
// `packages_add_release` turns one release into a user entry (source "release") after asking
// the vendor's server whether its archive exists.

#include <optional>
#include <string>
#include <string_view>

#include "packages/entries.hpp"
#include "packages/releases.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::packages {

// The compact JSON array of the kind's releases, in list order: per row `version`, then `label`
// and `date` when the row has them, then `inCatalog` with the id of the first catalogue entry of
// that kind and exactly that version, when there is one.
runtime::Task<Result<std::string>> packages_releases(ServiceKind kind, ReleaseSource source);
runtime::Task<Result<std::string>> packages_releases(ServiceKind kind);

// The catalogue entry of release `version` of the kind: an entry of the catalogue that already
// has the kind, the version and the download address, or a new one stored in
// catalog.custom.json. The version is trimmed and loses its leading "v"s; it must then be three
// runs of digits joined by dots ("\"{}\" isn't a valid version (expected e.g. 8.1.30)."). A new
// entry is stored only after a HEAD request (or, when the server refuses HEAD with 403 or 405, a
// GET of the first byte) found the archive.
runtime::Task<Result<CatalogEntry>> add_release_package(ServiceKind kind, std::string version,
                                                        ReleaseSource source);
// The command body: the entry's compact answer, or the failure sentence.
runtime::Task<Result<std::string>> packages_add_release(ServiceKind kind, std::string version,
                                                        ReleaseSource source);
runtime::Task<Result<std::string>> packages_add_release(ServiceKind kind, std::string version);

// The PHP range of phpMyAdmin release `version`: the `php_versions` of its row in `rows` when it
// has one, otherwise by its first two numbers (4.9: ">=5.5,<8.0", 5.0: ">=7.1.3,<8.1",
// 5.1: ">=7.1.3,<8.3", 5.2: ">=7.2,<8.4", anything else ">=7.2").
std::string phpmyadmin_php_range(std::string_view version, const ReleaseRows& rows);

}  // namespace quarvo::packages
