#include "packages/builtin.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "packages/endpoints.hpp"

namespace quarvo::packages {
namespace {

// The order in which the cross-platform packages (phpMyAdmin, Mailpit) list their platforms.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPlatformPairs = {{
    {"win32", "x64"},
    {"win32", "arm64"},
    {"linux", "x64"},
    {"linux", "arm64"},
    {"darwin", "x64"},
    {"darwin", "arm64"},
}};

constexpr std::string_view kCaddyVersion = "2.8.4";
constexpr std::string_view kPhpmyadminPhpRange = ">=7.2,<8.4";

void append(std::vector<CatalogEntry>& out, std::vector<CatalogEntry> more) {
  for (auto& e : more) out.push_back(std::move(e));
}

CatalogEntry python_entry(std::string id, std::string version) {
  auto url = endpoint_url(Endpoint::PythonDownloads,
                          fmt::format("/ftp/python/{0}/python-{0}-embed-amd64.zip", version));
  auto description = fmt::format("Python {} embeddable distribution", version);
  return catalog_entry(std::move(id), ServiceKind::Python, "Python", std::move(version),
                       std::move(description), "win32", "x64", std::move(url), "zip", 0,
                       "python.exe", std::nullopt, false);
}

CatalogEntry php_entry(std::string id, std::string version) {
  auto url = endpoint_url(
      Endpoint::PhpWindows,
      fmt::format("/downloads/releases/archives/php-{}-nts-Win32-vs16-x64.zip", version));
  auto description = fmt::format("PHP {} (NTS, x64) with built-in dev server", version);
  return catalog_entry(std::move(id), ServiceKind::Php, "PHP", std::move(version),
                       std::move(description), "win32", "x64", std::move(url), "zip", 0, "php.exe",
                       std::nullopt, false);
}

std::vector<CatalogEntry> phpmyadmin_entries(std::string_view version) {
  const auto url = endpoint_url(
      Endpoint::PhpmyadminFiles,
      fmt::format("/phpMyAdmin/{0}/phpMyAdmin-{0}-all-languages.zip", version));
  const auto description =
      fmt::format("phpMyAdmin {}, shared web UI for MariaDB/MySQL (needs PHP {})", version,
                  kPhpmyadminPhpRange);
  std::vector<CatalogEntry> out;
  for (const auto& [platform, arch] : kPlatformPairs) {
    out.push_back(catalog_entry("phpmyadmin-5.2", ServiceKind::Phpmyadmin, "phpMyAdmin",
                                std::string(version), description, std::string(platform),
                                std::string(arch), url, "zip", 1, "index.php", std::nullopt,
                                false));
  }
  return out;
}

CatalogEntry caddy_entry(std::string platform, std::string_view file, std::string archive,
                         std::string bin_path) {
  return catalog_entry("caddy-2", ServiceKind::Caddy, "Caddy", std::string(kCaddyVersion),
                       "Caddy web server", std::move(platform), "x64",
                       release_download_url(kCaddyRepository, fmt::format("v{}", kCaddyVersion),
                                            file),
                       std::move(archive), 0, std::move(bin_path), 2019, true);
}

}  // namespace

CatalogEntry catalog_entry(std::string id, ServiceKind kind, std::string name, std::string version,
                           std::string description, std::string platform, std::string arch,
                           std::string download_url, std::string archive,
                           uint32_t strip_components, std::string bin_path,
                           std::optional<uint16_t> default_port, bool is_server) {
  CatalogEntry e;
  e.id = std::move(id);
  e.kind = kind;
  e.name = std::move(name);
  e.version = std::move(version);
  e.description = std::move(description);
  e.platform = std::move(platform);
  e.arch = std::move(arch);
  e.download_url = std::move(download_url);
  e.archive = std::move(archive);
  e.strip_components = strip_components;
  e.bin_path = std::move(bin_path);
  e.default_port = default_port;
  e.is_server = is_server;
  e.source = "builtin";
  return e;
}

std::vector<CatalogEntry> node_catalog_entries(unsigned major, std::string_view version) {
  struct Build {
    std::string_view platform, arch, suffix, archive, bin_path;
  };
  constexpr std::array<Build, 4> kBuilds = {{
      {"win32", "x64", "win-x64.zip", "zip", "node.exe"},
      {"linux", "x64", "linux-x64.tar.gz", "tar.gz", "bin/node"},
      {"darwin", "arm64", "darwin-arm64.tar.gz", "tar.gz", "bin/node"},
      {"darwin", "x64", "darwin-x64.tar.gz", "tar.gz", "bin/node"},
  }};
  const auto id = fmt::format("node-{}", major);
  const auto description = fmt::format("Node.js {} runtime with npm", major);
  std::vector<CatalogEntry> out;
  for (const auto& b : kBuilds) {
    out.push_back(catalog_entry(
        id, ServiceKind::Node, "Node.js", std::string(version), description,
        std::string(b.platform), std::string(b.arch),
        endpoint_url(Endpoint::NodeDist,
                     fmt::format("/dist/v{0}/node-v{0}-{1}", version, b.suffix)),
        std::string(b.archive), 1, std::string(b.bin_path), std::nullopt, false));
  }
  return out;
}

