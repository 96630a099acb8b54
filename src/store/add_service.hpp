#pragma once
// Adding a service to an environment and fitting it in: its port (a run of FastCGI worker ports
// for a PHP service that web servers reach through FastCGI), the links between web servers and
// the services they front, in both directions, and the service the domain points at. The shared
// tools (phpMyAdmin, Mailpit) are refused: they run once for all environments.
//
// The port searches run on a snapshot first; then the list is loaded, changed and saved under
// ENV_STORE_LOCK; then the reserved ports are released (on every way out) and the project files
// of the new service and of a PHP service switched to FastCGI are ensured.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::store {

// The `input` of envs_add_service. A port can't be given: it is always allocated.
struct AddServiceInput {
  std::string catalog_id;
  std::string name;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  bool auto_start = false;                  // missing or null: false
  records::StringMap env;                   // missing or null: empty
  std::optional<records::WebSettings> web;  // used only by Nginx and Apache services
  std::optional<records::PhpSettings> php;  // used only by PHP services
  bool operator==(const AddServiceInput&) const = default;
};

Result<AddServiceInput> read_add_service_input(const json::Value& v);

// The ids, in list order, of the Nginx and Apache services whose web record has this upstream
// and whose upstream service is none or names no service of the list.
std::vector<std::string> web_servers_linked_to(const std::vector<records::ServiceConfig>& services,
                                               std::string_view upstream);

// The environment as saved with the new service last, or "Environment not found: {}", a shared
// tool's refusal, the upstream, PHP mode and workers texts, an input check naming its field, or
// the save's own text. It doesn't start the service. Its only waits are the port searches, which
// complete without suspending.
runtime::Task<Result<records::Environment>> add_service(std::string env_id, AddServiceInput input);

}  // namespace quarvo::store
