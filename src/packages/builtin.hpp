#pragma once
// The built-in catalogue: the packages offered without any user action, each pinned to one
// version and one download, for every platform they are built for. Rebuilt on every call (the
// download URLs follow the configured vendor servers); nothing of it is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packages/entries.hpp"

namespace quarvo::packages {

// The 36 built-in entries in their fixed order: the 16 entries for win32-x64 among those of the
// other platforms.
std::vector<CatalogEntry> builtin_catalog();

// One Node.js line (major 22, 20 or 18, full version "22.9.0"): win32-x64, linux-x64,
// darwin-arm64, darwin-x64.
std::vector<CatalogEntry> node_catalog_entries(unsigned major, std::string_view version);

// The Mailpit entries, one per platform pair that has a release file, in the pair order
// (win32, x64), (win32, arm64), (linux, x64), (linux, arm64), (darwin, x64), (darwin, arm64).
std::vector<CatalogEntry> mailpit_catalog_entries(std::string_view id, std::string_view version);

struct MailpitFile {
  std::string file;     // "mailpit-windows-amd64.zip"
  std::string archive;  // "zip" or "tar.gz"
  bool operator==(const MailpitFile&) const = default;
};
// The Mailpit release file of a platform pair, or none for a platform other than "win32",
// "linux", "darwin" or an arch other than "x64", "arm64".
std::optional<MailpitFile> platform_names(std::string_view platform, std::string_view arch);

// One built-in entry (source "builtin").
CatalogEntry catalog_entry(std::string id, ServiceKind kind, std::string name, std::string version,
                           std::string description, std::string platform, std::string arch,
                           std::string download_url, std::string archive,
                           uint32_t strip_components, std::string bin_path,
                           std::optional<uint16_t> default_port, bool is_server);

}  // namespace quarvo::packages
