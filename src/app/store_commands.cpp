#include "app/commands.hpp"

#include "records/env_file.hpp"
#include "store/add_service.hpp"
#include "store/create_env.hpp"
#include "store/remove_env.hpp"
#include "store/templates.hpp"
#include "store/update_env.hpp"
#include "store/update_service.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::app {
namespace {

template <class Read>
ipc::RecordReader record_reader(Read read) {
  return [read](const json::Value& v) -> Result<std::any> {
    auto r = read(v);
    if (!r) return fail(std::move(r.error()));
    return std::any(std::move(*r));
  };
}

ipc::Answer env_answer(Result<records::Environment> env) {
  if (!env) return fail(std::move(env.error()));
  return records::env_record_serialize(*env);
}

}  // namespace

void bind_store_commands(ipc::CommandTable& table) {
  table.bind_record("CreateEnvInput", record_reader(store::read_create_env_input));
  table.bind_record("UpdateEnvInput", record_reader(store::read_update_env_input));
  table.bind_record("AddServiceInput", record_reader(store::read_add_service_input));
  table.bind_record("UpdateServiceInput", record_reader(store::read_update_service_input));

  table.bind_quick("templates_list", [](const ipc::Args&) -> ipc::Answer { return store::templates_list(); });
  table.bind_task("envs_create", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return env_answer(co_await store::create_env_from_template(a.record<store::CreateEnvInput>("input")));
  });
  table.bind_task("envs_update", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return env_answer(store::update_env(a.text("envId"), a.record<store::UpdateEnvInput>("patch")));
  });
  table.bind_task("envs_remove", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    auto removed = co_await store::remove_env(a.text("envId"), a.opt_flag("deleteFiles").value_or(false));
    if (!removed) co_return fail(std::move(removed.error()));
    co_return std::string("null");
  });
  table.bind_task("envs_add_service", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return env_answer(co_await store::add_service(a.text("envId"), a.record<store::AddServiceInput>("input")));
  });
  table.bind_task("envs_update_service", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return env_answer(co_await store::update_service(a.text("envId"), a.text("serviceId"),
                                                        a.record<store::UpdateServiceInput>("patch")));
  });
  table.bind_task("envs_remove_service", [](ipc::Args a) -> runtime::Task<ipc::Answer> {
    co_return env_answer(co_await store::remove_service(a.text("envId"), a.text("serviceId")));
  });
}

}  // namespace quarvo::app
