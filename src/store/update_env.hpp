#pragma once
// Changing an environment: its name, its variables and the service its domain points at. Slug,
// domain, path and services stay; services change through their own commands. The patch is
// applied whole or not at all, under ENV_STORE_LOCK on the list loaded afresh.

#include <optional>
#include <string>

#include "json/value.hpp"
#include "records/records.hpp"
#include "util/result.hpp"

namespace quarvo::store {

// The `patch` of envs_update. A missing key leaves its field alone.
struct UpdateEnvInput {
  std::optional<std::string> name;                            // null: unchanged
  std::optional<std::optional<std::string>> proxy_service_id;  // null: cleared
  std::optional<records::StringMap> env_vars;                 // null: unchanged; {} empties
  bool operator==(const UpdateEnvInput&) const = default;
};

Result<UpdateEnvInput> read_update_env_input(const json::Value& v);

// The body of envs_update: the changed environment as saved, or, in this order, "Environment not
// found: {}", a variable name's refusal (store/variable_names.hpp), "That service isn't part of
// this environment.", "{name} doesn't serve web pages, so the domain can't point at it." or the
// save's own text. Nothing is stored on any failure.
Result<records::Environment> update_env(const std::string& env_id, const UpdateEnvInput& patch);

}  // namespace quarvo::store
