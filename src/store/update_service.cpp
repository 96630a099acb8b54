/*
 * Changes one service in two phases joined by a Plan. plan_change checks the patch against a
 * snapshot, reserves ports and records what it decided; change_service then reloads the list under
 * the lock, finds the services again by id, and applies the plan and the patch before saving. The
 * reservations live in a TakenPorts object owned by change_service, so they span both phases.
 */
#include "store/update_service.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "packages/catalog.hpp"
#include "packages/common.hpp"
#include "records/env_file.hpp"
#include "store/patch_fields.hpp"
#include "store/ports.hpp"
#include "store/scaffold.hpp"
#include "store/service_checks.hpp"
#include "store/service_defaults.hpp"
#include "store/variable_names.hpp"

namespace quarvo::store {

using records::Environment;
using records::ServiceConfig;
using records::ServiceKind;

namespace {

// A template so that it serves both the const snapshot and the list being changed. It gives end()
// when no id matches, which callers must test before using the result.
template <class List>
auto find_by_id(List& services, const std::string& id) {
  return std::find_if(services.begin(), services.end(), [&](const ServiceConfig& s) { return s.id == id; });
}

// What the snapshot phase settled, for the change under the lock.
struct Plan {
  // The plan holds ids and values, never iterators into the snapshot, because the list is loaded
  // again before it is applied. A member left empty means that part needs no change.
  std::optional<uint16_t> fastcgi_start;         // the changed service's new first port
  std::optional<records::WebSettings> web;       // the patch's record with its upstream settled
  std::optional<FastcgiPorts> upstream_switch;  // the PHP service a web record now reaches
};

// Checks the patch against the snapshot and takes the ports it needs into `taken`.
Result<Plan> plan_change(const ServiceConfig& service, const std::vector<ServiceConfig>& services,
                         const UpdateServiceInput& patch, TakenPorts& taken) {
  Plan plan;
  if (auto ok = check_service_texts(patch.name, patch.command); !ok) return fail(ok.error());
  if (patch.env) {
    if (auto ok = check_variable_names(*patch.env); !ok) return fail(ok.error());
  }
  if (patch.catalog_id) {
    const auto entry = packages::find_catalog_entry(*patch.catalog_id);
    if (!entry) return fail(fmt::format("Unknown package \"{}\" for this platform", *patch.catalog_id));
    // A package may replace another only within the service's own kind; the kind itself can't be
    // changed by a patch.
    if (entry->kind != service.kind) {
      return fail(fmt::format("Package {} is for {}, not for {} services.", *patch.catalog_id,
                              packages::kind_display_name(entry->kind), packages::kind_display_name(service.kind)));
    }
  }
  if (patch.php) {
    if (auto ok = check_php_mode_and_workers(*patch.php); !ok) return fail(ok.error());
    if (auto ok = check_php_texts(*patch.php); !ok) return fail(ok.error());
    const records::PhpSettings present = php_settings_or_default(service);
    const bool to_fastcgi = patch.php->mode == "fastcgi";
    // Coming from another mode always needs a run. Within FastCGI only growth does: with 4 workers
    // now, a patch to 6 searches for new ports, while 4 or 2 keeps the present port.
    const bool more_workers = present.mode != "fastcgi" || patch.php->workers > present.workers;
    // A null port counts as not given, so the search still runs. An actual number turns it off,
    // and write_patch stores that number.
    const bool port_given = patch.port && patch.port->has_value();
    if (to_fastcgi && more_workers && !port_given && service.kind == ServiceKind::Php) {
      const auto run = allocate_fastcgi_ports(service, patch.php->workers);
      // The whole run is reserved, though only its first port is stored in the service.
      taken.add(run);
      plan.fastcgi_start = run.front();
    }
  }
  if (patch.web) {
    // The patch is const, so the upstream is settled in a copy, and write_patch takes the web
    // record from the plan, not from the patch. A refusal here may follow a reservation made for
    // PHP above; it is released with the caller's `taken`.
    records::WebSettings web = *patch.web;
    if (auto ok = check_upstream(web); !ok) return fail(ok.error());
    if (auto ok = check_web_texts(service.kind, web); !ok) return fail(ok.error());
    const auto php_id = pick_upstream_service(web, services);
    // A service that is its own upstream needs no switch. ensure_fastcgi_ports may also give
    // nothing, and then no ports are added.
    if (php_id && *php_id != service.id) {
      plan.upstream_switch = ensure_fastcgi_ports(services, *php_id);
      if (plan.upstream_switch) taken.add(plan.upstream_switch->ports);
    }
    plan.web = std::move(web);
  }
  return plan;
}

// Lists, maps and records are replaced whole, not merged. The web record is moved out of the plan,
// so a plan can be written only once.
void write_patch(ServiceConfig& s, const UpdateServiceInput& patch, Plan& plan) {
  if (patch.name) s.name = *patch.name;
  if (patch.catalog_id) s.catalog_id = *patch.catalog_id;
  if (patch.command) s.command = *patch.command;
  if (patch.args) s.args = *patch.args;
  if (patch.auto_start) s.auto_start = *patch.auto_start;
  if (patch.port) s.port = *patch.port;
  if (patch.env) s.env = *patch.env;
  if (plan.web) s.web = std::move(*plan.web);
  if (patch.php) s.php = *patch.php;
  // Must follow the patch's port: a patch with a null port and a switch to FastCGI first clears
  // the port here, then gets the first port of the new run.
  if (plan.fastcgi_start) s.port = *plan.fastcgi_start;
}

Result<Environment> change_service(const std::string& env_id, const std::string& service_id,
                                   const UpdateServiceInput& patch) {
  const auto snapshot = records::require_env(env_id, fmt::format("Environment not found: {}", env_id));
  if (!snapshot) return fail(snapshot.error());
  const auto service = find_by_id(snapshot->services, service_id);
  if (service == snapshot->services.end()) return fail(fmt::format("Service not found: {}", service_id));

  TakenPorts taken;  // released after the lock below, whatever happens
  auto plan = plan_change(*service, snapshot->services, patch, taken);
  if (!plan) return fail(plan.error());

  Environment answer;
  {
    std::lock_guard hold(records::ENV_STORE_LOCK);
    // The list may have changed since the snapshot, so the environment and the service are looked
    // up again and can still be missing.
    auto envs = records::load_envs_for_change(records::envs_path());
    if (!envs) return fail(envs.error());
    const auto env = std::find_if(envs->begin(), envs->end(), [&](const Environment& e) { return e.id == env_id; });
    if (env == envs->end()) return fail(fmt::format("Environment not found: {}", env_id));
    if (plan->upstream_switch) {
      // The PHP service is switched in the same save as the web record that reaches it. If it was
      // removed since the snapshot, it is passed over without an error.
      if (auto php = find_by_id(env->services, plan->upstream_switch->service_id); php != env->services.end()) {
        use_fastcgi(*php);
        php->port = plan->upstream_switch->port;
      }
    }
    const auto changed = find_by_id(env->services, service_id);
    if (changed == env->services.end()) return fail(fmt::format("Service not found: {}", service_id));
    write_patch(*changed, patch, *plan);
    // Cloned after both services are changed, so the answer includes the PHP service's new port as
    // well.
    answer = records::clone_env(*env);
    if (auto saved = records::save_envs(*envs); !saved) return fail(saved.error());
  }

  // Runs after the lock is released and only once the save has succeeded. `taken` is still alive,
  // so the ports stay reserved while the project files are ensured.
  ensure_env_project_configs(answer, service_id);
  if (plan->upstream_switch) ensure_env_project_configs(answer, plan->upstream_switch->service_id);
  return answer;
}

}  // namespace

Result<UpdateServiceInput> read_update_service_input(const json::Value& v) {
  UpdateServiceInput in;
  auto r = json::read_struct(v, "UpdateServiceInput",
                             {
                                 json::optional("name", in.name, json::read_string),
                                 json::optional("command", in.command, json::read_string),
                                 json::optional("args", in.args, json::read_string_list),
                                 json::optional("autoStart", in.auto_start, json::read_bool),
                                 nullable_patch_field("port", in.port, json::read_u16),
                                 json::optional("env", in.env, json::read_string_map),
                                 json::optional("web", in.web, records::read_web_settings),
                                 json::optional("php", in.php, records::read_php_settings),
                                 json::optional("catalogId", in.catalog_id, json::read_string),
                             });
  if (!r) return fail(r.error());
  return in;
}

// The parameters are taken by value so that the coroutine's frame owns them, even if the caller's
// own strings are gone before the body runs. change_service is a plain function, so its lock is
// never held across a suspension.
runtime::Task<Result<Environment>> update_service(std::string env_id, std::string service_id,
                                                  UpdateServiceInput patch) {
  co_return change_service(env_id, service_id, patch);
}

}  // namespace quarvo::store
