#pragma once
// The superuser password of each MariaDB/MySQL and PostgreSQL service. Every database service
// logs its superuser in with a password: a login without one (MariaDB's root over TCP,
// PostgreSQL's trusted "postgres") is open to every local user, and the superuser writes files
// and runs programs as the user Quarvo runs as (a log file moved into a project's public folder,
// COPY ... FROM PROGRAM).
//
// The password is made by the service's launcher when it first needs one (at the data folder's
// initialisation, or at the first start of a data folder made before passwords), 32 lower-case
// hexadecimal digits from the system's random source, and kept in the service's password file
// (records::service_password_file) for the user alone. It is never given on a command line:
// the server reads it from a file (MariaDB's init file, initdb's password file) or its input
// (PostgreSQL's single-user mode), and Quarvo's own clients from files (phpMyAdmin's
// configuration reads the password file, the blueprint step writes client option files).

#include <optional>
#include <string>
#include <string_view>

#include "records/records.hpp"
#include "util/result.hpp"

namespace quarvo::process {

// "root" for a MariaDB/MySQL service, "postgres" for a PostgreSQL one; none for any other kind.
std::optional<std::string_view> database_superuser(records::ServiceKind kind);

// The stored password; none while the service has none yet (it hasn't started since it was
// added, or since passwords came); the reason when the file is there but can't be read.
Result<std::optional<std::string>> read_database_password(const std::string& env_id, const std::string& service_id);

// A new password, not stored.
std::string new_database_password();

// Stores the password in the service's password file (made afresh, for the user alone).
Status store_database_password(const std::string& env_id, const std::string& service_id, std::string_view password);

// The address a client connects with, for the environment's connection strings: the URL with the
// superuser and, when there is one, the password ("mysql://root:<password>@127.0.0.1:<port>",
// "postgres://postgres:<password>@127.0.0.1:<port>/postgres"). None for a service of another kind
// or without a port.
std::optional<std::string> database_connection_url(const records::ServiceConfig& service,
                                                   const std::optional<std::string>& password);

// The body of services_database_login: {"user": the superuser, "password": the stored password}
// of a MariaDB/MySQL or PostgreSQL service of the environment, without "password" while it has
// none yet (it hasn't started since it was added). For the environment's connection strings,
// which show it masked and copy it whole.
Result<std::string> services_database_login(const std::string& env_id, const std::string& service_id);

}  // namespace quarvo::process
