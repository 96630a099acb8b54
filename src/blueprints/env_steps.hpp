#pragma once
// The steps of a blueprint run that turn its packages into a working environment, and what the
// later steps share of them:
//  - run_environment_step creates the run's environment (web, php, db), or takes up the one an
//    earlier attempt made, and shapes it for the framework: PHP as FastCGI workers with the
//    extensions the framework needs (those the build has), the web server serving "public"
//    through PHP, and the project's site file with the blueprint's text. A retry applies all of it
//    again; only the creation happens once.
//  - run_services_step starts every service of the environment and waits until its database runs.
//  - load_run_env reads the run's environment afresh; wait_for_service_running watches one
//    service's status (it starts nothing) until it runs, fails, never shows up, or the limit passes.
//
// A missing PHP extension is a warning in the run's log, not a failure: the site may still work.
// Nothing here holds a lock across a wait.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blueprints/driver.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::blueprints {

// The run's environment, read afresh: "The environment hasn't been created yet." when the run is
// unknown or has none, "The environment was removed. Start a new setup." when it is gone.
Result<records::Environment> load_run_env(const RunContext& run);

// The last 8 captured log lines of the service, oldest first, joined with "\n"; "" for none.
std::string recent_log_text(const std::string& service_id);

// Looks at the service's status at once and then every poll interval:
//   "running": success;
//   "error": "{name} ({catalogId}) failed to start: {error}\n{log}";
//   no status or "stopped" for longer than the grace: "{name} ({catalogId}) isn't running.\n{log}";
//   any status past the limit: "{name} didn't start within {limit in whole seconds}s.\n{log}".
runtime::Task<Status> wait_for_service_running(std::chrono::milliseconds limit, records::ServiceConfig service);

// The extensions a framework needs, sorted out against what the PHP service has: `add` are those
// to list in its settings (offered by the package's ext folder and not listed yet, in the
// framework's order), `missing` those neither offered, built in nor listed.
struct ExtensionPlan {
  std::vector<std::string> add;
  std::vector<std::string> missing;
};
ExtensionPlan plan_extensions(const std::vector<std::string>& required, const std::vector<std::string>& listed,
                              const std::set<std::string>& offered, const std::set<std::string>& compiled_in);

runtime::Task<StepOutcome> run_environment_step(RunContext run);
runtime::Task<StepOutcome> run_services_step(RunContext run);

// Puts the environment, services and database handlers into the driver's step table.
void install_environment_steps();

namespace testing {
// How often wait_for_service_running looks (250 ms) and how long a service may have no status
// (3 s); none puts both back.
struct ServiceWaitTimings {
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds grace{3000};
};
void set_service_wait_timings(std::optional<ServiceWaitTimings> timings);
// The limit of the services step's wait for the database (60 s); none puts it back.
void set_database_start_limit(std::optional<std::chrono::milliseconds> limit);
}  // namespace testing

}  // namespace quarvo::blueprints
