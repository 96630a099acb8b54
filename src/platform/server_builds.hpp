#pragma once
// What this platform's builds of the database servers need beyond the arguments every build takes.
//
// Here the servers come from the system's own packages, which read the system's option files
// (/etc/mysql) unless told not to, create their root account for socket logins only, and put
// their sockets in system folders that a user can't write. The Windows builds ship self-contained
// and take none of this.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarvo::platform {

// Arguments that must come first, before any other, on MariaDB/MySQL's install tool, its server
// and its command-line client: here "--no-defaults", so that no system option file is read.
std::vector<std::string> mysql_leading_args();

// Extra arguments of MariaDB's install tool: here the root account that logs in with its (empty)
// password, over TCP as well as the socket, no anonymous accounts (this platform's tool makes them
// with its test database, which it is told to leave out; the Windows tool makes none unless asked),
// and the server it runs keeping its temporary tables in `temp_dir`.
std::vector<std::string> mariadb_install_args(const std::string& temp_dir);

// Extra arguments of the MariaDB/MySQL server: here its socket, "mysqld.sock" in the service's
// socket folder (records::service_socket_dir, a short path in a folder for the user alone, so
// that a client can use it: a socket path in the data folder would often pass the 107-byte
// limit), else in its data folder by a relative path. Run as root, the account it keeps
// (platform/accounts.hpp).
std::vector<std::string> mysql_server_args(const std::optional<std::filesystem::path>& socket_dir);

// Extra arguments of the PostgreSQL server: here its socket folder, the service's socket folder,
// else its data folder (relative); the server may write either.
std::vector<std::string> postgres_server_args(const std::optional<std::filesystem::path>& socket_dir);

// The PHP modules that the product's PHP builds (the vendors' Windows builds) have compiled in,
// beyond PHP's own core parts, in an order that loads each after the ones it needs (mysqlnd and
// pdo before the database drivers, xml and dom before xmlreader and xsl). This platform's builds
// ship many of them as libraries of their own in the extension folder, which nothing loads unless
// php.ini asks for them (Quarvo's php.ini reads no conf.d of the system's). So every php.ini
// loads each that the build's extension folder has, ahead of the chosen extensions, and wherever
// extensions are listed or checked these count as built in: always on and no choice.
// The one place this list lives.
const std::vector<std::string>& php_extensions_built_in_elsewhere();

}  // namespace quarvo::platform
