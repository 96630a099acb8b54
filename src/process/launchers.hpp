#pragma once
// The launcher table: for each service kind this build can start, the function that turns a
// service into its launch plan, and the signal that asks its server to shut down cleanly. A kind
// without a row can't be started yet; adding a kind is adding its row (and its function).
//
// A launcher is called only for a service without a command of its own, and for every kind but
// custom only when the package's executable is installed. It may prepare the service's data
// folder and configuration, and run other processes (initialisation, configuration tests) with
// the same environment; it holds no lock.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "process/launch_plan.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::process {

struct LaunchContext {
  records::Environment env;
  records::ServiceConfig service;
  std::optional<std::filesystem::path> executable;  // the package's executable, when installed
  std::filesystem::path package_dir;                // the folder that holds it; empty without one
  EnvMap environment;                               // for every process the service runs
  std::string cwd;                                  // the project folder
  std::vector<std::string>* notes = nullptr;        // warnings found while preparing
};

// Awaited at once by build_launch_plan, which owns the context.
using Launcher = runtime::Task<Result<LaunchPlan>> (*)(const LaunchContext& ctx);

struct LauncherRow {
  records::ServiceKind kind;
  Launcher launch;
  platform::TreeSignal clean_stop;
};

// The row of a kind, or none.
const LauncherRow* find_launcher(records::ServiceKind kind);

}  // namespace quarvo::process
