#include "blueprints/database_step.hpp"

#include <array>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "blueprints/env_steps.hpp"
#include "blueprints/runs.hpp"
#include "packages/catalog.hpp"
#include "platform/executables.hpp"
#include "platform/files.hpp"
#include "process/database_credentials.hpp"
#include "records/env_file.hpp"
#include "platform/process.hpp"
#include "util/utf8.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::blueprints {
namespace fs = std::filesystem;
using records::ServiceKind;

namespace {

constexpr std::chrono::seconds kClientLimit{60};
constexpr std::chrono::milliseconds kRetryPause{2000};
constexpr std::array<std::string_view, 5> kConnectionPhrases = {"can't connect", "connection refused", "starting up",
                                                                "lost connection", "could not connect"};

std::mutex PAUSE_LOCK;
std::optional<std::chrono::milliseconds> PAUSE_OVERRIDE;

std::chrono::milliseconds retry_pause() {
  std::lock_guard lock(PAUSE_LOCK);
  return PAUSE_OVERRIDE.value_or(kRetryPause);
}

bool only(std::string_view text, bool (*allowed)(char)) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}
bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool password_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The clients run with this process's own variables, nothing added or removed.
VariableMap own_variables() {
  VariableMap out;
  for (const std::string& entry : platform::environment_block()) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

}  // namespace

