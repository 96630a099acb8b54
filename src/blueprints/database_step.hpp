#pragma once
// The "database" step of a blueprint run: the project's database and the account the framework
// connects with, made on the environment's own database service through its command-line client
// (the `mariadb` or `mysql` client for MariaDB and MySQL, `psql` for PostgreSQL), as the server's
// superuser (root, postgres) over TCP on 127.0.0.1 with the service's superuser password
// (process/database_credentials.hpp), which the client reads from a file for the user alone
// beside the service's data (its option file: MariaDB's --defaults-file, psql's PGPASSFILE),
// removed when the step ends: never from its command line, and masked in the run's log.
//
// Every statement can run again: a retried run repeats the step on a database that is half set
// up, and the account's password is set again each time.
//
// The SQL goes to the client on standard input, never on its command line (which any local user
// can read in the process table), and the password is masked in the run's log. The name, user and
// password are refused before any SQL runs unless the name and user are made of a-z, 0-9 and "_"
// and the password of ASCII letters and digits, so that no value can change what a statement does.
//
// A server that has just been started may refuse connections for a moment: the first client
// command is retried (6 attempts, 2 s apart) while its error names a connection problem.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blueprints/driver.hpp"
#include "blueprints/step_command.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::blueprints {

inline constexpr int kDatabaseAttempts = 6;

runtime::Task<StepOutcome> run_database_step(RunContext run);

// The client option files that carry the superuser's login: MariaDB/MySQL's ("[client]", the user
// and the password) and psql's password file (host 127.0.0.1, the port, any database, the user,
// the password). The password holds hexadecimal digits only.
std::string mysql_client_options(std::string_view user, std::string_view password);
std::string pgpass_line(uint16_t port, std::string_view user, std::string_view password);

// The folder of the service's package executable; "Package {} isn't installed." without one.
Result<std::filesystem::path> package_bin_folder(const records::ServiceConfig& service);

// The `mariadb` client of the service's package, else its `mysql` client;
// "No mariadb/mysql client in {folder}" when it has neither.
Result<std::filesystem::path> find_mysql_client(const records::ServiceConfig& service);

// Runs the command until it succeeds, fails for another reason than the connection, or has failed
// 6 times; its standard output, or the last error.
runtime::Task<Result<std::string>> wait_for_database(StepCommand command);

// True when the client's error text names a connection problem worth another attempt.
bool is_connection_error(std::string_view error);

// Refuses a name, user or password that could change what the SQL does.
Status check_database_account(std::string_view name, std::string_view user, std::string_view password);

// The statements (for names and a password that check_database_account accepts).
std::string mysql_account_sql(std::string_view name, std::string_view user, std::string_view password);
std::string postgres_role_sql(std::string_view user, std::string_view password);
std::string postgres_probe_sql(std::string_view name);
std::string postgres_create_sql(std::string_view name, std::string_view user);
inline constexpr std::string_view kPostgresExtensionSql = "CREATE EXTENSION IF NOT EXISTS pg_trgm";

// The base arguments, then "-d", the database, "-tA": psql reads the statement from standard input.
std::vector<std::string> psql_command_args(const std::vector<std::string>& base, std::string_view database);

namespace testing {
// The pause between two attempts of wait_for_database (2 s); none puts it back.
void set_database_retry_pause(std::optional<std::chrono::milliseconds> pause);
}  // namespace testing

}  // namespace quarvo::blueprints
