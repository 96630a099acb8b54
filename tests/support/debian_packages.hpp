#pragma once
// Installed packages made of Debian's own programs: a package folder of symbolic links in the
// layout the catalogue expects (the entry's binPath without ".exe"), registered in installed.json
// of a data root. The product then finds and runs the real server through its own code.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quarvo::testing {

struct PackageLink {
  std::string file;                 // inside the package folder, "/" separators
  std::filesystem::path target;     // what it points at
};

// The links that make a Debian program stand for a built-in catalogue package. Known ids:
// "python-3.12" (python3), "node-22" and "node-20" (node, npm, npx), "redis-5" (redis-server),
// "caddy-2" (caddy), "nginx-1.30" (nginx with the support files of /etc/nginx in conf/),
// "apache-2.4" (bin/apache2, modules/ and conf/mime.types), "php-8.2" (php, php-cgi and ext/,
// Debian's extension folder), "mariadb-11" (bin/mariadbd, bin/mariadb-install-db and the
// bin/mariadb client), "postgres-16" (bin/, PostgreSQL 15's whole bin folder, psql with it). Fails
// the test for any other id.
std::vector<PackageLink> debian_links(std::string_view catalog_id);

// Creates <data root>/packages/<id>/ with the links and adds (or replaces) the package's row in
// <data root>/installed.json. Answers the package folder.
std::filesystem::path register_package(const std::filesystem::path& data_root, const std::string& catalog_id,
                                       const std::vector<PackageLink>& links,
                                       const std::string& version = "debian");

// register_package with debian_links.
std::filesystem::path register_debian_package(const std::filesystem::path& data_root,
                                              const std::string& catalog_id);

}  // namespace quarvo::testing
