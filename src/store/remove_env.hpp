#pragma once
// Removing a whole environment and removing one service. Both stop what runs first (through the
// supervisor's hook; a whole environment's blueprint runs before its services, through a hook of
// their own), then change the list under ENV_STORE_LOCK, and only after a successful save delete
// folders: the removed services' data folders always, the project folder on request.
// Removing a service also repairs what pointed at it: the web servers' upstream service and the
// service the domain points at.

#include <string>

#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::store {

// What removing an environment needs of the blueprint runs, which sit above the store: the runs
// that are setting the environment up are stopped, and waited for, before anything of it goes, so
// that none of them starts its services or writes into its folder afterwards. Installed when the
// application is assembled; without it there is nothing to stop.
using StopEnvironmentRuns = runtime::Task<void> (*)(std::string env_id, std::string project_path);
void set_environment_runs_stopper(StopEnvironmentRuns stop);

// The body of envs_remove. An id that names no environment removes nothing and succeeds (after
// the supervisor was asked to stop what it holds under that id). Fails with the plain-id refusal,
// the save's own text (nothing deleted), or, when the environment was removed but its project
// folder may not be deleted, "The environment was removed, but its project folder {} was kept
// because {reason}."
runtime::Task<Status> remove_env(std::string env_id, bool delete_files);

// The body of envs_remove_service: the changed environment as saved, or the plain-id refusal,
// "Environment not found: {}" or the save's own text. A service id that names no service saves
// the environment unchanged and deletes nothing.
runtime::Task<Result<records::Environment>> remove_service(std::string env_id, std::string service_id);

}  // namespace quarvo::store