bool is_connection_error(std::string_view error) {
  const std::string lower = util::ascii_lower(error);
  for (std::string_view phrase : kConnectionPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

Status check_database_account(std::string_view name, std::string_view user, std::string_view password) {
  if (!only(name, name_char)) {
    return fail(fmt::format("The database name \"{}\" can't be used: only a-z, 0-9 and _ are allowed.", name));
  }
  if (!only(user, name_char)) {
    return fail(fmt::format("The database user \"{}\" can't be used: only a-z, 0-9 and _ are allowed.", user));
  }
  if (!only(password, password_char)) return fail("The database password can only hold letters and digits.");
  return {};
}

std::string mysql_account_sql(std::string_view name, std::string_view user, std::string_view password) {
  return fmt::format(
      "CREATE DATABASE IF NOT EXISTS `{0}` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci; "
      "CREATE USER IF NOT EXISTS '{1}'@'%' IDENTIFIED BY '{2}'; "
      "CREATE USER IF NOT EXISTS '{1}'@'localhost' IDENTIFIED BY '{2}'; "
      "ALTER USER '{1}'@'%' IDENTIFIED BY '{2}'; ALTER USER '{1}'@'localhost' IDENTIFIED BY '{2}'; "
      "GRANT ALL PRIVILEGES ON `{0}`.* TO '{1}'@'%'; GRANT ALL PRIVILEGES ON `{0}`.* TO '{1}'@'localhost'; "
      "FLUSH PRIVILEGES;",
      name, user, password);
}

std::string postgres_role_sql(std::string_view user, std::string_view password) {
  return fmt::format(
      "DO $$BEGIN IF EXISTS (SELECT FROM pg_roles WHERE rolname = '{0}') THEN ALTER ROLE \"{0}\" LOGIN PASSWORD "
      "'{1}'; ELSE CREATE ROLE \"{0}\" LOGIN PASSWORD '{1}'; END IF; END$$;",
      user, password);
}

std::string postgres_probe_sql(std::string_view name) {
  return fmt::format("SELECT 1 FROM pg_database WHERE datname = '{}'", name);
}

std::string postgres_create_sql(std::string_view name, std::string_view user) {
  return fmt::format("CREATE DATABASE \"{}\" OWNER \"{}\" ENCODING 'UTF8' TEMPLATE template0", name, user);
}

std::vector<std::string> psql_command_args(const std::vector<std::string>& base, std::string_view database) {
  std::vector<std::string> args = base;
  args.insert(args.end(), {"-d", std::string(database), "-tA"});
  return args;
}

std::string mysql_client_options(std::string_view user, std::string_view password) {
  return fmt::format("[client]\nuser={}\npassword={}\n", user, password);
}

std::string pgpass_line(uint16_t port, std::string_view user, std::string_view password) {
  return fmt::format("127.0.0.1:{}:*:{}:{}\n", port, user, password);
}

Result<fs::path> package_bin_folder(const records::ServiceConfig& service) {
  const auto bin = packages::package_bin_path(service.catalog_id);
  if (!bin || !bin->has_parent_path()) return fail(fmt::format("Package {} isn't installed.", service.catalog_id));
  return bin->parent_path();
}

Result<fs::path> find_mysql_client(const records::ServiceConfig& service) {
  auto folder = package_bin_folder(service);
  if (!folder) return fail(std::move(folder.error()));
  for (std::string_view name : {"mariadb.exe", "mysql.exe"}) {
    const fs::path client = *folder / platform::executable_file_name(name);
    std::error_code ec;
    if (fs::exists(client, ec)) return client;
  }
  return fail(fmt::format("No mariadb/mysql client in {}", util::path_text(*folder)));
}

runtime::Task<Result<std::string>> wait_for_database(StepCommand command) {
  for (int attempt = 0;; ++attempt) {
    auto answer = co_await run_step_command(command);
    if (answer) co_return answer;
    if (!is_connection_error(answer.error()) || attempt == kDatabaseAttempts - 1) co_return answer;
    co_await runtime::sleep_for(retry_pause());
  }
}

runtime::Task<StepOutcome> run_database_step(RunContext run) {
  const BlueprintPlan plan = run.plan();
  auto env = load_run_env(run);
  if (!env) co_return StepOutcome::failed(std::move(env.error()));
  std::optional<records::ServiceConfig> db;
  for (const auto& s : env->services) {
    if (s.kind == ServiceKind::Mysql || s.kind == ServiceKind::Postgres) {
      db = s;
      break;
    }
  }
  if (!db) co_return StepOutcome::failed("The environment has no database service.");
  if (!db->port) co_return StepOutcome::failed("The database service has no port.");
  auto checked = check_database_account(plan.db_name, plan.db_user, plan.db_password);
  if (!checked) {
    co_return StepOutcome::failed(std::move(checked.error()));
  }
  const std::string port = std::to_string(*db->port);
  // The superuser's password, which the services step's start of the server has set; the
  // client reads it from a file of the service's own, gone when the step ends.
  auto root_password = process::read_database_password(env->id, db->id);
  if (!root_password) co_return StepOutcome::failed(std::move(root_password.error()));
  if (!*root_password) {
    co_return StepOutcome::failed(fmt::format("{} has no superuser password yet. Start it once, then retry.", db->name));
  }
  const std::string superuser(*process::database_superuser(db->kind));
  const fs::path login_dir = records::service_temp_dir(env->id, db->id);
  const Status made = platform::create_private_dir(login_dir, true);
  if (!made) co_return StepOutcome::failed(fmt::format("Cannot create {}: {}", util::path_text(login_dir), made.error()));
  const bool mysql = db->kind == ServiceKind::Mysql;
  const platform::RemovedAtEnd login_file(login_dir / (mysql ? "quarvo-client.cnf" : "quarvo.pgpass"));
  const std::string login = mysql ? mysql_client_options(superuser, **root_password)
                                  : pgpass_line(*db->port, superuser, **root_password);
  const Status written = platform::write_fresh_file(login_file.path(), login, platform::FileAccess::OwnerOnly);
  if (!written) {
    co_return StepOutcome::failed(fmt::format("Cannot write {}: {}", util::path_text(login_file.path()), written.error()));
  }

  StepCommand command;
  command.time_limit = kClientLimit;
  command.run = run;
  command.cwd = plan.project_path;
  command.env = own_variables();
  // A password of the user's own in the variables would win over the login file.
  command.env.erase("MYSQL_PWD");
  command.env.erase("PGPASSWORD");
  command.secrets = {plan.db_password, **root_password};

  if (mysql) {
    auto client = find_mysql_client(*db);
    if (!client) co_return StepOutcome::failed(std::move(client.error()));
    command.program = *client;
    // Its own option file alone (as --no-defaults, no file of the system's is read), with the login.
    command.args = {"--defaults-file=" + login_file.path().string(), "-h127.0.0.1", "-P" + port, "-uroot",
                    "--protocol=TCP"};
    command.label = "mariadb";
    command.stdin_text = mysql_account_sql(plan.db_name, plan.db_user, plan.db_password);
    auto done = co_await wait_for_database(std::move(command));
    if (!done) co_return StepOutcome::failed(std::move(done.error()));
  } else {
    auto folder = package_bin_folder(*db);
    if (!folder) co_return StepOutcome::failed(std::move(folder.error()));
    command.program = *folder / platform::executable_file_name("psql.exe");
    command.label = "psql";
    command.env["PGPASSFILE"] = login_file.path().string();
    // -X: the user's psqlrc could add output (timings, say) that would hide the probe's answer.
    const std::vector<std::string> base = {"-X", "-h", "127.0.0.1", "-p", port, "-U", "postgres", "-w", "-v",
                                           "ON_ERROR_STOP=1"};
    const auto statement = [&](std::string_view database, std::string sql) {
      StepCommand c = command;
      c.args = psql_command_args(base, database);
      c.stdin_text = std::move(sql);
      return c;
    };
    StepCommand role = statement("postgres", postgres_role_sql(plan.db_user, plan.db_password));
    auto role_done = co_await wait_for_database(std::move(role));
    if (!role_done) co_return StepOutcome::failed(std::move(role_done.error()));
    StepCommand probe = statement("postgres", postgres_probe_sql(plan.db_name));
    auto exists = co_await run_step_command(std::move(probe));
    if (!exists) co_return StepOutcome::failed(std::move(exists.error()));
    if (util::trim(*exists) != "1") {
      StepCommand create = statement("postgres", postgres_create_sql(plan.db_name, plan.db_user));
      auto created = co_await run_step_command(std::move(create));
      if (!created) co_return StepOutcome::failed(std::move(created.error()));
    }
    if (plan.blueprint == BlueprintKind::Drupal) {
      StepCommand extension = statement(plan.db_name, std::string(kPostgresExtensionSql));
      auto extended = co_await run_step_command(std::move(extension));
      if (!extended) co_return StepOutcome::failed(std::move(extended.error()));
    }
  }
  co_return StepOutcome::done(fmt::format("Database {}, user {}", plan.db_name, plan.db_user));
}

namespace testing {
void set_database_retry_pause(std::optional<std::chrono::milliseconds> pause) {
  std::lock_guard lock(PAUSE_LOCK);
  PAUSE_OVERRIDE = pause;
}
}  // namespace testing

}  // namespace quarvo::blueprints