std::optional<MailpitFile> platform_names(std::string_view platform, std::string_view arch) {
  std::string_view arch_name;
  if (arch == "x64") {
    arch_name = "amd64";
  } else if (arch == "arm64") {
    arch_name = "arm64";
  } else {
    return std::nullopt;
  }
  if (platform == "win32") return MailpitFile{fmt::format("mailpit-windows-{}.zip", arch_name), "zip"};
  if (platform == "linux") {
    return MailpitFile{fmt::format("mailpit-linux-{}.tar.gz", arch_name), "tar.gz"};
  }
  if (platform == "darwin") {
    return MailpitFile{fmt::format("mailpit-darwin-{}.tar.gz", arch_name), "tar.gz"};
  }
  return std::nullopt;
}

std::vector<CatalogEntry> mailpit_catalog_entries(std::string_view id, std::string_view version) {
  const auto description = fmt::format(
      "Mailpit {}, shared mail catcher: SMTP for every environment + web inbox", version);
  const auto tag = fmt::format("v{}", version);
  std::vector<CatalogEntry> out;
  for (const auto& [platform, arch] : kPlatformPairs) {
    auto file = platform_names(platform, arch);
    if (!file) continue;
    out.push_back(catalog_entry(std::string(id), ServiceKind::Mailpit, "Mailpit",
                                std::string(version), description, std::string(platform),
                                std::string(arch),
                                release_download_url(kMailpitRepository, tag, file->file),
                                file->archive, 0, platform == "win32" ? "mailpit.exe" : "mailpit",
                                std::nullopt, true));
  }
  return out;
}

std::vector<CatalogEntry> builtin_catalog() {
  std::vector<CatalogEntry> out;
  out.reserve(36);
  append(out, node_catalog_entries(22, "22.9.0"));
  append(out, node_catalog_entries(20, "20.17.0"));
  append(out, node_catalog_entries(18, "18.20.4"));
  out.push_back(python_entry("python-3.12", "3.12.7"));
  out.push_back(python_entry("python-3.11", "3.11.9"));
  out.push_back(php_entry("php-8.3", "8.3.12"));
  out.push_back(php_entry("php-8.2", "8.2.24"));
  out.push_back(catalog_entry(
      "redis-5", ServiceKind::Redis, "Redis", "5.0.14.1", "Redis for Windows (tavrisk port)",
      "win32", "x64",
      release_download_url(kRedisRepository, "v5.0.14.1", "Redis-x64-5.0.14.1.zip"), "zip", 0,
      "redis-server.exe", 6379, true));
  out.push_back(catalog_entry(
      "postgres-16", ServiceKind::Postgres, "PostgreSQL", "16.4",
      "PostgreSQL 16 binaries (EDB zip)", "win32", "x64",
      endpoint_url(Endpoint::PostgresBinaries,
                   "/postgresql/postgresql-16.4-1-windows-x64-binaries.zip"),
      "zip", 1, "bin/postgres.exe", 5432, true));
  out.push_back(catalog_entry(
      "mariadb-11", ServiceKind::Mysql, "MariaDB", "11.4.3", "MariaDB 11.4 (MySQL compatible)",
      "win32", "x64",
      endpoint_url(Endpoint::MariadbArchive,
                   "/mariadb-11.4.3/winx64-packages/mariadb-11.4.3-winx64.zip"),
      "zip", 1, "bin/mariadbd.exe", 3306, true));
  out.push_back(catalog_entry(
      "mongodb-7", ServiceKind::Mongodb, "MongoDB", "7.0.14", "MongoDB Community 7.0", "win32",
      "x64", endpoint_url(Endpoint::MongodbDownloads, "/windows/mongodb-windows-x86_64-7.0.14.zip"),
      "zip", 1, "bin/mongod.exe", 27017, true));
  out.push_back(catalog_entry("nginx-1.30", ServiceKind::Nginx, "Nginx", "1.30.5",
                              "Nginx 1.30 stable web server", "win32", "x64",
                              endpoint_url(Endpoint::NginxDownloads, "/download/nginx-1.30.5.zip"),
                              "zip", 1, "nginx.exe", std::nullopt, true));
  out.push_back(catalog_entry(
      "apache-2.4", ServiceKind::Apache, "Apache", "2.4.66",
      "Apache 2.4 web server (Apache Lounge build, .htaccess + mod_rewrite)", "win32", "x64",
      endpoint_url(Endpoint::ApacheLounge,
                   fmt::format("/download/{0}/binaries/httpd-{1}-{2}-Win64-{0}.zip", "VS17",
                               "2.4.66", "251206")),
      "zip", 1, "bin/httpd.exe", std::nullopt, true));
  out.push_back(caddy_entry("win32", "caddy_2.8.4_windows_amd64.zip", "zip", "caddy.exe"));
  append(out, phpmyadmin_entries("5.2.3"));
  append(out, mailpit_catalog_entries("mailpit-1", "1.31.4"));
  out.push_back(caddy_entry("linux", "caddy_2.8.4_linux_amd64.tar.gz", "tar.gz", "caddy"));
  return out;
}

}  // namespace quarvo::packages
