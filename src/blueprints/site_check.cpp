#include "blueprints/site_check.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "blueprints/env_steps.hpp"
#include "blueprints/project_fetch.hpp"
#include "blueprints/runs.hpp"
#include "blueprints/step_command.hpp"
#include "core/proxy_control.hpp"
#include "net/http.hpp"
#include "process/state.hpp"
#include "process/supervisor.hpp"
#include "records/env_file.hpp"
#include "tls/ca.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::blueprints {
namespace fs = std::filesystem;
using records::ServiceKind;

namespace {

constexpr long kHomeRedirects = 3;
constexpr size_t kQuotedBody = 300;
std::atomic<int64_t> REQUEST_LIMIT_MS{60'000};
std::atomic<int64_t> SERVICE_WAIT_MS{30'000};

}  // namespace

Result<records::BlueprintMeta> blueprint_meta(const BlueprintPlan& plan, const records::Environment& env) {
  records::BlueprintMeta meta;
  meta.id = std::string(blueprint_id(plan.blueprint));
  if (plan.installed_version) {
    meta.version = *plan.installed_version;
  } else if (auto found = detect_site_version(plan.blueprint, env.path)) {
    meta.version = *found;
  } else {
    meta.version = plan.input.version;
  }
  if (plan.site_url) {
    meta.site_url = *plan.site_url;
  } else {
    auto url = core::env_url(env.domain);
    if (!url) return fail(std::move(url.error()));
    meta.site_url = std::move(*url);
  }
  if (plan.blueprint == BlueprintKind::Wordpress) meta.admin_url = meta.site_url + "/wp-admin/";
  if (plan.blueprint == BlueprintKind::Drupal) meta.admin_url = meta.site_url + "/user/login";
  if (plan.blueprint != BlueprintKind::Laravel) {
    meta.admin_user = plan.input.admin_user;
    if (plan.input.admin_password) meta.admin_password = records::Secret(*plan.input.admin_password);
  }
  meta.db_name = plan.db_name;
  meta.db_user = plan.db_user;
  meta.db_password = records::Secret(plan.db_password);
  return meta;
}

runtime::Task<StepOutcome> request_home_page(RunContext run, std::string domain, uint16_t port) {
  co_return co_await request_home_page_at(std::move(run), fmt::format("http://{}:{}/", domain, port), domain,
                                          std::string());
}

runtime::Task<StepOutcome> request_home_page_at(RunContext run, std::string url, std::string domain,
                                                std::string ca_file) {
  net::ClientOptions options;
  options.time_limit = std::chrono::milliseconds(REQUEST_LIMIT_MS.load());
  options.max_redirects = kHomeRedirects;
  options.loopback_hosts = {util::ascii_lower(domain)};
  options.extra_ca_file = std::move(ca_file);
  auto client = net::Client::create(options);
  if (!client) {
    run.log(fmt::format("Warning: couldn't load the home page: {}", client.error()));
    co_return StepOutcome::done(std::string("Warning: couldn't load the home page; see Logs"));
  }
  auto answer = co_await client->get(std::move(url));
  if (!answer) {
    run.log(fmt::format("Warning: couldn't load the home page: {}", answer.error()));
    co_return StepOutcome::done(std::string("Warning: couldn't load the home page; see Logs"));
  }
  if (answer->status() == 200) co_return StepOutcome::done(std::string("Home page answers 200 OK"));
  const std::string body = answer->body_error ? std::string() : util::lossy_utf8(answer->body);
  run.log(fmt::format("Warning: the home page answered HTTP {}: {}", answer->status(),
                      util::first_chars(body, kQuotedBody)));
  co_return StepOutcome::done(fmt::format("Warning: the home page answered HTTP {}; see Logs", answer->status()));
}

HomePageAddress home_page_address(const std::optional<std::string>& site_url, std::string_view domain,
                                  core::ListenerState http, core::ListenerState https, uint16_t web_port) {
  // An HTTPS site is asked at its own address while the HTTPS listener runs, with the local CA
  // trusted: asked over HTTP instead, it would redirect there, or to a port the HTTP proxy
  // answers with its 400 page.
  if (site_url && site_url->starts_with("https://") && https.running && https.port != 0) {
    std::string url = *site_url;
    if (!url.ends_with('/')) url += '/';
    return {std::move(url), true};
  }
  const uint16_t port = (http.running && http.port != 0) ? http.port : web_port;
  return {fmt::format("http://{}:{}/", domain, port), false};
}

runtime::Task<StepOutcome> run_webserver_step(RunContext run) {
  const BlueprintPlan plan = run.plan();
  auto env = load_run_env(run);
  if (!env) co_return StepOutcome::failed(std::move(env.error()));
  auto web = env_service_of_kind(env->services, plan.web_kind);
  if (!web) co_return StepOutcome::failed(std::move(web.error()));
  auto php = env_service_of_kind(env->services, ServiceKind::Php);
  if (!php) co_return StepOutcome::failed(std::move(php.error()));

  Status restarted = co_await process::restart_service(env->id, web->id);
  if (!restarted) co_return StepOutcome::failed(std::move(restarted.error()));
  Status started = co_await process::start_service(env->id, php->id);
  if (!started) co_return StepOutcome::failed(std::move(started.error()));
  const std::chrono::milliseconds wait(SERVICE_WAIT_MS.load());
  Status php_up = co_await wait_for_service_running(wait, *php);
  if (!php_up) co_return StepOutcome::failed(std::move(php_up.error()));
  Status web_up = co_await wait_for_service_running(wait, *web);
  if (!web_up) co_return StepOutcome::failed(std::move(web_up.error()));

  // The address the site was installed at (its install step records it), else the one it would
  // have been given now.
  std::optional<std::string> site_url = plan.site_url;
  if (!site_url) {
    auto url = core::env_url(env->domain);
    if (url) site_url = std::move(*url);
  }
  const HomePageAddress address = home_page_address(site_url, env->domain, core::http_listener_state(),
                                                    core::https_listener_state(), web->port.value_or(0));
  const std::string ca_file = address.local_ca ? util::path_text(tls::ca_cert_path()) : std::string();
  co_return co_await request_home_page_at(run, address.url, env->domain, ca_file);
}

runtime::Task<StepOutcome> run_finish_step(RunContext run) {
  const BlueprintPlan plan = run.plan();
  auto env = load_run_env(run);
  if (!env) co_return StepOutcome::failed(std::move(env.error()));
  auto made = blueprint_meta(plan, *env);
  if (!made) co_return StepOutcome::failed(std::move(made.error()));
  const records::BlueprintMeta meta = std::move(*made);
  {
    std::lock_guard lock(records::ENV_STORE_LOCK);
    // Loaded for a change: a file that can't be read is never replaced by a list built on nothing.
    auto loaded = records::load_envs_for_change(records::envs_path());
    if (!loaded) co_return StepOutcome::failed(std::move(loaded.error()));
    std::vector<records::Environment> envs = std::move(*loaded);
    bool found = false;
    for (auto& e : envs) {
      if (e.id == env->id) {
        e.template_id = meta.id;
        e.blueprint = meta;
        found = true;
        break;
      }
    }
    if (!found) co_return StepOutcome::failed(fmt::format("Environment not found: {}", env->id));
    Status saved = records::save_envs(envs);
    if (!saved) co_return StepOutcome::failed(std::move(saved.error()));
  }
  run.change_run([&](BlueprintRun& r) {
    r.result = meta;
    return true;
  });
  co_return StepOutcome::done(fmt::format("{} is ready at {}", blueprint_display_name(plan.blueprint), meta.site_url));
}

namespace testing {
void set_site_check_limits(std::chrono::milliseconds request, std::chrono::milliseconds service_wait) {
  REQUEST_LIMIT_MS.store(request.count());
  SERVICE_WAIT_MS.store(service_wait.count());
}
}  // namespace testing

}  // namespace quarvo::blueprints
