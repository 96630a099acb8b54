#pragma once
// Creating an environment: the project folder with its starter files, the services with their
// template settings and ports, the service the domain points at, and the record appended to
// environments.json.

#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::store {

// One requested service.
struct CreateServiceInput {
  std::string catalog_id;
  std::string name;
  bool auto_start = false;
  bool operator==(const CreateServiceInput&) const = default;
};

// The input of envs_create.
struct CreateEnvInput {
  std::string name;
  std::optional<std::string> path;  // none or blank: the projects folder joined with the slug
  std::string template_id;          // a built-in template id, or any other text
  std::vector<CreateServiceInput> services;
  std::optional<records::StringMap> env_vars;
  bool operator==(const CreateEnvInput&) const = default;
};

// Reads the `input` object: `name`, `template` and `services` required; `path`, `envVars` and a
// service's `autoStart` may be absent or null. Unknown keys are skipped.
Result<CreateServiceInput> read_create_service_input(const json::Value& v);
Result<CreateEnvInput> read_create_env_input(const json::Value& v);

// Creates the environment and answers it as saved, or the sentence that says why not. The whole
// creation (folder, port searches, save) runs as one job on the blocking pool: a cancellation of
// the awaiting task either comes before it starts (nothing is made) or takes effect after it.
// A creation that can't be recorded is refused before it makes anything when the environments
// file can't take a change (damaged, or its folder not writable); when the save fails later, the
// project folder it made is taken back (only a folder it created, and only while that holds
// nothing but its starter files). A folder that was there already is never removed. The reserved
// ports are released in every case.
runtime::Task<Result<records::Environment>> create_env_from_template(CreateEnvInput input);

}  // namespace quarvo::store
