#include <any>

#include "app/commands.hpp"
#include "blueprints/create.hpp"
#include "blueprints/runs.hpp"
#include "blueprints/versions.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::app {
namespace {

runtime::Task<ipc::Answer> list_blueprints() { co_return co_await blueprints::blueprints_list(); }

runtime::Task<ipc::Answer> create_blueprint_run(blueprints::BlueprintInput input) {
  // Creation reads environments.json and lists the project folder: quick file work, done in one
  // pass on the runtime as the command's own work.
  co_return blueprints::blueprints_create(input);
}

}  // namespace

void bind_blueprint_commands(ipc::CommandTable& table) {
  table.bind_record("BlueprintInput", [](const json::Value& v) -> Result<std::any> {
    auto r = blueprints::read_blueprint_input(v);
    if (!r) return fail(std::move(r.error()));
    return std::any(std::move(*r));
  });
  table.bind_task("blueprints_list", [](ipc::Args) { return list_blueprints(); });
  table.bind_task("blueprints_create", [](ipc::Args a) {
    return create_blueprint_run(a.record<blueprints::BlueprintInput>("input"));
  });
  table.bind_quick("blueprints_runs", [](const ipc::Args&) -> ipc::Answer { return blueprints::blueprints_runs(); });
  table.bind_quick("blueprints_logs", [](const ipc::Args& a) -> ipc::Answer {
    return blueprints::blueprints_logs(a.text("runId"));
  });
  table.bind_quick("blueprints_retry", [](const ipc::Args& a) -> ipc::Answer {
    return blueprints::blueprints_retry(a.text("runId"));
  });
}

}  // namespace quarvo::app
