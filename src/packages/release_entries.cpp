#include "packages/release_entries.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/write.hpp"
#include "packages/builtin.hpp"
#include "packages/catalog.hpp"
#include "packages/custom.hpp"
#include "packages/endpoints.hpp"
#include "packages/package_files.hpp"
#include "packages/version.hpp"
#include "util/regex.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::packages {
namespace {

// The fixed fields of a release entry of each kind.
struct Recipe {
  std::string_view name;
  std::string_view description;  // {} the version (phpMyAdmin: then the PHP range)
  std::string_view bin_path;
  uint32_t strip_components;
  std::optional<uint16_t> default_port;
  bool is_server;
};

std::optional<Recipe> recipe(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::Node: return Recipe{"Node.js", "Node.js {} runtime with npm", "node.exe", 1, {}, false};
    case ServiceKind::Php:
      return Recipe{"PHP", "PHP {} (NTS, x64) with built-in dev server", "php.exe", 0, {}, false};
    case ServiceKind::Python:
      return Recipe{"Python", "Python {} embeddable distribution", "python.exe", 0, {}, false};
    case ServiceKind::Mysql:
      return Recipe{"MariaDB", "MariaDB {} (MySQL compatible)", "bin/mariadbd.exe", 1, 3306, true};
    case ServiceKind::Nginx: return Recipe{"Nginx", "Nginx {} web server", "nginx.exe", 1, {}, true};
    case ServiceKind::Apache:
      return Recipe{"Apache", "Apache {} web server (Apache Lounge build, .htaccess + mod_rewrite)",
                    "bin/httpd.exe", 1, {}, true};
    case ServiceKind::Phpmyadmin:
      return Recipe{"phpMyAdmin", "phpMyAdmin {}, shared web UI for MariaDB/MySQL (needs PHP {})",
                    "index.php", 1, {}, false};
    case ServiceKind::Mailpit:
      return Recipe{"Mailpit", "Mailpit {}, shared mail catcher: SMTP for every environment + web inbox",
                    "mailpit.exe", 0, {}, true};
    default: return std::nullopt;
  }
}

const ReleaseRow* row_of(const ReleaseRows& rows, std::string_view version) {
  const auto same = [&](const ReleaseRow& r) { return r.version == version; };
  const auto it = std::find_if(rows.begin(), rows.end(), same);
  return it == rows.end() ? nullptr : &*it;
}

// The first catalogue entry of the kind with exactly this version and address.
std::optional<CatalogEntry> existing_entry(ServiceKind kind, std::string_view version, std::string_view url) {
  for (auto& e : list_catalog()) {
    if (e.kind == kind && e.version == version && e.download_url == url) return std::move(e);
  }
  return std::nullopt;
}

// The version typed by the user: trimmed, without its leading lower-case "v"s.
Result<std::string> release_version(std::string_view typed) {
  static const util::Regex kVersion = util::Regex::fixed(R"(^\d+\.\d+\.\d+$)");
  std::string_view v = util::trim(typed);
  while (v.starts_with('v')) v.remove_prefix(1);
  if (!kVersion.matches(v)) {
    return fail(fmt::format("\"{}\" isn't a valid version (expected e.g. 8.1.30).", v));
  }
  return std::string(v);
}

// Whether the vendor's server has the archive: HEAD, or a GET of the first byte when HEAD is
// refused; no body is read.
runtime::Task<Status> check_download(net::ClientOptions options, std::string url, std::string title) {
  auto client = http_client(options);
  if (!client) co_return fail(std::move(client.error()));
  auto response = co_await client->head(url);
  if (!response) co_return fail(fmt::format("Couldn't check the download for {}: {}", title, response.error()));
  long status = response->status();
  if (status == 403 || status == 405) {
    net::Request ranged;
    ranged.url = url;
    ranged.headers = {{"Range", "bytes=0-0"}};
    ranged.on_head = [](const net::ResponseHead&) { return false; };
    response = co_await client->send(std::move(ranged));
    if (!response) {
      co_return fail(fmt::format("Couldn't check the download for {}: {}", title, response.error()));
    }
    status = response->status();
  }
  if (status >= 200 && status <= 299) co_return Status{};
  if (status == 404 || status == 410) {
    co_return fail(
        fmt::format("No build for this platform was published for {}. Pick another version.", title));
  }
  co_return fail(fmt::format("Couldn't verify the download for {} (HTTP {}).", title, status));
}

}  // namespace

std::string phpmyadmin_php_range(std::string_view version, const ReleaseRows& rows) {
  if (const ReleaseRow* row = row_of(rows, version); row != nullptr && row->php_versions) {
    return *row->php_versions;
  }
  const auto parts = version_parts(version);
  if (parts.size() < 2) return ">=7.2";
  if (parts[0] == 4 && parts[1] == 9) return ">=5.5,<8.0";
  if (parts[0] == 5 && parts[1] == 0) return ">=7.1.3,<8.1";
  if (parts[0] == 5 && parts[1] == 1) return ">=7.1.3,<8.3";
  if (parts[0] == 5 && parts[1] == 2) return ">=7.2,<8.4";
  return ">=7.2";
}

