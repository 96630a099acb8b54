// The launchers of the kinds that need no preparation beyond a data folder: Node, Python, Redis,
// MongoDB and Caddy; and the launcher table, which also holds PHP's and the databases' own.
#include "process/launchers.hpp"

#include <system_error>

#include "process/database_launchers.hpp"
#include "process/launch_plan.hpp"
#include "process/php_launcher.hpp"
#include "process/web_launchers.hpp"
#include "platform/files.hpp"
#include "records/env_file.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::process {

using records::ServiceKind;
using platform::TreeSignal;

namespace {

std::string port_text(uint16_t port) { return std::to_string(port); }

// The service's data folder, created with its parents; a failure shows when the server runs.
std::string data_folder(const LaunchContext& ctx) {
  const auto dir = records::service_data_dir(ctx.env.id, ctx.service.id);
  (void)platform::create_dirs(dir);
  return dir.string();
}

runtime::Task<Result<LaunchPlan>> python_plan(const LaunchContext& ctx) {
  if (!ctx.service.port) co_return fail("Python service needs a port");
  const uint16_t port = *ctx.service.port;
  co_return single_spec_plan(plain_spec(ctx.cwd, ctx.environment, *ctx.executable,
                                        {"-m", "http.server", port_text(port), "--bind", "127.0.0.1"}, port));
}

runtime::Task<Result<LaunchPlan>> redis_plan(const LaunchContext& ctx) {
  if (!ctx.service.port) co_return fail("Redis service needs a port");
  const uint16_t port = *ctx.service.port;
  const auto dir = data_folder(ctx);
  co_return single_spec_plan(plain_spec(ctx.cwd, ctx.environment, *ctx.executable,
                                        {"--port", port_text(port), "--bind", "127.0.0.1", "--dir", dir}, port));
}

runtime::Task<Result<LaunchPlan>> mongodb_plan(const LaunchContext& ctx) {
  if (!ctx.service.port) co_return fail("MongoDB service needs a port");
  const uint16_t port = *ctx.service.port;
  const auto dir = data_folder(ctx);
  co_return single_spec_plan(plain_spec(ctx.cwd, ctx.environment, *ctx.executable,
                                        {"--dbpath", dir, "--port", port_text(port), "--bind_ip", "127.0.0.1"},
                                        port));
}

runtime::Task<Result<LaunchPlan>> caddy_plan(const LaunchContext& ctx) {
  if (!ctx.service.port) co_return fail("Caddy service needs a port");
  const uint16_t port = *ctx.service.port;
  const auto caddyfile = std::filesystem::path(ctx.cwd) / "Caddyfile";
  std::error_code ec;
  // The Caddyfile is expected to listen on the service's port; the probe watches it either way.
  if (std::filesystem::is_regular_file(caddyfile, ec)) {
    co_return single_spec_plan(plain_spec(ctx.cwd, ctx.environment, *ctx.executable,
                                          {"run", "--config", caddyfile.string(), "--adapter", "caddyfile"},
                                          port));
  }
  co_return single_spec_plan(plain_spec(ctx.cwd, ctx.environment, *ctx.executable,
                                        {"file-server", "--listen", "127.0.0.1:" + port_text(port), "--root", ctx.cwd},
                                        port));
}

// npm comes from the search path, whose first folder is the Node package's.
runtime::Task<Result<LaunchPlan>> node_plan(const LaunchContext& ctx) {
  const auto scripts = read_package_scripts(ctx.cwd);
  const auto port = ctx.service.port;
  if (scripts.contains("dev")) {
    co_return single_spec_plan(build_launch_spec(ctx.cwd, ctx.environment, "npm", {"run", "dev"}, port));
  }
  if (!scripts.contains("start")) {
    co_return single_spec_plan(
        build_launch_spec(ctx.cwd, ctx.environment, ctx.executable->string(), {"server.js"}, port));
  }
  co_return single_spec_plan(build_launch_spec(ctx.cwd, ctx.environment, "npm", {"start"}, port));
}

// One row per kind this build starts. The web servers join with theirs.
const LauncherRow kLaunchers[] = {
    {ServiceKind::Node, node_plan, TreeSignal::Terminate},
    {ServiceKind::Python, python_plan, TreeSignal::Terminate},
    {ServiceKind::Redis, redis_plan, TreeSignal::Terminate},
    {ServiceKind::Mongodb, mongodb_plan, TreeSignal::Terminate},
    {ServiceKind::Caddy, caddy_plan, TreeSignal::Terminate},
    {ServiceKind::Php, php_plan, TreeSignal::Terminate},
    {ServiceKind::Mysql, mysql_plan, TreeSignal::Terminate},
    // SIGINT is PostgreSQL's fast shutdown: open sessions are ended rather than waited for.
    {ServiceKind::Postgres, postgres_plan, TreeSignal::Interrupt},
    {ServiceKind::Nginx, nginx_plan, TreeSignal::Terminate},
    {ServiceKind::Apache, apache_plan, TreeSignal::Terminate},
};

}  // namespace

const LauncherRow* find_launcher(ServiceKind kind) {
  for (const auto& row : kLaunchers) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

}  // namespace quarvo::process
