#include "blueprints/env_steps.hpp"

#include <atomic>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "blueprints/database_step.hpp"
#include "blueprints/runs.hpp"
#include "blueprints/site_files.hpp"
#include "config/probes.hpp"
#include "config/project_files.hpp"
#include "packages/catalog.hpp"
#include "packages/php_extensions.hpp"
#include "platform/files.hpp"
#include "process/state.hpp"
#include "process/supervisor.hpp"
#include "records/env_file.hpp"
#include "store/create_env.hpp"
#include "store/service_defaults.hpp"
#include "store/update_service.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::blueprints {
namespace fs = std::filesystem;
using records::ServiceKind;

namespace {

constexpr size_t kQuotedLogLines = 8;
constexpr std::chrono::milliseconds kDatabaseStartLimit{60'000};

std::mutex TIMINGS_LOCK;
std::optional<testing::ServiceWaitTimings> TIMINGS_OVERRIDE;
std::optional<std::chrono::milliseconds> DATABASE_LIMIT_OVERRIDE;

testing::ServiceWaitTimings wait_timings() {
  std::lock_guard lock(TIMINGS_LOCK);
  return TIMINGS_OVERRIDE.value_or(testing::ServiceWaitTimings{});
}

std::chrono::milliseconds database_start_limit() {
  std::lock_guard lock(TIMINGS_LOCK);
  return DATABASE_LIMIT_OVERRIDE.value_or(kDatabaseStartLimit);
}

std::string_view web_display_name(ServiceKind kind) { return kind == ServiceKind::Apache ? "Apache" : "Nginx"; }
std::string_view db_display_name(ServiceKind kind) { return kind == ServiceKind::Postgres ? "PostgreSQL" : "MariaDB"; }

// What the PHP package offers and has built in, each name lower case. Neither question fails:
// a package that can't be listed or a binary that can't be asked counts as offering nothing.
// Built in is what the binary has compiled in and what every php.ini loads of the modules the
// product's builds have compiled in; those are offered to nobody.
struct PhpBuild {
  std::set<std::string> offered;
  std::set<std::string> compiled_in;
};

PhpBuild php_build_of(const std::string& catalog_id) {
  PhpBuild build;
  if (const auto php = packages::package_bin_path(catalog_id)) build.compiled_in = config::php_compiled_modules(*php);
  if (auto names = packages::list_php_extensions_of_package(catalog_id)) {
    for (std::string& name : packages::built_in_extension_files(*names, build.compiled_in)) {
      build.compiled_in.insert(std::move(name));
    }
    for (const std::string& name : *names) {
      if (!packages::counts_as_built_in(name)) build.offered.insert(util::ascii_lower(name));
    }
  }
  return build;
}

std::atomic<unsigned> SITE_FILE_COUNTER{0};

// The whole file replaced through a temporary file beside it, so that a web server reading it
// sees the old text or the new one.
Status write_site_file(const fs::path& path, std::string_view text) {
  const fs::path temp = path.parent_path() / fmt::format(".{}.quarvo-{}-{}.tmp", util::path_text(path.filename()),
                                                         platform::current_pid(), SITE_FILE_COUNTER.fetch_add(1));
  std::error_code ec;
  if (auto written = platform::write_file_synced(temp, text); !written) {
    fs::remove(temp, ec);
    return fail(fmt::format("Cannot write {}: {}", util::path_text(path), written.error()));
  }
  if (auto renamed = platform::rename_replacing(temp, path); !renamed) {
    fs::remove(temp, ec);
    return fail(fmt::format("Cannot write {}: {}", util::path_text(path), renamed.error()));
  }
  return {};
}

const records::ServiceConfig* first_database(const records::Environment& env) {
  for (const auto& s : env.services) {
    if (s.kind == ServiceKind::Mysql || s.kind == ServiceKind::Postgres) return &s;
  }
  return nullptr;
}

}  // namespace

Result<records::Environment> load_run_env(const RunContext& run) {
  const std::optional<std::string> env_id = run.record().env_id;
  if (!env_id) return fail("The environment hasn't been created yet.");
  return records::require_env(*env_id, "The environment was removed. Start a new setup.");
}

std::string recent_log_text(const std::string& service_id) {
  std::string text;
  for (const auto& line : process::recent_logs(service_id, kQuotedLogLines)) {
    if (!text.empty()) text += '\n';
    text += line.text;
  }
  return text;
}

runtime::Task<Status> wait_for_service_running(std::chrono::milliseconds limit, records::ServiceConfig service) {
  const testing::ServiceWaitTimings timings = wait_timings();
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const auto status = process::service_status(service.id);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (status && status->status == process::ServiceState::Running) co_return Status{};
    if (status && status->status == process::ServiceState::Error) {
      co_return fail(fmt::format("{} ({}) failed to start: {}\n{}", service.name, service.catalog_id,
                                 status->error.value_or(""), recent_log_text(service.id)));
    }
    if ((!status || status->status == process::ServiceState::Stopped) && elapsed > timings.grace) {
      co_return fail(fmt::format("{} ({}) isn't running.\n{}", service.name, service.catalog_id,
                                 recent_log_text(service.id)));
    }
    if (elapsed > limit) {
      co_return fail(fmt::format("{} didn't start within {}s.\n{}", service.name,
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count(),
                                 recent_log_text(service.id)));
    }
    co_await runtime::sleep_for(timings.poll);
  }
}

