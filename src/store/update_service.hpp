#pragma once
// Changing one service of one environment. Besides writing the patch it keeps the environment's
// ports in step: a PHP service switched to FastCGI, or given more FastCGI workers, gets a fresh
// run of worker ports, and a web server pointed at a PHP service switches that service to FastCGI
// with ports of its own. The port searches and checks run on a snapshot first; then the list is
// loaded, changed and saved under ENV_STORE_LOCK; then the reserved ports are released (on every
// way out) and the project files of the touched services are ensured.
//
// The command envs_update_service and the blueprint runs both call update_service.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::store {

// The patch. A missing key (and null, but for `port`) leaves its field alone; a command, argument
// list, web or PHP record can't be removed.
struct UpdateServiceInput {
  std::optional<std::string> name;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<bool> auto_start;
  std::optional<std::optional<uint16_t>> port;  // an empty inner value (null) removes the port
  std::optional<records::StringMap> env;        // replaces the whole map
  std::optional<records::WebSettings> web;      // `upstream` required, `docRoot` "" when missing
  std::optional<records::PhpSettings> php;      // `mode` required, 4 workers when missing
  // Another package of the service's kind that the catalogue offers on this platform: the way
  // from a package this platform doesn't offer (an environment made on another) to one it does.
  std::optional<std::string> catalog_id;
  bool operator==(const UpdateServiceInput&) const = default;
};

Result<UpdateServiceInput> read_update_service_input(const json::Value& v);

// The changed environment as saved, or "Environment not found: {}", "Service not found: {}", the
// PHP mode and workers texts, the upstream text, the package texts, an input check naming its field, or the save's
// own text. Its only waits are the port searches, which complete without suspending.
runtime::Task<Result<records::Environment>> update_service(std::string env_id, std::string service_id,
                                                           UpdateServiceInput patch);

}  // namespace quarvo::store
