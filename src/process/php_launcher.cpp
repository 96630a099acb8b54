#include "process/php_launcher.hpp"

#include <system_error>

#include <fmt/format.h>

#include "config/php_settings.hpp"
#include "config/probes.hpp"
#include "config/project_files.hpp"
#include "records/env_file.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::process {

namespace fs = std::filesystem;

namespace {

constexpr uint16_t kMaxWorkers = 64;

// Blocking: the modules built into the binary (present without an extension line), then both ini
// files.
Result<config::RenderedPhpIni> write_php_ini(const LaunchContext& ctx, const fs::path& data_dir) {
  const auto compiled_in = config::php_compiled_modules(*ctx.executable);
  return config::prepare_php_ini(ctx.env, ctx.service, ctx.package_dir, data_dir, compiled_in);
}

}  // namespace

uint16_t php_worker_count(uint16_t requested) {
  if (requested == 0) return 1;
  return requested > kMaxWorkers ? kMaxWorkers : requested;
}

runtime::Task<Result<LaunchPlan>> php_plan(const LaunchContext& ctx) {
  if (!ctx.service.port) co_return fail("PHP service needs a port");
  const uint16_t port = *ctx.service.port;
  const fs::path data_dir = records::service_data_dir(ctx.env.id, ctx.service.id);

  auto write = [&ctx, &data_dir] { return write_php_ini(ctx, data_dir); };
  auto ini = co_await runtime::run_blocking(std::move(write));
  if (!ini) co_return fail(std::move(ini.error()));
  // Taken at once: when the launch fails below, they are dropped with the caller's notes.
  if (ctx.notes != nullptr) ctx.notes->insert(ctx.notes->end(), ini->warnings.begin(), ini->warnings.end());
  const std::string ini_path = ini->path.string();

  const fs::path project(ctx.cwd);
  EnvMap environment = ctx.environment;
  environment.insert_or_assign("PHP_INI_SCAN_DIR", (project / ".quarvo" / "php").string());

  const bool fastcgi = ctx.service.php && ctx.service.php->mode == "fastcgi";
  if (!fastcgi) {
    std::error_code ec;
    const fs::path doc_root = fs::is_directory(project / "public", ec) ? project / "public" : project;
    co_return single_spec_plan(plain_spec(ctx.cwd, environment, *ctx.executable,
                                          {"-S", fmt::format("127.0.0.1:{}", port), "-t", doc_root.string(),
                                           "-c", ini_path},
                                          port));
  }

  auto found_cgi = config::find_php_cgi(ctx.package_dir, *ctx.executable);
  if (!found_cgi) co_return fail(std::move(found_cgi.error()));
  const fs::path cgi = std::move(*found_cgi);
  // A worker is never recycled after a number of requests: the supervisor restarts it only when
  // it dies.
  environment.insert_or_assign("PHP_FCGI_MAX_REQUESTS", "0");
  const uint16_t workers = php_worker_count(ctx.service.php->workers);
  if (uint32_t{port} + workers - 1 > 65535) co_return fail("PHP worker ports exceed 65535 — choose a lower port");

  LaunchPlan plan;
  for (uint16_t i = 0; i < workers; ++i) {
    const auto worker_port = static_cast<uint16_t>(port + i);
    plan.specs.push_back(plain_spec(ctx.cwd, environment, cgi,
                                    {"-b", fmt::format("127.0.0.1:{}", worker_port), "-c", ini_path},
                                    worker_port));
  }
  plan.auto_restart = true;
  co_return plan;
}

}  // namespace quarvo::process
