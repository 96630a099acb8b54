#pragma once
// The nginx.conf an Nginx service runs on, written anew at every start into the service's data
// folder (conf/nginx.conf, with the support files copied beside it and Nginx's logs and temp
// folders). It holds what the program owns: paths, ports, upstreams and the optional HTTPS
// listener; how the project is served comes from the project's site file, which it includes.
// The php upstream names the FastCGI workers' sockets ("server unix:<path>;") where the plan has
// them, else their ports.
//
// The site answers only for the environment's domain and the names of this machine (localhost,
// 127.0.0.1, [::1]), on any port. Any other Host gets 421 from a default server of this file: a
// page on any site can make its own name point at 127.0.0.1, and must not reach the project
// through the server's own port that way.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/web_plan.hpp"
#include "platform/accounts.hpp"
#include "util/result.hpp"

namespace quarvo::config {

// A web server's own HTTPS listener: its certificate, key and port, and the port of the Quarvo
// proxy's HTTPS listener, which passes the browsers' encrypted connections through to it (what
// PHP is told as SERVER_PORT and X-Forwarded-Port on that listener).
struct TlsInfo {
  std::filesystem::path cert;
  std::filesystem::path key;
  uint16_t port = 0;
  uint16_t proxy_port = 0;
};

struct NginxConfInput {
  uint16_t port = 0;
  std::string domain;
  std::filesystem::path site_file;  // the project's site.conf, or a scratch copy
  WebPlan plan;
  std::filesystem::path nginx_dir;  // the package folder that holds conf/
  std::filesystem::path base_dir;   // the service's data folder, or a scratch folder
  std::optional<TlsInfo> tls;
  // The account the workers keep ("user" line), when Nginx is started with the system's full
  // rights (platform/accounts.hpp); none: Nginx's default.
  std::optional<platform::Account> workers_account;
};

// Creates the folders, copies mime.types and fastcgi_params (required) and fastcgi.conf,
// scgi_params and uwsgi_params (when the package has them; the FastCGI ones through
// pass_client_params), then writes conf/nginx.conf. The path
// of the written file, or the first failure's text; nothing is started or tested.
Result<std::filesystem::path> write_nginx_conf(const NginxConfInput& input);

// A FastCGI parameter file as the service's copy has it, so that PHP sees the request as the
// browser made it, behind the Quarvo proxy too:
//  - a line that sets HTTP_HOST (Debian's sets `$host`, which drops the port) sets
//    `$quarvo_http_host` instead, nginx.conf's host with the port of the Host header when that
//    header names the same host (an absolute request target naming another host keeps the port
//    out), so that addresses PHP builds from HTTP_HOST keep the port the browser used;
//  - the lines of HTTPS, REQUEST_SCHEME and SERVER_PORT set nginx.conf's `$quarvo_https`,
//    `$quarvo_scheme` and `$quarvo_server_port`: "on", "https" and the HTTPS port for a request
//    the proxy forwarded from its HTTPS listener, from the moment HTTPS is on, without a restart,
//    and for one on the server's own HTTPS listener the proxy's HTTPS port, never a header;
//  - lines are added that set the X-Forwarded-For, -Host, -Proto and -Port PHP sees from
//    nginx.conf's `$quarvo_forwarded_for`, `$quarvo_forwarded_host`, `$quarvo_scheme` and
//    `$quarvo_server_port` (the proxy's own headers on the plain listener; on the server's own
//    HTTPS listener, which the client reaches through the proxy's pass-through, what Quarvo knows
//    in place of what the client says), and that keep a client's X-Real-IP and Forwarded from
//    PHP altogether.
// Other lines, and the Host of a file without such lines (then Nginx passes the Host header
// itself), stay as they are; the added lines end every copy, after a final line feed.
std::string pass_client_params(std::string_view text);

// A path as a quoted configuration value: slashes for backslashes, a backslash before every
// double quote, the whole in double quotes.
std::string quote_conf_path(const std::filesystem::path& path);

}  // namespace quarvo::config
