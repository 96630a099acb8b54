#pragma once
// The MariaDB/MySQL and PostgreSQL launchers. A database's data folder is initialised on its first
// start by the package's own tool, run to its end before the server's plan is built: MariaDB's
// install tool or MySQL's "--initialize-insecure", PostgreSQL's initdb (superuser postgres,
// UTF-8). A marker the tool leaves tells an initialised folder ("mysql" in it, "PG_VERSION" in
// it); nothing else records it.
//
// The superuser logs in with its password (database_credentials.hpp), made at the first start
// that needs one:
//  - MariaDB/MySQL: the server runs an init file at every start that sets every root account's
//    password to the stored one, before it takes any connection; so a data folder of any age
//    has it from its next start on.
//  - PostgreSQL: initdb is given the password (in its password file) and trusts only the
//    server's socket, which lies in the data folder no other user can reach; TCP logins ask for
//    the password (scram-sha-256). A cluster made before passwords gets one at its next start:
//    the server, in single-user mode (no connections), sets the password read from its input,
//    and pg_hba.conf is written anew to the same rules (the old one kept as pg_hba.conf.trust);
//    only then is the password stored, so a start cut short does it all again.
//
// The initialisation is all or nothing: the tool works in a staging folder beside the data folder
// ("<service id>.initialising", emptied first), which is renamed into place only when the tool has
// succeeded; a failure removes it. So an initialisation cut short (a quit, a crash) leaves the data
// folder missing and is simply run again at the next start. A data folder that holds files but no
// marker is never initialised over: the start fails with a sentence that names it. The servers
// listen on 127.0.0.1 only.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "process/launchers.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::process {

runtime::Task<Result<LaunchPlan>> mysql_plan(const LaunchContext& ctx);
runtime::Task<Result<LaunchPlan>> postgres_plan(const LaunchContext& ctx);

// Runs a program to its end, without a time limit and without holding a thread: its arguments in
// order, the working folder, exactly the given environment, input empty, both outputs captured.
// Fails with "Init failed: <why>" when it can't be started, and with "Init failed (exit <code>):
// <the last 8 lines of its output, then its error output>" when it exits other than with 0 (the
// code "?" when it was ended by a signal). A cancelled run ends the program with its tree.
runtime::Task<Status> run_init_command(std::filesystem::path program, std::vector<std::string> args,
                                       std::string cwd, EnvMap environment);
// The same for a service's initialisation tool, which stays in the crash record while it runs.
runtime::Task<Status> run_init_command(std::filesystem::path program, std::vector<std::string> args,
                                       std::string cwd, EnvMap environment, std::string service_id,
                                       std::string env_id);

// The path of the first of `names` (in their order) that exists in `dir`, or none.
std::optional<std::filesystem::path> find_first_existing(const std::filesystem::path& dir,
                                                         const std::vector<std::string>& names);

// The same with `input` as the program's standard input (a secret that must not be among its
// arguments).
runtime::Task<Status> run_init_command(std::filesystem::path program, std::vector<std::string> args,
                                       std::string cwd, EnvMap environment, std::string service_id,
                                       std::string env_id, std::optional<std::string> input);

// MariaDB/MySQL's init file: one statement a line, setting the password of every root account
// (whatever its host) to `password` (hexadecimal digits only).
std::string mysql_root_password_sql(std::string_view password);

// PostgreSQL's single-user input that sets the superuser's password.
std::string postgres_password_input(std::string_view password);

// The pg_hba.conf of a cluster whose superuser has a password: the socket trusted, TCP logins
// (IPv4 and IPv6 loopback) with scram-sha-256, as initdb writes it with those two methods.
std::string postgres_hba_text();

// The message of an initialisation that failed: the exit code (none: "?") and what it printed.
std::string init_failure_text(std::optional<int> code, std::string_view out, std::string_view err);

}  // namespace quarvo::process
