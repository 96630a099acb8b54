#pragma once
// How an Nginx or Apache service serves its project: which of three ways (PHP through FastCGI
// workers, every request to an app server, or static files), the ports (or the workers' local
// sockets) it forwards to, the request-body limit, and what the user should be told. Computed
// afresh at every start, test and default-site rendering; never stored.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/records.hpp"

namespace quarvo::config {

struct PhpUpstream {
  std::vector<uint16_t> ports;       // 1 to 64: the linked PHP service's worker run, or its one port
  std::string client_max_body_size;  // "64m", from the service's post_max_size
  // Where the platform puts FastCGI workers on local sockets (records::service_socket_dir), the
  // worker's socket for each port, which the web server passes to instead; empty where they
  // listen on the ports (and for a PHP service that runs the built-in server).
  std::vector<std::string> sockets;
};
struct ProxyUpstream {
  uint16_t port = 0;
};
struct StaticUpstream {};

using Upstream = std::variant<PhpUpstream, ProxyUpstream, StaticUpstream>;

struct WebPlan {
  std::string doc_root;  // relative to the project folder, as stored (not trimmed)
  std::vector<std::string> warnings;
  Upstream upstream = StaticUpstream{};
};

// The socket of FastCGI worker `worker` (from 0) in its service's socket folder: "php-<n>.sock".
std::filesystem::path php_worker_socket(const std::filesystem::path& socket_dir, size_t worker);

// "php", "proxy" or "static".
std::string_view upstream_form_name(const Upstream& upstream);

// The plan of web-server service `server` among the environment's services (stored order).
WebPlan web_plan(const std::vector<records::ServiceConfig>& services, const records::ServiceConfig& server);

// web_plan with the warnings worded for Apache when the service is one ("Nginx" becomes
// "Apache", "return 502" becomes "return 503").
WebPlan web_plan_for_server(const std::vector<records::ServiceConfig>& services,
                            const records::ServiceConfig& server);

// Every non-overlapping occurrence of `pattern`, left to right, replaced.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);

// The absolute document-root folder: the project folder, or the project folder joined with the
// docRoot stripped of white space and of leading and trailing slashes and backslashes.
std::filesystem::path resolve_doc_root(const std::filesystem::path& project_dir, std::string_view doc_root);

}  // namespace quarvo::config
