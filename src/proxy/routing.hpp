#pragma once
// Where a connection goes, decided from its first request's Host header: the two shared tools'
// names reach the tool; any other name reaches the environment whose domain it is, at the port
// of the environment's proxied service. The decision is pure (route_request); the environments
// it decides on come from `EnvsCache`, which each connection asks at most once.
//
// Only a proxied service that the supervisor has running is connected to. A stopped, failed or
// still-starting service's port is not the service's: any program (another user's) may listen
// there and would be handed the browser's requests, cookies and all, and its answers would pass
// for the environment's. Such a service gets the "not running" page without a connection.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/files.hpp"
#include "proxy/http_head.hpp"
#include "records/records.hpp"

namespace quarvo::proxy {

enum class SharedTool { Mailpit, PhpMyAdmin };

// "Mailpit" and "phpMyAdmin", as the pages name them.
std::string_view tool_name(SharedTool tool);

// "mail.localhost" and "phpmyadmin.localhost" (exactly, already lower-cased) name the tools.
std::optional<SharedTool> tool_for_host(std::string_view routing_host);

// The environments as one read of environments.json gave them, with each domain lower-cased
// once for matching.
struct EnvsSnapshot {
  std::vector<records::Environment> envs;
  std::vector<std::string> lowered_domains;  // parallel to envs
  // Why the file, which is there, couldn't be read (envs is empty then): no route is taken for
  // there being no environments.
  std::optional<std::string> unreadable;
};
EnvsSnapshot make_snapshot(std::vector<records::Environment> envs);

// The first environment, in stored order, whose domain lower-cased equals the routing host;
// none for the empty host.
const records::Environment* env_for_host(std::string_view routing_host, const EnvsSnapshot& snapshot);

struct ToolRoute {
  SharedTool tool;
};
// Forward to the port of the running service; if nothing answers there, the environment's 502
// page.
struct ServiceRoute {
  const records::Environment* env;
  uint16_t port;
};
// The environment's 502 page: its proxied service isn't running.
struct NotRunningRoute {
  const records::Environment* env;
};
// The page of an environment with nothing to show in a browser: it names no proxied service
// (its services are databases and caches), that service is gone, or it has no port.
struct NoWebServiceRoute {
  const records::Environment* env;
};
// The 404 page for `shown_host` (the Host value, or "unknown" without one).
struct NotFoundRoute {
  std::string shown_host;
};
using Route = std::variant<ToolRoute, ServiceRoute, NotRunningRoute, NoWebServiceRoute, NotFoundRoute>;

// Whether the supervisor has the service (by id) running: its readiness was seen, and no stop,
// failure or new start has come since.
using ServiceRunning = std::function<bool(const std::string& service_id)>;
// The supervisor's answer.
bool supervisor_has_running(const std::string& service_id);

// The route of a request with this Host (none: the request has no Host header). Pointers in the
// route point into `snapshot`.
Route route_request(const std::optional<RequestHost>& host, const EnvsSnapshot& snapshot,
                    const ServiceRunning& running);

// environments.json as the proxy reads it. Every connection asks once; the file is read and
// parsed again only when its identity (file, size, modification time) differs from the last
// read's, so a change is seen by the next connection at once and an unchanged file costs one
// stat. Modification times are only as fine as the file system's clock: a version read within
// `kSettleTime` of its modification time may share its identity with a later write in the same
// tick, so such a read is not reused (the file is read again until its version has settled).
// A missing file, or one that doesn't parse, is the empty list; one that is there and can't be
// read is a snapshot that says why (and is never kept). Safe from any thread.
class EnvsCache {
 public:
  static constexpr int64_t kSettleTimeNs = 2'000'000'000;

  std::shared_ptr<const EnvsSnapshot> load(const std::filesystem::path& path);
  // How many times a file was actually read (for tests of the reuse).
  uint64_t reads() const;

 private:
  mutable std::mutex lock_;
  std::filesystem::path path_;
  platform::FileIdentity identity_;
  bool settled_ = false;
  std::shared_ptr<const EnvsSnapshot> snapshot_;
  uint64_t reads_ = 0;
};

// The process-wide cache, for the data root's environments.json.
EnvsCache& envs_cache();

}  // namespace quarvo::proxy
