#pragma once
// The readers of the vendors' release indexes, one per browsable kind. Each fetches its
// vendor's document(s) with fetch_text, keeps the Windows x64 ZIP builds of recent enough
// versions and returns them as rows in index order (list_releases sorts, deduplicates and caches
// them). HTML listings are scanned with fixed patterns, JSON indexes read strictly into records.
// The scanning and reading steps are plain functions of the document text, below the readers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "packages/releases.hpp"
#include "runtime/runtime.hpp"
#include "util/regex.hpp"
#include "util/result.hpp"

namespace quarvo::packages {

// The reader of a browsable kind (an empty list for any other kind).
runtime::Task<Result<ReleaseRows>> read_vendor_releases(ServiceKind kind, net::ClientOptions options);

runtime::Task<Result<ReleaseRows>> node_releases(net::ClientOptions options);
runtime::Task<Result<ReleaseRows>> php_releases(net::ClientOptions options);
runtime::Task<Result<ReleaseRows>> python_releases(net::ClientOptions options);
runtime::Task<Result<ReleaseRows>> mariadb_releases(net::ClientOptions options);
runtime::Task<Result<ReleaseRows>> nginx_releases(net::ClientOptions options);
runtime::Task<Result<ReleaseRows>> apache_releases(net::ClientOptions options);
runtime::Task<Result<ReleaseRows>> phpmyadmin_releases(net::ClientOptions options);
runtime::Task<Result<ReleaseRows>> mailpit_releases(net::ClientOptions options);

// Whether the version's numbers (version_parts) are not below the minimum's, compared from the
// left; a list that is a prefix of the other is the smaller. 3.5.0 and 3.5 pass 3.5; 3.4.10
// doesn't.
bool version_at_least(std::string_view version, const std::vector<uint64_t>& minimum);

// Group 1 of every match whose version is at least the minimum, in byte order, each text once.
std::vector<std::string> collect_captures(std::string_view page, const util::Regex& pattern,
                                          const std::vector<uint64_t>& minimum);

// Python: the /ftp/python/ listing's folders of 3.5 and later; MariaDB: the root listing's
// folders of 10.5 and later. In byte order of the versions.
ReleaseRows python_release_rows(std::string_view page);
ReleaseRows mariadb_release_rows(std::string_view page);

// Node.js: /dist/index.json, an array of these.
struct NodeDist {
  std::string version;  // "v22.9.0"
  bool lts = false;     // the index's `lts` is a string
  std::optional<std::string> date;
  std::vector<std::string> files;  // "win-x64-zip", "win-x64-msi", ...
  bool operator==(const NodeDist&) const = default;
};
Result<std::vector<NodeDist>> read_node_index(std::string_view text);
ReleaseRows node_release_rows(const std::vector<NodeDist>& index);

// PHP: the best build of each version seen so far. A build from the current page beats one from
// the archive page; on the same page the better toolset (vs17 > vs16 > vc15 > vc14) wins; a tie
// keeps the first.
struct PhpBuild {
  bool current = false;
  int rank = 0;
  std::string url;
  bool operator==(const PhpBuild&) const = default;
};
using PhpBuilds = std::map<std::string, PhpBuild>;
void scan_php_page(std::string_view page, std::string_view page_url, bool current, PhpBuilds& builds);
ReleaseRows php_release_rows(const PhpBuilds& builds);

// nginx: the zip links of 1.20 and later with their listing dates, in page order; even second
// numbers are "Stable", odd ones "Mainline". No such link: "Unexpected {host} download listing."
Result<ReleaseRows> nginx_release_rows(std::string_view page);

// Apache Lounge: the links of one page's toolset ("VS17" or "VS18"), the first link of each
// version, in page order.
ReleaseRows parse_apache_release_page(std::string_view page, std::string_view toolset);

// phpMyAdmin: /home_page/version.json, `releases` an array of these.
struct PmaRelease {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> php_versions;
  bool operator==(const PmaRelease&) const = default;
};
Result<std::vector<PmaRelease>> read_phpmyadmin_index(std::string_view text);
// The releases with three-number versions, in index order, before sorting and labelling.
ReleaseRows phpmyadmin_release_rows(const std::vector<PmaRelease>& releases);

// Mailpit: the code-hosting service's release list, an array of these.
struct GhAsset {
  std::string name;
  std::string browser_download_url;
  bool operator==(const GhAsset&) const = default;
};
struct GhRelease {
  std::string tag_name;
  std::optional<std::string> published_at;
  bool prerelease = false;
  bool draft = false;
  std::vector<GhAsset> assets;
  bool operator==(const GhRelease&) const = default;
};
Result<std::vector<GhRelease>> read_github_releases(std::string_view text);
// Published releases whose trimmed tag matches `tag_pattern` (group 1 the version) and that have
// an asset named `file`, in list order, before sorting and labelling.
ReleaseRows mailpit_release_rows(const std::vector<GhRelease>& releases, const util::Regex& tag_pattern,
                                 std::string_view file);

}  // namespace quarvo::packages
