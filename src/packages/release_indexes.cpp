#include "packages/release_indexes.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/read.hpp"
#include "json/value.hpp"
#include "packages/builtin.hpp"
#include "packages/catalog.hpp"
#include "packages/endpoints.hpp"
#include "packages/version.hpp"
#include "util/utf8.hpp"

namespace quarvo::packages {
namespace {

Result<NodeDist> read_node_dist(const json::Value& v) {
  NodeDist d;
  const auto is_lts = [](const json::Value& lts) -> Result<bool> { return lts.is_string(); };
  const auto files = [](const json::Value& f) { return json::read_string_list(f); };
  auto r = json::read_struct(v, "NodeDist",
                             {
                                 json::required("version", d.version, json::read_string),
                                 json::defaulted("lts", d.lts, is_lts),
                                 json::optional("date", d.date, json::read_string),
                                 json::defaulted("files", d.files, files),
                             });
  if (!r) return fail(std::move(r.error()));
  return d;
}

Result<PmaRelease> read_pma_release(const json::Value& v) {
  PmaRelease p;
  auto r = json::read_struct(v, "PmaRelease",
                             {
                                 json::required("version", p.version, json::read_string),
                                 json::optional("date", p.date, json::read_string),
                                 json::optional("php_versions", p.php_versions, json::read_string),
                             });
  if (!r) return fail(std::move(r.error()));
  return p;
}

Result<GhAsset> read_gh_asset(const json::Value& v) {
  GhAsset a;
  auto r = json::read_struct(
      v, "GhAsset",
      {
          json::required("name", a.name, json::read_string),
          json::required("browser_download_url", a.browser_download_url, json::read_string),
      });
  if (!r) return fail(std::move(r.error()));
  return a;
}

Result<GhRelease> read_gh_release(const json::Value& v) {
  GhRelease g;
  const auto assets = [](const json::Value& a) { return json::read_list(a, read_gh_asset); };
  auto r = json::read_struct(v, "GhRelease",
                             {
                                 json::required("tag_name", g.tag_name, json::read_string),
                                 json::optional("published_at", g.published_at, json::read_string),
                                 json::defaulted("prerelease", g.prerelease, json::read_bool),
                                 json::defaulted("draft", g.draft, json::read_bool),
                                 json::defaulted("assets", g.assets, assets),
                             });
  if (!r) return fail(std::move(r.error()));
  return g;
}

// The toolset rank of a PHP build ("vs17" best); 0 for a name outside the table.
int php_toolset_rank(std::string_view toolset) {
  const std::string lower = util::ascii_lower(toolset);
  if (lower == "vs17") return 4;
  if (lower == "vs16") return 3;
  if (lower == "vc15") return 2;
  if (lower == "vc14") return 1;
  return 0;
}

// Orders rows and labels the newest one "Latest" (phpMyAdmin, Mailpit).
void label_newest(ReleaseRows& rows) {
  if (rows.empty()) return;
  sort_release_rows(rows);
  rows.front().label = "Latest";
}

}  // namespace

bool version_at_least(std::string_view version, const std::vector<uint64_t>& minimum) {
  const auto parts = version_parts(version);
  return !std::lexicographical_compare(parts.begin(), parts.end(), minimum.begin(), minimum.end());
}

std::vector<std::string> collect_captures(std::string_view page, const util::Regex& pattern,
                                          const std::vector<uint64_t>& minimum) {
  std::vector<std::string> out;
  for (const auto& m : pattern.find_all(page)) {
    const std::string_view text = m.group(1);
    if (version_at_least(text, minimum)) out.emplace_back(text);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ReleaseRows python_release_rows(std::string_view page) {
  static const util::Regex kDir = util::Regex::fixed(R"re(href="(\d+\.\d+\.\d+)/")re");
  ReleaseRows rows;
  for (auto& version : collect_captures(page, kDir, {3, 5})) {
    ReleaseRow row;
    row.url = endpoint_url(Endpoint::PythonDownloads,
                           fmt::format("/ftp/python/{0}/python-{0}-embed-amd64.zip", version));
    row.version = std::move(version);
    rows.push_back(std::move(row));
  }
  return rows;
}

ReleaseRows mariadb_release_rows(std::string_view page) {
  static const util::Regex kDir = util::Regex::fixed(R"re(href="(?:\./)?mariadb-(\d+\.\d+\.\d+)/")re");
  ReleaseRows rows;
  for (auto& version : collect_captures(page, kDir, {10, 5})) {
    ReleaseRow row;
    row.url = endpoint_url(Endpoint::MariadbArchive,
                           fmt::format("/mariadb-{0}/winx64-packages/mariadb-{0}-winx64.zip", version));
    row.version = std::move(version);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<NodeDist>> read_node_index(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  return json::read_list(*doc, read_node_dist);
}

ReleaseRows node_release_rows(const std::vector<NodeDist>& index) {
  ReleaseRows rows;
  for (const auto& d : index) {
    if (std::find(d.files.begin(), d.files.end(), "win-x64-zip") == d.files.end()) continue;
    std::string_view version = d.version;
    while (version.starts_with('v')) version.remove_prefix(1);
    ReleaseRow row;
    row.version = std::string(version);
    row.url = endpoint_url(Endpoint::NodeDist,
                           fmt::format("/dist/v{0}/node-v{0}-win-x64.zip", row.version));
    if (d.lts) row.label = "LTS";
    row.date = d.date;
    rows.push_back(std::move(row));
  }
  return rows;
}

void scan_php_page(std::string_view page, std::string_view page_url, bool current, PhpBuilds& builds) {
  static const util::Regex kBuild =
      util::Regex::fixed(R"((?i)php-(\d+\.\d+\.\d+)-nts-Win32-(vc14|vc15|vs16|vs17)-x64\.zip)");
  for (const auto& m : kBuild.find_all(page)) {
    PhpBuild build{current, php_toolset_rank(m.group(2)), std::string(page_url) + std::string(m.whole())};
    auto [it, inserted] = builds.try_emplace(std::string(m.group(1)), build);
    if (inserted) continue;
    PhpBuild& held = it->second;
    const bool better = (build.current && !held.current) ||
                        (build.current == held.current && build.rank > held.rank);
    if (better) held = std::move(build);
  }
}

ReleaseRows php_release_rows(const PhpBuilds& builds) {
  ReleaseRows rows;
  for (const auto& [version, build] : builds) {
    ReleaseRow row;
    row.version = version;
    row.url = build.url;
    if (build.current) row.label = "Latest";
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<ReleaseRows> nginx_release_rows(std::string_view page) {
  static const util::Regex kZip = util::Regex::fixed(
      R"(href="nginx-(\d+\.\d+\.\d+)\.zip">[^<]*</a>\s*(\d{2}-[A-Za-z]{3}-\d{4})?)");
  static const std::vector<uint64_t> kMinimum = {1, 20};
  ReleaseRows rows;
  for (const auto& m : kZip.find_all(page)) {
    const std::string_view version = m.group(1);
    if (!version_at_least(version, kMinimum)) continue;
    const auto parts = version_parts(version);
    const uint64_t minor = parts.size() > 1 ? parts[1] : 0;
    ReleaseRow row;
    row.version = std::string(version);
    row.url = endpoint_url(Endpoint::NginxDownloads, fmt::format("/download/nginx-{}.zip", version));
    row.label = minor % 2 == 0 ? "Stable" : "Mainline";
    if (m.has(2)) row.date = std::string(m.group(2));
    rows.push_back(std::move(row));
  }
  if (rows.empty()) {
    return fail(fmt::format("Unexpected {} download listing.", endpoint_host(Endpoint::NginxDownloads)));
  }
  return rows;
}

ReleaseRows parse_apache_release_page(std::string_view page, std::string_view toolset) {
  static const util::Regex kBuild = util::Regex::fixed(
      R"((?i)/download/(vs\d+)/binaries/httpd-(\d+\.\d+\.\d+)-(\d{6})-Win64-(vs\d+)\.zip)");
  const std::string upper = util::ascii_upper(toolset);
  const bool vs18 = util::ascii_iequals(toolset, "vs18");
  ReleaseRows rows;
  for (const auto& m : kBuild.find_all(page)) {
    if (!util::ascii_iequals(m.group(1), toolset) || !util::ascii_iequals(m.group(4), toolset)) continue;
    const std::string_view version = m.group(2);
    const auto same = [&](const ReleaseRow& r) { return r.version == version; };
    const bool seen = std::any_of(rows.begin(), rows.end(), same);
    if (seen) continue;
    const std::string_view stamp = m.group(3);
    const auto c = util::split_chars(stamp);  // six digits, of any script
    ReleaseRow row;
    row.version = std::string(version);
    row.url = endpoint_url(Endpoint::ApacheLounge, fmt::format("/download/{0}/binaries/httpd-{1}-{2}-Win64-{0}.zip",
                                                               upper, version, stamp));
    row.label = vs18 ? "VS18 build (needs the latest VC++ runtime)" : "VS17 build";
    if (c.size() == 6) {
      row.date = fmt::format("20{}{}-{}{}-{}{}", c[0], c[1], c[2], c[3], c[4], c[5]);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<PmaRelease>> read_phpmyadmin_index(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  std::vector<PmaRelease> releases;
  const auto list = [](const json::Value& v) { return json::read_list(v, read_pma_release); };
  auto r = json::read_struct(*doc, "PmaIndex", {json::defaulted("releases", releases, list)});
  if (!r) return fail(std::move(r.error()));
  return releases;
}

ReleaseRows phpmyadmin_release_rows(const std::vector<PmaRelease>& releases) {
  static const util::Regex kVersion = util::Regex::fixed(R"(^\d+\.\d+\.\d+$)");
  ReleaseRows rows;
  for (const auto& p : releases) {
    if (!kVersion.matches(p.version)) continue;
    ReleaseRow row;
    row.version = p.version;
    row.url = endpoint_url(Endpoint::PhpmyadminFiles,
                           fmt::format("/phpMyAdmin/{0}/phpMyAdmin-{0}-all-languages.zip", p.version));
    row.date = p.date;
    row.php_versions = p.php_versions;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::vector<GhRelease>> read_github_releases(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  return json::read_list(*doc, read_gh_release);
}

ReleaseRows mailpit_release_rows(const std::vector<GhRelease>& releases, const util::Regex& tag_pattern,
                                 std::string_view file) {
  ReleaseRows rows;
  for (const auto& g : releases) {
    if (g.draft || g.prerelease) continue;
    const auto m = tag_pattern.find(util::trim(g.tag_name));
    if (!m || !m->has(1)) continue;
    const auto asset = std::find_if(g.assets.begin(), g.assets.end(),
                                    [&](const GhAsset& a) { return a.name == file; });
    if (asset == g.assets.end()) continue;
    ReleaseRow row;
    row.version = std::string(m->group(1));
    row.url = asset->browser_download_url;
    if (g.published_at) row.date = std::string(util::first_chars(*g.published_at, 10));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The readers.

runtime::Task<Result<ReleaseRows>> node_releases(net::ClientOptions options) {
  auto text = co_await fetch_text(endpoint_url(Endpoint::NodeDist, "/dist/index.json"), std::move(options));
  if (!text) co_return fail(std::move(text.error()));
  auto index = read_node_index(*text);
  if (!index) co_return fail("Unexpected Node.js release index: " + index.error());
  co_return node_release_rows(*index);
}

runtime::Task<Result<ReleaseRows>> php_releases(net::ClientOptions options) {
  const std::string pages[] = {endpoint_url(Endpoint::PhpWindows, "/downloads/releases/"),
                               endpoint_url(Endpoint::PhpWindows, "/downloads/releases/archives/")};
  PhpBuilds builds;
  std::vector<std::string> errors;
  bool fetched = false;
  for (size_t i = 0; i < std::size(pages); ++i) {
    auto text = co_await fetch_text(pages[i], options);
    if (!text) {
      errors.push_back(std::move(text.error()));
      continue;
    }
    fetched = true;
    scan_php_page(*text, pages[i], i == 0, builds);
  }
  if (!fetched) co_return fail(fmt::format("{}", fmt::join(errors, "; ")));
  co_return php_release_rows(builds);
}

runtime::Task<Result<ReleaseRows>> python_releases(net::ClientOptions options) {
  auto text = co_await fetch_text(endpoint_url(Endpoint::PythonDownloads, "/ftp/python/"), std::move(options));
  if (!text) co_return fail(std::move(text.error()));
  co_return python_release_rows(*text);
}

runtime::Task<Result<ReleaseRows>> mariadb_releases(net::ClientOptions options) {
  auto text = co_await fetch_text(endpoint_url(Endpoint::MariadbArchive, "/"), std::move(options));
  if (!text) co_return fail(std::move(text.error()));
  co_return mariadb_release_rows(*text);
}

runtime::Task<Result<ReleaseRows>> nginx_releases(net::ClientOptions options) {
  auto text = co_await fetch_text(endpoint_url(Endpoint::NginxDownloads, "/download/"), std::move(options));
  if (!text) co_return fail(std::move(text.error()));
  co_return nginx_release_rows(*text);
}

runtime::Task<Result<ReleaseRows>> apache_releases(net::ClientOptions options) {
  struct Page {
    std::string url;
    std::string_view toolset;
  };
  const Page pages[] = {{endpoint_url(Endpoint::ApacheLounge, "/download/VS17/"), "VS17"},
                        {endpoint_url(Endpoint::ApacheLounge, "/download/"), "VS18"}};
  ReleaseRows rows;
  std::vector<std::string> errors;
  for (const auto& page : pages) {
    auto text = co_await fetch_text(page.url, options);
    if (!text) {
      errors.push_back(std::move(text.error()));
      continue;
    }
    for (auto& row : parse_apache_release_page(*text, page.toolset)) {
      const bool seen = std::any_of(rows.begin(), rows.end(),
                                    [&](const ReleaseRow& r) { return r.version == row.version; });
      if (!seen) rows.push_back(std::move(row));
    }
  }
  if (!rows.empty()) co_return rows;
  if (!errors.empty()) {
    co_return fail(fmt::format(
        "Browsing isn't available for Apache right now ({}). Add a download link instead.",
        fmt::join(errors, "; ")));
  }
  co_return fail(std::string("Browsing isn't available for Apache; add a download link instead."));
}

runtime::Task<Result<ReleaseRows>> phpmyadmin_releases(net::ClientOptions options) {
  auto text = co_await fetch_text(endpoint_url(Endpoint::PhpmyadminSite, "/home_page/version.json"),
                                  std::move(options));
  if (!text) co_return fail(std::move(text.error()));
  auto index = read_phpmyadmin_index(*text);
  if (!index) co_return fail("Unexpected phpMyAdmin release index: " + index.error());
  ReleaseRows rows = phpmyadmin_release_rows(*index);
  label_newest(rows);
  co_return rows;
}

runtime::Task<Result<ReleaseRows>> mailpit_releases(net::ClientOptions options) {
  static const util::Regex kTag = util::Regex::fixed(R"(^v?(\d+\.\d+\.\d+)$)");
  const auto here = current_catalog_platform();
      const auto file = platform_names(here.platform, here.arch);
  if (!file) co_return fail(std::string("Mailpit has no build for this platform."));
  auto text = co_await fetch_text(
      endpoint_url(Endpoint::GithubApi, fmt::format("/repos/{}/releases?per_page=100", kMailpitRepository)),
      std::move(options));
  if (!text) co_return fail(std::move(text.error()));
  auto releases = read_github_releases(*text);
  if (!releases) co_return fail("Unexpected Mailpit release index: " + releases.error());
  ReleaseRows rows = mailpit_release_rows(*releases, kTag, file->file);
  label_newest(rows);
  co_return rows;
}

namespace {

runtime::Task<Result<ReleaseRows>> no_releases() { co_return ReleaseRows{}; }

}  // namespace

runtime::Task<Result<ReleaseRows>> read_vendor_releases(ServiceKind kind, net::ClientOptions options) {
  switch (kind) {
    case ServiceKind::Node: return node_releases(std::move(options));
    case ServiceKind::Php: return php_releases(std::move(options));
    case ServiceKind::Python: return python_releases(std::move(options));
    case ServiceKind::Mysql: return mariadb_releases(std::move(options));
    case ServiceKind::Nginx: return nginx_releases(std::move(options));
    case ServiceKind::Apache: return apache_releases(std::move(options));
    case ServiceKind::Phpmyadmin: return phpmyadmin_releases(std::move(options));
    case ServiceKind::Mailpit: return mailpit_releases(std::move(options));
    default: return no_releases();
  }
}

}  // namespace quarvo::packages
