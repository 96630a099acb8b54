#include "app/commands.hpp"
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
  table.bind_quick("services_statuses", [](const ipc::Args&) -> ipc::Answer { return process::services_statuses(); });
  table.bind_quick("services_logs", [](const ipc::Args& a) -> ipc::Answer {
    return process::services_logs(a.text("serviceId"), a.count("limit"));
  });
  table.bind_quick("services_clear_logs", [](const ipc::Args& a) -> ipc::Answer {
    return process::services_clear_logs(a.text("serviceId"));
  });
}

}  // namespace quarvo::app
