#pragma once
// What removing environments and services needs of the supervisor, which sits above the store:
// stopping one service and waiting for it, stopping a whole environment in the supervisor's
// order, and whether a service runs. The supervisor installs its own functions here when the
// application is assembled; with nothing installed a stop does nothing and nothing runs.
//
// Installed once before any command runs; the calls may come from any task.

#include <string>

#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::store {

struct ServiceControl {
  // Ends when the service has stopped (or its stop gave up); never fails.
  runtime::Task<Status> (*stop_service)(std::string env_id, std::string service_id) = nullptr;
  // Every service of the environment, and every one the supervisor still knows under its id.
  runtime::Task<Status> (*stop_all_services)(std::string env_id) = nullptr;
  // True while the service has processes or is being started.
  bool (*service_running)(const std::string& service_id) = nullptr;
};

void set_service_control(const ServiceControl& control);

// The installed functions, or nothing when none is installed. Outcomes are ignored: a stop
// never fails.
runtime::Task<void> supervisor_stop_service(std::string env_id, std::string service_id);
runtime::Task<void> supervisor_stop_all_services(std::string env_id);
bool supervisor_service_running(const std::string& service_id);

}  // namespace quarvo::store
