#include "store/service_control.hpp"

#include <mutex>

namespace quarvo::store {
namespace {

struct InstalledControl {
  std::mutex lock;
  ServiceControl control;
};
InstalledControl SERVICE_CONTROL;

ServiceControl installed() {
  std::lock_guard hold(SERVICE_CONTROL.lock);
  return SERVICE_CONTROL.control;
}

}  // namespace

void set_service_control(const ServiceControl& control) {
  std::lock_guard hold(SERVICE_CONTROL.lock);
  SERVICE_CONTROL.control = control;
}

runtime::Task<void> supervisor_stop_service(std::string env_id, std::string service_id) {
  const auto stop = installed().stop_service;
  if (stop == nullptr) co_return;
  (void)co_await stop(std::move(env_id), std::move(service_id));
}

runtime::Task<void> supervisor_stop_all_services(std::string env_id) {
  const auto stop_all = installed().stop_all_services;
  if (stop_all == nullptr) co_return;
  (void)co_await stop_all(std::move(env_id));
}

bool supervisor_service_running(const std::string& service_id) {
  const auto running = installed().service_running;
  return running != nullptr && running(service_id);
}

}  // namespace quarvo::store
