#include "process/web_launchers.hpp"

#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "config/files.hpp"
#include "config/httpd_conf.hpp"
#include "config/probes.hpp"
#include "config/project_files.hpp"
#include "config/web_plan.hpp"
#include "core/proxy_control.hpp"
#include "core/settings.hpp"
#include "platform/accounts.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "process/state.hpp"
#include "records/env_file.hpp"
#include "store/ports.hpp"
#include "tls/host_cert.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::process {

namespace fs = std::filesystem;
using records::ServiceKind;

namespace {

std::mutex ISSUER_LOCK;
std::function<Result<HostCertPair>(std::string_view)> ISSUER;

// The syntax test has no time limit of its own: a server's check ends by itself, and a stop of
// the service does not wait for it. The bound below only keeps the wait finite.
constexpr std::chrono::milliseconds kTestBound = std::chrono::hours(24);

// Hands a reserved HTTPS port back unless the launch got as far as its plan.
class TlsPortHold {
 public:
  TlsPortHold() = default;
  ~TlsPortHold() {
    if (port_) store::release_ports({*port_});
  }
  TlsPortHold(const TlsPortHold&) = delete;
  TlsPortHold& operator=(const TlsPortHold&) = delete;
  void hold(const std::optional<config::TlsInfo>& tls) {
    if (tls) port_ = tls->port;
  }
  // The plan is returned: the port now belongs to the service's runtime.
  void keep() { port_.reset(); }

