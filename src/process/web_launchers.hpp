#pragma once
// The Nginx and Apache launchers. At every start they make sure the project's site file exists,
// write the server's main configuration into the service's data folder, and run the server once
// with its syntax test ("-t"): a configuration the server rejects fails the start with the
// server's own words instead of a process that dies at once. Nginx stays in the foreground
// ("daemon off;" in its configuration) and Apache runs with "-D FOREGROUND", so the process the
// supervisor watches is the server's master itself.
//
// With HTTPS on in the settings, the server also gets a certificate for the environment's domain
// and a port of its own for HTTPS, so that it terminates HTTPS itself and the proxy passes HTTPS
// for the domain through to it. That port is reserved from the moment it is allocated: a launch
// that fails afterwards, at any step, hands it back; a returned plan keeps it until the service's
// runtime is unregistered.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/nginx_conf.hpp"
#include "process/launchers.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::process {

runtime::Task<Result<LaunchPlan>> nginx_plan(const LaunchContext& ctx);
runtime::Task<Result<LaunchPlan>> apache_plan(const LaunchContext& ctx);

// Where the server says why a run of it ended: the errors that run adds to its error log `log`
// (its notices of a start that went well don't count), except those of requests, which it logs at
// its error levels too: Nginx names the client of each (", client: "); Apache too ("[client "),
// but for mod_proxy's errors about the backend of a request it forwards, which come without one
// ("[proxy:error]", and "[proxy_fcgi:error]" with it). Nginx marks a line's level "[level]",
// Apache "[module:level]".
ExitReason nginx_exit_reason(const std::filesystem::path& log);
ExitReason apache_exit_reason(const std::filesystem::path& log);

// A certificate and key for one host name, from the local certificate authority.
struct HostCertPair {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Blocking: the local CA's certificate for the lower-cased host (stored files reused while they
// are good), or the sentence that says why there is none.
Result<HostCertPair> issue_host_cert(std::string_view host);

// The web server's own HTTPS listener, or none (a warning then says so and the proxy keeps
// serving HTTPS for the domain). `server` is "Nginx" or "Apache", for the warning; the proxy's
// HTTPS port, which the server tells PHP, is its running listener's, else `settings_https_port`.
runtime::Task<std::optional<config::TlsInfo>> web_server_tls(const records::Environment& env,
                                                             std::vector<std::string>& warnings, uint16_t port,
                                                             std::string server, uint16_t settings_https_port);

namespace testing {
// Replaces the certificate issuer (a test's own pair, or a failure); none puts the local CA back.
void set_host_cert_issuer(std::function<Result<HostCertPair>(std::string_view host)> issuer);
}  // namespace testing

}  // namespace quarvo::process
