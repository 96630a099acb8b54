#pragma once
// The two records of the package catalogue: CatalogEntry, one installable or local package for
// one platform, and InstalledPackage, one row of the installed registry. Both are read strictly
// and written with their keys in declared order.

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.hpp"
#include "json/write.hpp"
#include "records/records.hpp"
#include "util/result.hpp"

namespace quarvo::packages {

using records::ServiceKind;

struct CatalogEntry {
  std::string id;
  ServiceKind kind = ServiceKind::Custom;
  std::string name;
  std::string version;
  std::string description;
  std::string platform;      // "win32", "linux" or "darwin"
  std::string arch;          // "x64" or "arm64"
  std::string download_url;  // empty for a package in a local folder
  std::string archive;       // "zip" or "tar.gz"
  uint32_t strip_components = 0;
  std::string bin_path;  // relative to the package folder, "/" separators
  std::optional<uint16_t> default_port;
  bool is_server = false;
  std::string source;  // "builtin", "release", "url" or "local"
  bool operator==(const CatalogEntry&) const = default;
};

struct InstalledPackage {
  std::string catalog_id;
  std::string version;
  std::string dir;           // absolute folder of the installed package
  std::string installed_at;  // RFC 3339, UTC
  bool operator==(const InstalledPackage&) const = default;
};

// Readers. Every key of an entry is required except `defaultPort` (absent or null: none) and
// `source` (absent: "builtin"; null is refused); all four keys of a row are required. Unknown
// keys are skipped; a key given twice fails.
Result<CatalogEntry> read_catalog_entry(const json::Value& v);
Result<InstalledPackage> read_installed_package(const json::Value& v);

// The documents written to the files and answered over IPC: keys in declared order,
// `defaultPort` left out when it is none.
json::Ordered catalog_entry_document(const CatalogEntry& entry);
json::Ordered installed_package_document(const InstalledPackage& row);

// The compact answer forms.
std::string catalog_entry_serialize(const CatalogEntry& entry);
// The answer of a command that made an entry (the same compact form).
std::string package_record_json(const CatalogEntry& entry);
std::string installed_package_json(const InstalledPackage& row);

}  // namespace quarvo::packages
