#include "store/add_service.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "records/env_file.hpp"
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

bool is_web_server(ServiceKind kind) { return kind == ServiceKind::Nginx || kind == ServiceKind::Apache; }

// The upstream under which a web server reaches a service of this kind, if any.
std::optional<std::string_view> upstream_name(ServiceKind kind) {
  switch (kind) {
    case ServiceKind::Php: return "php";
    case ServiceKind::Node:
    case ServiceKind::Python:
    case ServiceKind::Custom: return "proxy";
    default: return std::nullopt;
  }
}

template <class List>
auto find_by_id(List& services, const std::string& id) {
  return std::find_if(services.begin(), services.end(), [&](const ServiceConfig& s) { return s.id == id; });
}

// What the snapshot phase settled, for the change under the lock.
struct Plan {
  ServiceConfig service;                        // the new service, with its port
  std::vector<std::string> linked;              // web servers the new service will front
  std::optional<FastcgiPorts> upstream_switch;  // the PHP service the new web server reaches
};

Result<Plan> plan_addition(const std::string& env_id, const Environment& snapshot, const AddServiceInput& input,
                           TakenPorts& taken) {
  Plan plan;
  ServiceConfig& s = plan.service;
  s = new_service(env_id, input.catalog_id, input.name, input.auto_start, input.command, input.args, input.env);
  if (s.kind == ServiceKind::Mailpit) return fail("Mailpit is a shared tool. Open it from the sidebar.");
  if (s.kind == ServiceKind::Phpmyadmin) return fail("phpMyAdmin is a shared tool. Open it from the sidebar.");
  if (auto ok = check_service_texts(input.name, input.command); !ok) return fail(ok.error());
  if (auto ok = check_variable_names(input.env); !ok) return fail(ok.error());

  if (is_web_server(s.kind)) {
    records::WebSettings web =
        input.web ? *input.web : default_web_settings(snapshot.services, snapshot.path);
    if (auto ok = check_upstream(web); !ok) return fail(ok.error());
    if (auto ok = check_web_texts(s.kind, web); !ok) return fail(ok.error());
    if (const auto php_id = pick_upstream_service(web, snapshot.services)) {
      plan.upstream_switch = ensure_fastcgi_ports(snapshot.services, *php_id);
    }
    s.web = std::move(web);
  } else if (s.kind == ServiceKind::Php) {
    records::PhpSettings php = input.php ? *input.php : default_php_settings();
    if (auto ok = check_php_mode_and_workers(php); !ok) return fail(ok.error());
    if (auto ok = check_php_texts(php); !ok) return fail(ok.error());
    s.php = std::move(php);
  }

  if (const auto upstream = upstream_name(s.kind)) plan.linked = web_servers_linked_to(snapshot.services, *upstream);
  if (s.kind == ServiceKind::Php && !plan.linked.empty() && !input.php) use_fastcgi(s);
  if (plan.upstream_switch) taken.add(plan.upstream_switch->ports);
  taken.add(assign_service_port(s));
  return plan;
}

// Who the domain points at once the service is in (it is already last in the list).
void settle_proxy_service(Environment& env, const ServiceConfig& added) {
  if (is_web_server(added.kind)) {
    if (!env.proxy_service_id || (added.web && env.proxy_service_id == added.web->upstream_service_id)) {
      env.proxy_service_id = added.id;
    }
    return;
  }
  if (!env.proxy_service_id) env.proxy_service_id = default_proxy_service(env.services);
}

Result<Environment> add(const std::string& env_id, const AddServiceInput& input) {
  const auto snapshot = records::require_env(env_id, fmt::format("Environment not found: {}", env_id));
  if (!snapshot) return fail(snapshot.error());

  TakenPorts taken;  // released after the lock below, whatever happens
  auto plan = plan_addition(env_id, *snapshot, input, taken);
  if (!plan) return fail(plan.error());

  Environment answer;
  {
    std::lock_guard hold(records::ENV_STORE_LOCK);
    auto envs = records::load_envs_for_change(records::envs_path());
    if (!envs) return fail(envs.error());
    const auto env = std::find_if(envs->begin(), envs->end(), [&](const Environment& e) { return e.id == env_id; });
    if (env == envs->end()) return fail(fmt::format("Environment not found: {}", env_id));
    if (plan->upstream_switch) {
      if (auto php = find_by_id(env->services, plan->upstream_switch->service_id); php != env->services.end()) {
        use_fastcgi(*php);
        php->port = plan->upstream_switch->port;
      }
    }
    for (auto& s : env->services) {
      if (s.web && std::find(plan->linked.begin(), plan->linked.end(), s.id) != plan->linked.end()) {
        s.web->upstream_service_id = plan->service.id;
      }
    }
    env->services.push_back(plan->service);
    settle_proxy_service(*env, plan->service);
    answer = records::clone_env(*env);
    if (auto saved = records::save_envs(*envs); !saved) return fail(saved.error());
  }

  ensure_env_project_configs(answer, plan->service.id);
  if (plan->upstream_switch) ensure_env_project_configs(answer, plan->upstream_switch->service_id);
  return answer;
}

}  // namespace

Result<AddServiceInput> read_add_service_input(const json::Value& v) {
  AddServiceInput in;
  std::optional<bool> auto_start;
  std::optional<records::StringMap> env;
  auto r = json::read_struct(v, "AddServiceInput",
                             {
                                 json::required("catalogId", in.catalog_id, json::read_string),
                                 json::required("name", in.name, json::read_string),
                                 json::optional("command", in.command, json::read_string),
                                 json::optional("args", in.args, json::read_string_list),
                                 json::optional("autoStart", auto_start, json::read_bool),
                                 json::optional("env", env, json::read_string_map),
                                 json::optional("web", in.web, records::read_web_settings),
                                 json::optional("php", in.php, records::read_php_settings),
                             });
  if (!r) return fail(r.error());
  in.auto_start = auto_start.value_or(false);
  in.env = env.value_or(records::StringMap{});
  return in;
}

std::vector<std::string> web_servers_linked_to(const std::vector<ServiceConfig>& services, std::string_view upstream) {
  std::vector<std::string> out;
  for (const auto& s : services) {
    if (!is_web_server(s.kind) || !s.web || s.web->upstream != upstream) continue;
    const auto& target = s.web->upstream_service_id;
    if (!target || find_by_id(services, *target) == services.end()) out.push_back(s.id);
  }
  return out;
}

runtime::Task<Result<Environment>> add_service(std::string env_id, AddServiceInput input) {
  co_return add(env_id, input);
}

}  // namespace quarvo::store
