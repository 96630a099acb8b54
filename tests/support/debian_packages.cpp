#include "debian_packages.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quarvo::testing {

namespace {

// Debian's PHP extension folder (named after PHP's module API number).
std::filesystem::path debian_php_extensions() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/php", ec)) {
    if (std::filesystem::exists(e.path() / "opcache.so")) return e.path();
  }
  ADD_FAILURE() << "no PHP extension folder with opcache.so under /usr/lib/php (scripts/install-deps installs php8.2-cli)";
  return "/usr/lib/php/missing";
}

}  // namespace

std::vector<PackageLink> debian_links(std::string_view id) {
  if (id == "python-3.12" || id == "python-3.11") return {{"python", "/usr/bin/python3"}};
  if (id == "node-22" || id == "node-20" || id == "node-18") {
    return {{"node", "/usr/bin/node"}, {"npm", "/usr/bin/npm"}, {"npx", "/usr/bin/npx"}};
  }
  if (id == "redis-5") return {{"redis-server", "/usr/bin/redis-server"}};
  if (id == "caddy-2") return {{"caddy", "/usr/bin/caddy"}};
  if (id == "nginx-1.30") {
    std::vector<PackageLink> links = {{"nginx", "/usr/sbin/nginx"}};
    for (const char* f : {"mime.types", "fastcgi_params", "fastcgi.conf", "scgi_params", "uwsgi_params"}) {
      links.push_back({std::string("conf/") + f, std::filesystem::path("/etc/nginx") / f});
    }
    return links;
  }
  if (id == "apache-2.4") {
    return {{"bin/apache2", "/usr/sbin/apache2"},
            {"modules", "/usr/lib/apache2/modules"},
            {"conf/mime.types", "/etc/mime.types"}};
  }
  if (id == "php-8.2") {
    return {{"php", "/usr/bin/php8.2"}, {"php-cgi", "/usr/bin/php-cgi8.2"}, {"ext", debian_php_extensions()}};
  }
  if (id == "mariadb-11") {
    return {{"bin/mariadbd", "/usr/sbin/mariadbd"},
            {"bin/mariadb-install-db", "/usr/bin/mariadb-install-db"},
            {"bin/mariadb", "/usr/bin/mariadb"}};
  }
  if (id == "postgres-16") return {{"bin", "/usr/lib/postgresql/15/bin"}};
  ADD_FAILURE() << "no Debian programs are known for the package " << id;
  return {};
}

std::filesystem::path register_package(const std::filesystem::path& data_root, const std::string& catalog_id,
                                       const std::vector<PackageLink>& links, const std::string& version) {
  const auto dir = data_root / "packages" / catalog_id;
  std::filesystem::create_directories(dir);
  for (const auto& link : links) {
    const auto at = dir / link.file;
    std::filesystem::create_directories(at.parent_path());
    std::error_code ec;
    std::filesystem::remove(at, ec);
    std::filesystem::create_symlink(link.target, at);
  }
  const auto registry = data_root / "installed.json";
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  if (std::ifstream in(registry); in) {
    std::stringstream text;
    text << in.rdbuf();
    rows = nlohmann::ordered_json::parse(text.str());
  }
  nlohmann::ordered_json kept = nlohmann::ordered_json::array();
  for (auto& row : rows) {
    if (row.value("catalogId", "") != catalog_id) kept.push_back(row);
  }
  kept.push_back({{"catalogId", catalog_id},
                  {"version", version},
                  {"dir", dir.string()},
                  {"installedAt", "2026-01-01T00:00:00.000Z"}});
  std::ofstream(registry, std::ios::trunc) << kept.dump(2);
  return dir;
}

std::filesystem::path register_debian_package(const std::filesystem::path& data_root,
                                              const std::string& catalog_id) {
  return register_package(data_root, catalog_id, debian_links(catalog_id));
}

}  // namespace quarvo::testing
