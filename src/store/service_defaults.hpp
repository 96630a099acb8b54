#pragma once
// What every service that enters an environment gets: its kind from the catalogue id, a fresh
// record, the PHP and web-server defaults, the service a web server's upstream points at, and its
// ports. None of these touch environments.json; the port operations run before the caller takes
// records::ENV_STORE_LOCK, and the caller releases the ports they report once they are recorded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.hpp"

namespace quarvo::store {

// The kind of the catalogue entry with this id; for an id the catalogue doesn't know, the part
// before its first "-" decides ("mariadb" is mysql, "httpd" apache, an unknown prefix custom).
records::ServiceKind kind_of_catalog_id(std::string_view catalog_id);

// A new service: a random id, the given values, the kind of its catalogue id, no port, no web
// settings, and the PHP defaults when it is a PHP service.
records::ServiceConfig new_service(std::string env_id, std::string catalog_id, std::string name, bool auto_start,
                          std::optional<std::string> command, std::optional<std::vector<std::string>> args,
                          records::StringMap env);

// Mode "builtin", 4 workers, the default extensions and default_php_ini.
records::PhpSettings default_php_settings();
records::StringMap default_php_ini();
// The service's PHP settings, or the defaults when it has none.
records::PhpSettings php_settings_or_default(const records::ServiceConfig& service);

// The web settings of a new web server: upstream "php" when a PHP service is there, else "proxy"
// when an application service (node, python, custom) is, else "static"; docRoot "public" when
// that folder exists in the project folder; no upstream service.
records::WebSettings default_web_settings(const std::vector<records::ServiceConfig>& services, std::string_view project_dir);

// Settles web.upstreamServiceId: kept when it names a service the upstream may point at,
// otherwise the first such service (or none); cleared for any upstream but "php" and "proxy".
// For "php" returns the PHP service's id it settled on.
std::optional<std::string> pick_upstream_service(records::WebSettings& web, const std::vector<records::ServiceConfig>& services);

// Whether the environment's domain may point at the service: an application server (Node,
// Python, Caddy, custom, a PHP service unless it runs FastCGI workers) or a web server.
// Databases, caches, the shared tools and FastCGI PHP services don't serve pages.
bool serves_web_pages(const records::ServiceConfig& service);

// The service an environment's domain points at when none is chosen: the first Nginx, else the
// first Apache, else the first service that serves web pages, else none.
std::optional<std::string> default_proxy_service(const std::vector<records::ServiceConfig>& services);

// Switches a PHP service to FastCGI workers; its other PHP settings stay (or take the defaults).
void use_fastcgi(records::ServiceConfig& service);

// Gives the service its port (a FastCGI PHP service a run of max(workers, 1) ports from 9000,
// a web server one from its catalogue default or 8000, any other one from its catalogue default
// or 3000) and returns the ports reserved for it, ascending. Never suspends.
std::vector<uint16_t> assign_service_port(records::ServiceConfig& service);

// A run of max(workers, 1) ports for the service, searched from its present port (or 9000) with
// its own recorded ports counting as free. The service isn't changed.
std::vector<uint16_t> allocate_fastcgi_ports(const records::ServiceConfig& service, uint16_t workers);

struct FastcgiPorts {
  std::string service_id;
  uint16_t port = 0;            // the first of the run: the service's port
  std::vector<uint16_t> ports;  // the whole run, reserved
};

// For the service with this id that isn't a FastCGI PHP service yet: a run for its workers (4
// without PHP settings). None for an unknown id and for a service that already has its run.
std::optional<FastcgiPorts> ensure_fastcgi_ports(const std::vector<records::ServiceConfig>& services,
                                                 std::string_view service_id);

}  // namespace quarvo::store
