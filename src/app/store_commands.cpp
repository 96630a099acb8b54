#include "app/commands.hpp"

#include "records/env_file.hpp"
#include "store/create_env.hpp"
#include "store/templates.hpp"

namespace quarvo::app {

void bind_store_commands(ipc::CommandTable& table) {
  table.bind_record("CreateEnvInput", [](const json::Value& v) -> Result<std::any> {
    auto input = store::read_create_env_input(v);
    if (!input) return fail(std::move(input.error()));
    return std::any(std::move(*input));
  });

  table.bind_quick("templates_list", [](const ipc::Args&) -> ipc::Answer { return store::templates_list(); });
  table.bind_task("envs_create", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    auto env = co_await store::create_env_from_template(a.record<store::CreateEnvInput>("input"));
    if (!env) co_return fail(std::move(env.error()));
    co_return records::env_record_serialize(*env);
  });
}

}  // namespace quarvo::app
