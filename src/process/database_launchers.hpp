#pragma once
// The MariaDB/MySQL and PostgreSQL launchers. A database's data folder is initialised on its first
// start by the package's own tool, run to its end before the server's plan is built: MariaDB's
// install tool or MySQL's "--initialize-insecure" (a root account without password), PostgreSQL's
// initdb (superuser postgres, every local connection trusted, UTF-8). A marker the tool leaves
// tells an initialised folder ("mysql" in it, "PG_VERSION" in it); nothing else records it.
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

// The message of an initialisation that failed: the exit code (none: "?") and what it printed.
std::string init_failure_text(std::optional<int> code, std::string_view out, std::string_view err);

}  // namespace quarvo::process
