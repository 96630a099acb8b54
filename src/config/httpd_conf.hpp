#pragma once
// The httpd.conf an Apache service runs on, written anew at every start into the service's data
// folder (conf/httpd.conf). It holds what the program owns (server root, document root,
// listeners, modules, logs, the two proxy balancers, the virtual hosts) and includes the
// project's site file inside each virtual host. Modules and mime.types are used from the package
// in place. The php balancer's members are the FastCGI workers' sockets
// ("unix:<path>|fcgi://php-<i>") where the plan has them, else their ports.
//
// The site's virtual hosts answer only for the environment's domain and the names of this machine
// (localhost, 127.0.0.1, [::1]), on any port. Each listener's first virtual host, which Apache
// gives every other Host, answers 421: a page on any site can make its own name point at
// 127.0.0.1, and must not reach the project through the server's own port that way.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/nginx_conf.hpp"
#include "config/web_plan.hpp"
#include "util/result.hpp"

namespace quarvo::config {

// What an Apache binary has built in, from `httpd -l`: module names ("log_config" for
// mod_log_config.c) and whether a multi-processing module is among them, with its name ("winnt",
// "event", "worker", "prefork"; empty when not known). A module built in must not be loaded
// again, and a build without an MPM needs one loaded.
struct ApacheBuild {
  std::set<std::string> modules;
  bool has_mpm = false;
  std::string mpm;
};
ApacheBuild parse_compiled_modules(std::string_view httpd_l_output);

struct HttpdConfInput {
  uint16_t port = 0;
  std::string domain;
  std::filesystem::path project_dir;  // the project folder, which doc_root lies in
  std::filesystem::path doc_root;     // resolve_doc_root's folder
  std::filesystem::path site_file;    // the project's site.conf, or a scratch copy
  WebPlan plan;                       // web_plan_for_server's
  std::filesystem::path server_root;  // the package's root, above the folder of the binary
  std::filesystem::path base_dir;     // the service's data folder, or a scratch folder
  std::optional<TlsInfo> tls;
  ApacheBuild build;
};

// Creates conf, logs and run (Apache's DefaultRuntimeDir: its shared memory and mutex names),
// checks the package (modules/mod_proxy.so, conf/mime.types) and writes conf/httpd.conf. Its path, or the first failure's text. A document root Apache would misread
// (util::apache_misreads) is refused first, naming the part that holds it: the project folder or
// the service's docRoot.
Result<std::filesystem::path> write_httpd_conf(const HttpdConfInput& input);

// "-f", the configuration, "-d", the server root (two folders above the binary; empty when there
// is none), then `extra` when given ("-t" for a syntax check).
std::vector<std::string> httpd_args(const std::filesystem::path& conf, const std::filesystem::path& httpd,
                                    const std::optional<std::string>& extra);

// The address of the Visual C++ runtime Apache's Windows build needs.
inline constexpr std::string_view kVcRedistUrl = "https://aka.ms/vs/17/release/vc_redist.x64.exe";

// Whether Apache's Windows build would miss its Visual C++ runtime here, and what the user is
// told then: "Apache needs the Microsoft Visual C++ 2015-2022 Redistributable (x64), which isn't
// installed. Install it from {address} and start Apache again."
bool vc_runtime_missing();
std::string apache_runtime_message();

// Apache's output after a failed start or test as the user should read it: the runtime message
// when the Visual C++ runtime is what's missing; else the output with the site files' paths
// shown as .quarvo/apache/site.conf, blank lines and "Syntax OK" dropped. May be empty.
std::string explain_apache_failure(std::string_view output, std::optional<int32_t> exit_code,
                                   const std::vector<std::filesystem::path>& site_files);

}  // namespace quarvo::config
