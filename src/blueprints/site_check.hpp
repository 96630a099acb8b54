#pragma once
// The last two steps of a blueprint run.
//
// webserver: restarts the web server so that it reads everything the earlier steps wrote (site
// file, PHP settings, project files), starts PHP when it isn't running, waits for both, and asks
// for the home page once through the local proxy, at the address the site was installed at when
// that is an https one and HTTPS is on (the site's name reached at 127.0.0.1 whatever the
// system's resolver says). Only a failure to start the services fails the step; a home page that
// doesn't answer 200 is a warning in the log.
// finish: records what the run made (addresses, admin account, database account) on the
// environment, where the passwords are kept protected, and as the run's result.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "blueprints/driver.hpp"
#include "blueprints/runs.hpp"
#include "core/proxy_control.hpp"
#include "records/records.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quarvo::blueprints {

// The record of a finished run as the finish step makes it.
Result<records::BlueprintMeta> blueprint_meta(const BlueprintPlan& plan, const records::Environment& env);

// The home page's one request: GET `url` with the domain reached at 127.0.0.1, no User-Agent of
// its own, at most 3 redirects, `ca_file`'s authority trusted besides the system's (none: empty).
// Done in every case; the detail tells 200 from a warning, and a warning's cause goes to the
// run's log. The first form asks http://{domain}:{port}/.
runtime::Task<StepOutcome> request_home_page(RunContext run, std::string domain, uint16_t port);
runtime::Task<StepOutcome> request_home_page_at(RunContext run, std::string url, std::string domain,
                                                std::string ca_file);

// Where the home page is asked: the site's own address (`site_url`, where it was installed) when
// it is an https one and the HTTPS listener runs, the local CA trusted for it; else
// http://{domain}:{port}/ with the HTTP proxy's port, or the web server's own while the proxy
// isn't running.
struct HomePageAddress {
  std::string url;
  bool local_ca = false;
};
HomePageAddress home_page_address(const std::optional<std::string>& site_url, std::string_view domain,
                                  core::ListenerState http, core::ListenerState https, uint16_t web_port);

// The handlers.
runtime::Task<StepOutcome> run_webserver_step(RunContext run);
runtime::Task<StepOutcome> run_finish_step(RunContext run);

namespace testing {
// The home page's time limit (60 s by default) and the waits for the services (30 s).
void set_site_check_limits(std::chrono::milliseconds request, std::chrono::milliseconds service_wait);
}  // namespace testing

}  // namespace quarvo::blueprints
