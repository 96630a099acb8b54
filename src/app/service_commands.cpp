#include "app/commands.hpp"
#include "process/database_credentials.hpp"
#include "process/inspect.hpp"
#include "process/state.hpp"
#include "process/supervisor.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::app {
namespace {

runtime::Task<ipc::Answer> answer_null(runtime::Task<Status> work) {
  auto done = co_await std::move(work);
  if (!done) co_return fail(std::move(done.error()));
  co_return std::string("null");
}

runtime::Task<ipc::Answer> answer_inspection(std::string env_id, std::string service_id) {
  auto report = co_await process::inspect_service(std::move(env_id), std::move(service_id));
  if (!report) co_return fail(std::move(report.error()));
  co_return process::inspection_json(*report);
}

}  // namespace

void bind_service_commands(ipc::CommandTable& table) {
  table.bind_task("services_start", [](ipc::Args a) {
    return answer_null(process::start_service(a.text("envId"), a.text("serviceId"), a.order()));
  });
  table.bind_task("services_stop", [](ipc::Args a) {
    return answer_null(process::stop_service(a.text("envId"), a.text("serviceId"), a.order()));
  });
  table.bind_task("services_force_stop", [](ipc::Args a) {
    return answer_null(process::force_stop_service(a.text("envId"), a.text("serviceId"), a.order()));
  });
  table.bind_task("services_restart", [](ipc::Args a) {
    return answer_null(process::restart_service(a.text("envId"), a.text("serviceId")));
  });
  table.bind_task("services_start_all", [](ipc::Args a) {
    return answer_null(process::start_all_services(a.text("envId")));
  });
  table.bind_task("services_stop_all", [](ipc::Args a) {
    return answer_null(process::stop_all_services(a.text("envId")));
  });
  table.bind_task("services_inspect", [](ipc::Args a) {
    return answer_inspection(a.text("envId"), a.text("serviceId"));
  });
  table.bind_task("services_kill_process", [](ipc::Args a) {
    return answer_null(process::kill_service_process(a.text("envId"), a.text("serviceId"), a.u32("pid")));
  });
  table.bind_quick("services_statuses", [](const ipc::Args&) -> ipc::Answer { return process::services_statuses(); });
  table.bind_quick("services_logs", [](const ipc::Args& a) -> ipc::Answer {
    return process::services_logs(a.text("serviceId"), a.count("limit"));
  });
  table.bind_quick("services_clear_logs", [](const ipc::Args& a) -> ipc::Answer {
    return process::services_clear_logs(a.text("serviceId"));
  });
  table.bind_quick("services_database_login", [](const ipc::Args& a) -> ipc::Answer {
    return process::services_database_login(a.text("envId"), a.text("serviceId"));
  });
}

}  // namespace quarvo::app