ExtensionPlan plan_extensions(const std::vector<std::string>& required, const std::vector<std::string>& listed,
                              const std::set<std::string>& offered, const std::set<std::string>& compiled_in) {
  ExtensionPlan plan;
  const auto listed_already = [&](const std::string& name) {
    for (const std::string& l : listed) {
      if (util::ascii_iequals(l, name)) return true;
    }
    for (const std::string& l : plan.add) {
      if (util::ascii_iequals(l, name)) return true;
    }
    return false;
  };
  for (const std::string& name : required) {
    if (listed_already(name)) continue;
    if (offered.count(name) != 0) plan.add.push_back(name);
    else if (compiled_in.count(name) == 0) plan.missing.push_back(name);
  }
  return plan;
}

runtime::Task<StepOutcome> run_environment_step(RunContext run) {
  const BlueprintPlan plan = run.plan();

  // A retry takes up the environment an earlier attempt made; otherwise it is made now.
  std::optional<records::Environment> env;
  const std::optional<std::string> recorded_env_id = run.record().env_id;
  if (recorded_env_id) {
    auto found = records::lookup_env(*recorded_env_id);
    if (!found) co_return StepOutcome::failed(std::move(found.error()));
    env = std::move(*found);
  }
  if (!env) {
    store::CreateEnvInput input;
    input.name = plan.input.name;
    input.path = util::path_text(plan.project_path);
    input.template_id = std::string(blueprint_id(plan.blueprint));
    input.services = {{plan.input.web_catalog_id, "web", false},
                      {plan.input.php_catalog_id, "php", false},
                      {plan.input.db_catalog_id, "db", false}};
    auto created = co_await store::create_env_from_template(std::move(input));
    if (!created) co_return StepOutcome::failed(std::move(created.error()));
    env = std::move(*created);
    const std::string env_id = env->id;
    run.change_run([&](BlueprintRun& r) {
      r.env_id = env_id;
      return true;
    });
    run.log(fmt::format("Environment {} ({}) in {}", env->name, env->domain, env->path));
  }

  auto php = env_service_of_kind(env->services, ServiceKind::Php);
  if (!php) co_return StepOutcome::failed(std::move(php.error()));
  auto web = env_service_of_kind(env->services, plan.web_kind);
  if (!web) co_return StepOutcome::failed(std::move(web.error()));

  records::PhpSettings settings = store::php_settings_or_default(*php);
  settings.mode = "fastcgi";
  const std::string php_catalog = php->catalog_id;
  auto probe = [php_catalog] { return php_build_of(php_catalog); };
  const PhpBuild build = co_await runtime::run_blocking(std::move(probe));
  const ExtensionPlan extensions =
      plan_extensions(blueprint_extensions(plan.blueprint), settings.extensions, build.offered, build.compiled_in);
  settings.extensions.insert(settings.extensions.end(), extensions.add.begin(), extensions.add.end());
  for (const std::string& name : extensions.missing) {
    run.log(fmt::format("Warning: PHP extension {} isn't available in {}; {} may not work fully.", name,
                        php->catalog_id, blueprint_display_name(plan.blueprint)));
  }

  store::UpdateServiceInput php_patch;
  php_patch.php = std::move(settings);
  auto php_updated = co_await store::update_service(env->id, php->id, std::move(php_patch));
  if (!php_updated) co_return StepOutcome::failed(std::move(php_updated.error()));

  store::UpdateServiceInput web_patch;
  web_patch.web = records::WebSettings{"public", "php", php->id};
  auto updated = co_await store::update_service(env->id, web->id, std::move(web_patch));
  if (!updated) co_return StepOutcome::failed(std::move(updated.error()));

  const auto site = config::project_config_path(fs::path(updated->path), web->kind);
  if (!site) co_return StepOutcome::failed("The web server has no site config path");
  auto made = platform::create_dirs(site->parent_path());
  if (!made) co_return StepOutcome::failed(std::move(made.error()));
  auto written = write_site_file(*site, blueprint_site_config(plan.blueprint, web->kind, updated->name));
  if (!written) {
    co_return StepOutcome::failed(std::move(written.error()));
  }
  co_return StepOutcome::done(fmt::format("{} with {}, PHP FastCGI and {}", updated->domain,
                                          web_display_name(plan.web_kind), db_display_name(plan.db_kind)));
}

runtime::Task<StepOutcome> run_services_step(RunContext run) {
  auto env = load_run_env(run);
  if (!env) co_return StepOutcome::failed(std::move(env.error()));
  auto started = co_await process::start_all_services(env->id);
  if (!started) co_return StepOutcome::failed(std::move(started.error()));
  const records::ServiceConfig* db = first_database(*env);
  if (!db) co_return StepOutcome::failed("The environment has no database service.");
  const records::ServiceConfig service = *db;
  auto running = co_await wait_for_service_running(database_start_limit(), service);
  if (!running) co_return StepOutcome::failed(std::move(running.error()));
  co_return StepOutcome::done(fmt::format("{} listening on 127.0.0.1:{}", service.catalog_id, service.port.value_or(0)));
}

void install_environment_steps() {
  set_step_handler("environment", run_environment_step);
  set_step_handler("services", run_services_step);
  set_step_handler("database", run_database_step);
}

namespace testing {
void set_service_wait_timings(std::optional<ServiceWaitTimings> timings) {
  std::lock_guard lock(TIMINGS_LOCK);
  TIMINGS_OVERRIDE = timings;
}
void set_database_start_limit(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(TIMINGS_LOCK);
  DATABASE_LIMIT_OVERRIDE = limit;
}
}  // namespace testing

}  // namespace quarvo::blueprints