 private:
  std::optional<uint16_t> port_;
};

std::vector<std::string> environment_block(const EnvMap& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// One run of the server with its syntax test, its output captured, waited for on the blocking pool.
runtime::Task<Result<platform::CapturedOutput>> run_server_test(fs::path program, std::vector<std::string> args,
                                                                std::string cwd, EnvMap env) {
  platform::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  command.cwd = std::move(cwd);
  command.env = environment_block(env);
  auto job = [command = std::move(command)] { return platform::run_captured(command, kTestBound); };
  co_return co_await runtime::run_blocking(std::move(job));
}

// The last five lines of the server's error log, for a test that failed without a word.
std::string error_log_tail(const fs::path& log) {
  std::string out;
  for (const auto& line : tail_lines(log, 5, 0, std::vector<std::string>{})) {
    if (!out.empty()) out.push_back('\n');
    out += util::trim(line);
  }
  return out;
}

// The project's site file, written with its default text when nothing is there yet; an existing
// file, even an empty one, is the user's and is never replaced.
Result<fs::path> ready_site_file(const LaunchContext& ctx, const std::string& default_text) {
  const auto site = config::project_config_path(ctx.cwd, ctx.service.kind);
  if (!site) return fail("no site.conf path");
  std::error_code ec;
  const auto st = fs::symlink_status(*site, ec);
  if (ec || !fs::exists(st)) {
    if (auto written = config::write_file_or_error(*site, default_text); !written) return fail(written.error());
  }
  return *site;
}

std::string with_trailing_slash(const fs::path& dir) {
  std::string text = config::to_forward_slashes(dir);
  if (!text.ends_with('/')) text.push_back('/');
  return text;
}

}  // namespace

ExitReason nginx_exit_reason(const fs::path& log) {
  return ExitReason{log, {"[emerg]", "[alert]", "[crit]", "[error]"}, {", client: "}};
}

ExitReason apache_exit_reason(const fs::path& log) {
  return ExitReason{log, {":emerg]", ":alert]", ":crit]", ":error]"}, {"[client ", "[proxy:error]", "[proxy_fcgi:error]"}};
}

Result<HostCertPair> issue_host_cert(std::string_view host) {
  std::function<Result<HostCertPair>(std::string_view)> issuer;
  {
    std::lock_guard lock(ISSUER_LOCK);
    issuer = ISSUER;
  }
  if (issuer) return issuer(host);
  auto files = tls::issue_host_cert(host);
  if (!files) return fail(std::move(files.error()));
  return HostCertPair{files->cert_path, files->key_path};
}

// The port browsers reach the server's HTTPS at: the proxy's HTTPS listener's (which passes
// their connections through), or the setting's while it isn't running. A listener that later
// moves to another port is told to the server at its next start.
uint16_t proxy_https_port(uint16_t setting) {
  const core::ListenerState listener = core::https_listener_state();
  return listener.running && listener.port != 0 ? listener.port : setting;
}

runtime::Task<std::optional<config::TlsInfo>> web_server_tls(const records::Environment& env,
                                                             std::vector<std::string>& warnings, uint16_t port,
                                                             std::string server, uint16_t settings_https_port) {
  const std::string host = util::ascii_lower(util::trim(env.domain));
  auto job = [host] {
    try {
      return issue_host_cert(host);
    } catch (const std::exception& e) {
      return Result<HostCertPair>(fail(e.what()));
    }
  };
  auto issued = co_await runtime::run_blocking(std::move(job));
  if (!issued) {
    warnings.push_back(
        fmt::format("HTTPS for {} is served by the Quarvo proxy instead of {}: {}", host, server, issued.error()));
    co_return std::nullopt;
  }
  const uint16_t base = port < 64536 ? static_cast<uint16_t>(port + 1000) : uint16_t{65535};
  const uint16_t tls_port = store::allocate_ports(std::nullopt, 1, base);
  co_return config::TlsInfo{issued->cert, issued->key, tls_port, proxy_https_port(settings_https_port)};
}

runtime::Task<Result<LaunchPlan>> nginx_plan(const LaunchContext& ctx) {
  if (!ctx.service.port) co_return fail("Nginx service needs a port");
  const uint16_t port = *ctx.service.port;
  std::vector<std::string> tls_warnings;
  std::optional<config::TlsInfo> tls;
  TlsPortHold hold;
  const auto settings = core::read_settings();
  if (!settings) co_return fail(settings.error());
  if (settings->https_enabled) {
    tls = co_await web_server_tls(ctx.env, tls_warnings, port, "Nginx", settings->https_port);
    hold.hold(tls);
  }
  const fs::path data = records::service_data_dir(ctx.env.id, ctx.service.id);
  config::WebPlan web = config::web_plan(ctx.env.services, ctx.service);

  auto site = ready_site_file(
      ctx, config::nginx_default_site(ctx.env.name, web.doc_root, config::upstream_form_name(web.upstream)));
  if (!site) co_return fail(std::move(site.error()));

  config::NginxConfInput in;
  in.port = port;
  in.domain = ctx.env.domain;
  in.site_file = *site;
  in.plan = web;
  in.nginx_dir = ctx.package_dir;
  in.base_dir = data;
  in.tls = tls;
  in.workers_account = platform::server_account();
  auto conf = config::write_nginx_conf(in);
  if (!conf) co_return fail(std::move(conf.error()));

  const fs::path error_log = data / "logs" / "error.log";
  const std::vector<std::string> args = {"-p", with_trailing_slash(ctx.cwd), "-c", config::to_forward_slashes(*conf),
                                         "-e", config::to_forward_slashes(error_log)};
  std::vector<std::string> test_args = args;
  test_args.push_back("-t");
  auto test = co_await run_server_test(*ctx.executable, std::move(test_args), ctx.cwd, ctx.environment);
  if (!test) co_return fail(fmt::format("Cannot run nginx -t: {}", test.error()));
  if (test->exit_code != 0) {
    std::string detail(util::trim(util::lossy_utf8(test->err) + "\n" + util::lossy_utf8(test->out)));
    if (detail.empty()) detail = error_log_tail(error_log);
    co_return fail(fmt::format("Nginx config test failed:\n{}", detail));
  }

  LaunchSpec spec = plain_spec(ctx.cwd, ctx.environment, *ctx.executable, args, port);
  spec.exit_reason = nginx_exit_reason(error_log);
  LaunchPlan plan = single_spec_plan(std::move(spec));
  plan.warnings = std::move(web.warnings);
  for (auto& w : tls_warnings) plan.warnings.push_back(std::move(w));
  if (tls) plan.tls_port = tls->port;
  hold.keep();
  co_return plan;
}

runtime::Task<Result<LaunchPlan>> apache_plan(const LaunchContext& ctx) {
  if (!ctx.service.port) co_return fail("Apache service needs a port");
  if (config::vc_runtime_missing()) co_return fail(config::apache_runtime_message());
  // Started with full rights, Apache hands its requests to children of another account (it
  // won't make that the system's full one), which can't reach the data root.
  if (platform::server_account()) {
    co_return fail(fmt::format("Apache doesn't serve pages as {}: start Quarvo as an ordinary user to use it.",
                               platform::full_rights_name()));
  }
  const uint16_t port = *ctx.service.port;
  std::vector<std::string> tls_warnings;
  std::optional<config::TlsInfo> tls;
  TlsPortHold hold;
  const auto settings = core::read_settings();
  if (!settings) co_return fail(settings.error());
  if (settings->https_enabled) {
    tls = co_await web_server_tls(ctx.env, tls_warnings, port, "Apache", settings->https_port);
    hold.hold(tls);
  }
  const fs::path data = records::service_data_dir(ctx.env.id, ctx.service.id);
  config::WebPlan web = config::web_plan_for_server(ctx.env.services, ctx.service);

  auto site = ready_site_file(ctx, config::apache_default_site(ctx.env.name, config::upstream_form_name(web.upstream)));
  if (!site) co_return fail(std::move(site.error()));

  const fs::path httpd = *ctx.executable;
  config::HttpdConfInput in;
  in.port = port;
  in.domain = ctx.env.domain;
  in.project_dir = ctx.cwd;
  in.doc_root = config::resolve_doc_root(ctx.cwd, web.doc_root);
  in.site_file = *site;
  in.plan = web;
  in.server_root = ctx.package_dir.has_relative_path() ? ctx.package_dir.parent_path() : fs::path();
  in.base_dir = data;
  in.tls = tls;
  // What the binary has built in decides which modules are loaded (asked once per binary).
  auto ask_build = [httpd] { return config::apache_build(httpd); };
  in.build = co_await runtime::run_blocking(std::move(ask_build));
  auto conf = config::write_httpd_conf(in);
  if (!conf) co_return fail(std::move(conf.error()));

  // Apache detaches from its parent unless told to stay in the foreground.
  std::vector<std::string> run_args = config::httpd_args(*conf, httpd, std::nullopt);
  run_args.push_back("-D");
  run_args.push_back("FOREGROUND");
  auto test_args = config::httpd_args(*conf, httpd, std::string("-t"));
  auto test = co_await run_server_test(httpd, std::move(test_args), ctx.cwd, ctx.environment);
  if (!test) co_return fail(fmt::format("Cannot run httpd -t: {}", test.error()));
  if (test->exit_code != 0) {
    const std::string output = util::lossy_utf8(test->err) + "\n" + util::lossy_utf8(test->out);
    std::optional<int32_t> code;
    if (test->exit_code) code = static_cast<int32_t>(*test->exit_code);
    std::string detail = config::explain_apache_failure(output, code, {*site});
    if (detail.empty()) detail = error_log_tail(data / "logs" / "error.log");
    co_return fail(fmt::format("Apache config test failed:\n{}", detail));
  }

  LaunchSpec spec = plain_spec(ctx.cwd, ctx.environment, httpd, std::move(run_args), port);
  spec.exit_reason = apache_exit_reason(data / "logs" / "error.log");
  LaunchPlan plan = single_spec_plan(std::move(spec));
  plan.warnings = std::move(web.warnings);
  for (auto& w : tls_warnings) plan.warnings.push_back(std::move(w));
  if (tls) plan.tls_port = tls->port;
  hold.keep();
  co_return plan;
}

namespace testing {
void set_host_cert_issuer(std::function<Result<HostCertPair>(std::string_view host)> issuer) {
  std::lock_guard lock(ISSUER_LOCK);
  ISSUER = std::move(issuer);
}
}  // namespace testing

}  // namespace quarvo::process
