#pragma once
// The PHP launcher. At every start it writes the service's php.ini afresh (and the project's
// overrides.ini when there is none yet) and points PHP_INI_SCAN_DIR at the project's .quarvo/php,
// so that PHP reads the project's overrides after the generated file. Then it runs either PHP's
// built-in web server on the service's port, serving the project's "public" folder (or the
// project itself) through a router of Quarvo's own (router.php in the service's data folder,
// written at every start), or, in FastCGI mode, n php-cgi workers that the web server forwards
// to: each on its own local socket in the service's socket folder where the platform has them
// (records::service_socket_dir, made for the user alone at every start), else one per port of
// the run port .. port+n-1; crashed workers are restarted by the supervisor.

#include <string>
#include <string_view>

#include "process/launchers.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::process {

// The number of FastCGI workers a service asks for, brought into 1..64.
uint16_t php_worker_count(uint16_t requested);

runtime::Task<Result<LaunchPlan>> php_plan(const LaunchContext& ctx);

// Whether the service's processes listen on its port: not a PHP service whose FastCGI workers
// listen on local sockets.
bool listens_on_its_port(const records::ServiceConfig& service);

// The built-in server's router for an environment of this domain. It answers 421 to a Host that
// isn't the domain (trimmed, lower-cased), localhost, 127.0.0.1 or [::1], whatever the port;
// sets HTTPS to "on" and REQUEST_SCHEME to "https" for a request whose X-Forwarded-Proto is
// "https" ("http" otherwise) and SERVER_PORT to its X-Forwarded-Port (the Quarvo proxy sets
// both, replacing a client's own), and SERVER_NAME to the domain ("localhost" for none); and
// hands every request on to the server as it would go without a router.
std::string php_router_text(std::string_view domain);

}  // namespace quarvo::process