runtime::Task<Result<std::string>> packages_releases(ServiceKind kind, ReleaseSource source) {
  auto rows = co_await list_releases(kind, std::move(source));
  if (!rows) co_return fail(std::move(rows.error()));
  const auto catalog = list_catalog();
  json::Ordered answer = json::Ordered::array();
  for (const auto& row : *rows) {
    json::Ordered item = json::Ordered::object();
    item["version"] = row.version;
    if (row.label) item["label"] = *row.label;
    if (row.date) item["date"] = *row.date;
    const auto held = std::find_if(catalog.begin(), catalog.end(), [&](const CatalogEntry& e) {
      return e.kind == kind && e.version == row.version;
    });
    if (held != catalog.end()) item["inCatalog"] = held->id;
    answer.push_back(std::move(item));
  }
  co_return json::compact(answer);
}

runtime::Task<Result<std::string>> packages_releases(ServiceKind kind) {
  return packages_releases(kind, ReleaseSource{});
}

runtime::Task<Result<CatalogEntry>> add_release_package(ServiceKind kind, std::string typed,
                                                        ReleaseSource source) {
  auto browsable = release_browsable(kind);
  if (!browsable) co_return fail(std::move(browsable.error()));
  auto version = release_version(typed);
  if (!version) co_return fail(std::move(version.error()));
  const std::string v = std::move(*version);
  const Recipe r = *recipe(kind);

  std::string url;
  std::string range;  // phpMyAdmin only
  std::string archive = "zip";
  switch (kind) {
    case ServiceKind::Node:
      url = endpoint_url(Endpoint::NodeDist, fmt::format("/dist/v{0}/node-v{0}-win-x64.zip", v));
      break;
    case ServiceKind::Python:
      url = endpoint_url(Endpoint::PythonDownloads,
                         fmt::format("/ftp/python/{0}/python-{0}-embed-amd64.zip", v));
      break;
    case ServiceKind::Mysql:
      url = endpoint_url(Endpoint::MariadbArchive,
                         fmt::format("/mariadb-{0}/winx64-packages/mariadb-{0}-winx64.zip", v));
      break;
    case ServiceKind::Nginx:
      url = endpoint_url(Endpoint::NginxDownloads, fmt::format("/download/nginx-{}.zip", v));
      break;
    case ServiceKind::Php:
    case ServiceKind::Apache: {
      auto rows = co_await list_releases(kind, source);
      if (!rows) co_return fail(std::move(rows.error()));
      const ReleaseRow* row = row_of(*rows, v);
      if (row == nullptr) {
        if (kind == ServiceKind::Php) {
          co_return fail(fmt::format("PHP {} isn't in the official Windows release list.", v));
        }
        co_return fail(fmt::format(
            "Apache {} isn't on the Apache Lounge download pages. Add a download link instead.", v));
      }
      url = row->url;
      break;
    }
    case ServiceKind::Phpmyadmin: {
      auto rows = co_await list_releases(kind, source);
      range = phpmyadmin_php_range(v, rows ? *rows : ReleaseRows{});
      url = endpoint_url(Endpoint::PhpmyadminFiles,
                         fmt::format("/phpMyAdmin/{0}/phpMyAdmin-{0}-all-languages.zip", v));
      break;
    }
    case ServiceKind::Mailpit: {
      const auto here = current_catalog_platform();
      const auto file = platform_names(here.platform, here.arch);
      if (!file) co_return fail(std::string("Mailpit has no build for this platform."));
      archive = file->archive;
      auto rows = co_await list_releases(kind, source);
      const ReleaseRow* row = rows ? row_of(*rows, v) : nullptr;
      url = row != nullptr ? row->url : release_download_url(kMailpitRepository, "v" + v, file->file);
      break;
    }
    default: co_return fail(std::string("Browsing releases isn't supported for this kind."));
  }

  auto held = existing_entry(kind, v, url);
  if (held) co_return std::move(*held);

  const std::string title = fmt::format("{} {}", r.name, v);
  auto found = co_await check_download(source.http, url, title);
  if (!found) co_return fail(std::move(found.error()));

  CatalogEntry entry = new_package_entry(kind, std::string(r.name), v, "release");
  entry.description = kind == ServiceKind::Phpmyadmin ? fmt::format(fmt::runtime(r.description), v, range)
                                                      : fmt::format(fmt::runtime(r.description), v);
  entry.download_url = url;
  entry.archive = std::move(archive);
  entry.strip_components = r.strip_components;
  entry.bin_path = std::string(r.bin_path);
  entry.default_port = r.default_port;
  entry.is_server = r.is_server;

  // Under CUSTOM_CATALOG_LOCK: another add of the same release may have stored it meanwhile.
  std::optional<CatalogEntry> answer;
  const auto append = [&](std::vector<CatalogEntry>& list) -> Result<ListChange> {
    if (auto held = existing_entry(kind, v, url)) {
      answer = std::move(*held);
      return ListChange::Keep;
    }
    entry.id = register_local_package(entry, list);
    list.push_back(entry);
    answer = entry;
    return ListChange::Save;
  };
  auto saved = change_custom_catalog(append);
  if (!saved) co_return fail(std::move(saved.error()));
  co_return std::move(*answer);
}

runtime::Task<Result<std::string>> packages_add_release(ServiceKind kind, std::string version,
                                                        ReleaseSource source) {
  auto entry = co_await add_release_package(kind, std::move(version), std::move(source));
  if (!entry) co_return fail(std::move(entry.error()));
  co_return package_record_json(*entry);
}

runtime::Task<Result<std::string>> packages_add_release(ServiceKind kind, std::string version) {
  return packages_add_release(kind, std::move(version), ReleaseSource{});
}

}  // namespace quarvo::packages
