#pragma once
// The packages of the platform Quarvo runs on.
//
// The catalogue's downloads are the vendors' Windows builds, with a few builds of other platforms
// (Node.js, Caddy, phpMyAdmin, Mailpit). Where Quarvo runs on a platform the other vendors publish
// no build for, its servers and languages come from the system's own packages: this file finds
// them, each with the files a package folder of its kind holds, so that a folder of links to them
// is started by the same launchers as a downloaded package. Windows has none: its list is empty.
//
// Here the search follows Debian's paths and names (php8.2 and php-cgi8.2, python3.11,
// /usr/lib/postgresql/15/bin, /usr/sbin/mariadbd, /etc/nginx ...), then PATH for a program of the
// kind found nowhere else. A build is named by what stays when the system updates it (the PHP
// series of php8.2, the PostgreSQL major of its folder), never by its full version, which the
// catalogue asks of the program itself.
//
// Only what nobody but the system (and this user, unless Quarvo runs as root) can have put there
// is found (process.hpp's trusted_program and trusted_path): of PATH only absolute folders, and
// no program, folder or linked file that another user owns or can write, on any road to it. So a
// PATH with an empty entry, a relative one or another user's folder makes the search run and list
// nothing of theirs.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quarvo::platform {

// The platform pair of the catalogue entries this build lists and creates: "win32" and "x64" on
// Windows; "linux" and "x64" (or "arm64") here.
struct CatalogPlatform {
  std::string_view platform;
  std::string_view arch;
};
CatalogPlatform catalog_platform();

// One file of a package folder: its path inside the folder ("/" separators) and what it stands for.
struct PackageLink {
  std::string file;
  std::filesystem::path target;
  bool operator==(const PackageLink&) const = default;
};

struct SystemBuild {
  std::string kind;      // the service kind's name: "php", "mysql", "postgres" ...
  std::string id_stem;   // names the build whatever its version: "php-8.2", "mariadb", "postgres-15"
  std::string name;      // "PHP", "MariaDB"
  std::filesystem::path program;  // the program the build is known by, as found: /usr/bin/php8.2
  std::string bin_path;  // the main file of the package folder ("/" separators): "php", "bin/mariadbd"
  std::vector<PackageLink> layout;  // the package folder, bin_path among it
  bool from_path = false;  // found through PATH, not at the system's own paths
  bool operator==(const SystemBuild&) const = default;
};

// What a build's stem alone tells, without looking at the system: its kind's name, the build's
// name and the main file of its package folder ("php-8.2": "php", "PHP", "php"; "mariadb":
// "mysql", "MariaDB", "bin/mariadbd"). None for a stem no build here has.
struct SystemStem {
  std::string kind;
  std::string name;
  std::string bin_path;
};
std::optional<SystemStem> system_stem(std::string_view id_stem);

// Where the search looks: the folder under which the system's own paths lie ("/": the system
// itself) and the PATH text of the fallback (its folders are taken as they are written).
struct SystemSearch {
  std::filesystem::path root = "/";
  std::string path_text;
  std::stop_token stop;  // once stopped, no program is asked (what is asked is killed)
};

// Every build found, kinds in the order node, php, python, mysql, postgres, redis, mongodb,
// caddy, nginx, apache; within a kind the system's own paths first, newest series first, then what
// PATH adds (a program PATH finds that is one of those already found is not listed twice). Runs
// a build's program only to learn what its paths can't tell (PHP's extension folder, the series of
// a program found on PATH); what it learns is kept while the program's file stays the same.
std::vector<SystemBuild> find_system_builds(const SystemSearch& where);
// The same for the system itself and this process's PATH.
std::vector<SystemBuild> find_system_builds();

// A kind the system's packages can provide, and how the user gets it when no build is found.
struct SystemKind {
  std::string kind;     // "redis"
  std::string id_stem;  // the name its builds go by when none is found: "redis"
  std::string name;     // "Redis"
  std::string how_to_get;  // "sudo apt install redis-server"
};
// Every such kind, in the order of find_system_builds.
std::vector<SystemKind> system_kinds();

}  // namespace quarvo::platform
