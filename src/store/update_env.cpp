/*
 * Reads a patch for an environment and applies it to the stored list. The update edits a loaded
 * copy of the list and saves it once at the end, so each refusal simply returns and the edits made
 * so far go with the copy.
 */
#include "store/update_env.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "records/env_file.hpp"
#include "store/patch_fields.hpp"
#include "store/service_defaults.hpp"
#include "store/variable_names.hpp"

namespace quarvo::store {

using records::Environment;
using records::ServiceConfig;

Result<UpdateEnvInput> read_update_env_input(const json::Value& v) {
  UpdateEnvInput in;
  auto r = json::read_struct(v, "UpdateEnvInput",
                             {
                                 json::optional("name", in.name, json::read_string),
                                 nullable_patch_field("proxyServiceId", in.proxy_service_id, json::read_string),
                                 json::optional("envVars", in.env_vars, json::read_string_map),
                             });
  if (!r) return fail(r.error());
  return in;
}

Result<Environment> update_env(const std::string& env_id, const UpdateEnvInput& patch) {
  // Held from the load to the save, so that no other holder of this lock can save in between and
  // have its change overwritten.
  std::lock_guard hold(records::ENV_STORE_LOCK);
  auto envs = records::load_envs_for_change(records::envs_path());
  if (!envs) return fail(envs.error());
  const auto env = std::find_if(envs->begin(), envs->end(), [&](const Environment& e) { return e.id == env_id; });
  if (env == envs->end()) return fail(fmt::format("Environment not found: {}", env_id));
  // The lookup comes first: an id that names no environment is answered as such, whatever the
  // patch holds.
  if (patch.env_vars) {
    if (auto named = check_variable_names(*patch.env_vars); !named) return fail(named.error());
  }

  // The name is written before the proxy service is checked; a refusal below returns before the
  // save, so the new name isn't stored.
  if (patch.name) env->name = *patch.name;
  if (patch.proxy_service_id) {
    // The outer optional tells whether the key was given, the inner one whether it holds an id. A
    // null skips both checks, and the assignment below then clears the field.
    if (const auto& id = *patch.proxy_service_id) {
      const auto service = std::find_if(env->services.begin(), env->services.end(),
                                        [&](const ServiceConfig& s) { return s.id == *id; });
      if (service == env->services.end()) return fail("That service isn't part of this environment.");
      if (!serves_web_pages(*service)) {
        return fail(fmt::format("{} doesn't serve web pages, so the domain can't point at it.", service->name));
      }
    }
    env->proxy_service_id = *patch.proxy_service_id;
  }
  if (patch.env_vars) env->env_vars = *patch.env_vars;

  // Cloned after the last field is written, so the answer shows the same state that is saved; it
  // is returned only if the save succeeds.
  Environment answer = records::clone_env(*env);
  if (auto saved = records::save_envs(*envs); !saved) return fail(saved.error());
  return answer;
}

}  // namespace quarvo::store
