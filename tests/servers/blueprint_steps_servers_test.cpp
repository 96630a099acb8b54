// The environment, services and database steps run in this process against real MariaDB and
// PostgreSQL (the system's builds of the catalogue, installed by the package installer as
// packages_install installs them), where the test can hold the run's plan:
// the account logs in with its password, a second run of the step changes nothing, a server that
// comes up late is waited for, and a login the server refuses is not tried again.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "blueprints/create.hpp"
#include "blueprints/database_step.hpp"
#include "blueprints/env_steps.hpp"
#include "blueprints/runs.hpp"
#include "core/data_root.hpp"
#include "packages/catalog.hpp"
#include "packages/installer.hpp"
#include "packages/system.hpp"
#include "process/supervisor.hpp"
#include "runtime/runtime.hpp"
#include "records/env_file.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::blueprints {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::ServiceKind;

template <class T>
T run(runtime::Task<T> task) {
  return runtime::spawn_future(std::move(task)).get();
}

// The system's build of `kind` in the catalogue (this platform's: no Windows catalogue is asked
// for here), installed as packages_install installs it; its id, or "" with a failure.
std::string install_system_build(ServiceKind kind) {
  for (const auto& e : packages::list_catalog()) {
    if (e.kind != kind || e.source != packages::kSystemSource || packages::system_build_missing(e)) continue;
    const auto installed = run(packages::install_package(e.id));
    EXPECT_TRUE(installed) << e.id << ": " << (installed ? std::string() : installed.error());
    return installed ? e.id : std::string();
  }
  ADD_FAILURE() << "the catalogue lists no build of the system's for " << records::service_kind_name(kind)
                << " (scripts/install-deps installs Debian's servers)";
  return "";
}

class BlueprintSteps : public ::testing::Test {
 protected:
  BlueprintSteps()
      : config_home_("XDG_CONFIG_HOME", (dir_ / "config").string()),
        runtime_dir_("XDG_RUNTIME_DIR", (dir_ / "run").string()) {
    fs::create_directories(root());
    // The folder of the servers' sockets lies in the test's own folder, as a session's does.
    fs::create_directory(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    core::testing::reset_data_root();
    core::set_data_root(root());
    testing::reset_runs();
    php_ = install_system_build(ServiceKind::Php);
    nginx_ = install_system_build(ServiceKind::Nginx);
  }
  ~BlueprintSteps() override {
    // As a quit stops them: a database that is killed leaves its shared memory behind
    // (PostgreSQL's System V segment and its /dev/shm files).
    runtime::spawn_future(process::stop_all_processes_cleanly()).get();
    process::stop_all_processes();
    // And their sockets, as the program's end removes them.
    records::remove_socket_folder();
    testing::reset_runs();
    core::testing::reset_data_root();
  }
  fs::path root() const { return dir_ / "quarvo"; }

  // Installs the database package and registers the run; runs the environment and services steps.
  void build(BlueprintKind kind, ServiceKind db_kind) {
    const std::string db_catalog = install_system_build(db_kind);
    ASSERT_FALSE(php_.empty() || nginx_.empty() || db_catalog.empty());
    BlueprintPlan p;
    p.input.name = "Shop";
    p.input.php_catalog_id = php_;
    p.input.web_catalog_id = nginx_;
    p.input.db_catalog_id = db_catalog;
    p.project_path = dir_ / "projects" / "shop";
    p.db_name = "shop";
    p.db_user = "shop";
    p.db_password = random_password(24);
    p.blueprint = kind;
    p.db_kind = db_kind;
    password_ = p.db_password;
    BlueprintRun r;
    r.id = "r";
    r.status = "running";
    append_blueprint_run(r, p);
    const StepOutcome made = run(run_environment_step(*find_run_context("r")));
    ASSERT_EQ(made.kind, StepOutcome::Kind::Done) << made.error << "\n" << log_text();
    // Every service moves to test ports of its own: other test binaries that run at the same
    // time allocate from the same defaults in data roots of their own.
    {
      auto all = nlohmann::ordered_json::parse(quarvo::testing::read_text(records::envs_path()));
      for (auto& service : all[0]["services"]) {
        service["port"] = quarvo::testing::free_ports(service["name"] == "php" ? 4 : 1);
      }
      quarvo::testing::write_text(records::envs_path(), all.dump(2));
    }
    auto updated = load_run_env(*find_run_context("r"));
    ASSERT_TRUE(updated) << updated.error();
    const StepOutcome started = run(run_services_step(*find_run_context("r")));
    ASSERT_EQ(started.kind, StepOutcome::Kind::Done) << started.error << "\n" << log_text();
    env_ = *updated;
    db_ = env_.services[2];
    port_ = std::to_string(*db_.port);
    // The database by its package, not its service name ("db").
    EXPECT_EQ(started.detail, db_catalog + " listening on 127.0.0.1:" + port_);
  }
  StepOutcome database_step() { return run(run_database_step(*find_run_context("r"))); }
  // The superuser's password, which the server's start stored.
  std::string root_password() const { return quarvo::testing::stored_database_password(root(), env_.id, db_.id); }

  std::string log_text() const {
    std::string out;
    for (const auto& l : testing::whole_log("r")) out += l.text + "\n";
    return out;
  }
  size_t echoes() const {
    size_t n = 0;
    for (const auto& l : testing::whole_log("r")) n += l.text.starts_with("$ ") ? 1 : 0;
    return n;
  }

  quarvo::testing::ProcessResult mariadb(const std::string& user, std::optional<std::string> password,
                                         const std::string& sql) const {
    return quarvo::testing::run_process("/usr/bin/mariadb",
                                        {"--no-defaults", "-h127.0.0.1", "-P" + port_, "-u" + user, "--protocol=TCP",
                                         "-N", "-e", sql, "shop"},
                                        "", {{"MYSQL_PWD", password}}, 20s);
  }
  quarvo::testing::ProcessResult psql(const std::string& user, std::optional<std::string> password,
                                      const std::string& database, const std::string& sql) const {
    return quarvo::testing::run_process("/usr/bin/psql",
                                        {"-X", "-h", "127.0.0.1", "-p", port_, "-U", user, "-w", "-d", database, "-tA",
                                         "-c", sql},
                                        "", {{"PGPASSWORD", password}}, 20s);
  }

  quarvo::testing::TempDir dir_;
  quarvo::testing::ScopedEnv config_home_;
  quarvo::testing::ScopedEnv runtime_dir_;
  std::string php_;
  std::string nginx_;
  std::string password_;
  records::Environment env_;
  records::ServiceConfig db_;
  std::string port_;
};

TEST_F(BlueprintSteps, MariadbAccountsWorkSurviveAReRunWaitForALateServerAndRefusedLoginsFailAtOnce) {
  ASSERT_NO_FATAL_FAILURE(build(BlueprintKind::Wordpress, ServiceKind::Mysql));
  ASSERT_EQ(database_step().kind, StepOutcome::Kind::Done) << log_text();
  const auto mine = mariadb("shop", password_, "SELECT DATABASE(), CURRENT_USER(); SHOW GRANTS");
  EXPECT_EQ(mine.exit_code, 0) << mine.err;
  EXPECT_TRUE(mine.out.starts_with("shop\tshop@")) << mine.out;
  EXPECT_NE(mariadb("shop", "wrong", "SELECT 1").exit_code, 0);

  // Again: the same account, the same grants.
  const size_t before = echoes();
  ASSERT_EQ(database_step().kind, StepOutcome::Kind::Done) << log_text();
  EXPECT_EQ(echoes(), before + 1);
  EXPECT_EQ(mariadb("shop", password_, "SELECT DATABASE(), CURRENT_USER(); SHOW GRANTS").out, mine.out);

  // A server that is still down when the step begins: the step tries every 2 s until it answers.
  run(process::stop_service(env_.id, db_.id));
  ASSERT_NE(mariadb("root", root_password(), "SELECT 1").exit_code, 0) << "still answering after the stop";
  auto late = runtime::spawn_future(run_database_step(*find_run_context("r")));
  ASSERT_TRUE(quarvo::testing::eventually([&] { return echoes() == before + 2; }, 10s));
  ASSERT_TRUE(run(process::start_service(env_.id, db_.id)));
  const StepOutcome waited = late.get();
  ASSERT_EQ(waited.kind, StepOutcome::Kind::Done) << waited.error << "\n" << log_text();
  EXPECT_GE(echoes(), before + 3);
  EXPECT_NE(log_text().find("Can't connect"), std::string::npos) << log_text();

  // Without the password, root is refused (as every local user without it is).
  EXPECT_NE(mariadb("root", std::nullopt, "SELECT 1").exit_code, 0);
  const std::string root_pass = root_password();
  ASSERT_EQ(root_pass.size(), 32u);

  // root given another password behind Quarvo's back: the step's login is refused, once.
  const auto locked = mariadb("root", root_pass, "SET PASSWORD = PASSWORD('Root0pass')");
  ASSERT_EQ(locked.exit_code, 0) << locked.err;
  const size_t tries = echoes();
  const StepOutcome refused = database_step();
  EXPECT_EQ(refused.kind, StepOutcome::Kind::Failed);
  EXPECT_NE(refused.error.find("Access denied for user 'root'"), std::string::npos) << refused.error;
  EXPECT_EQ(echoes(), tries + 1);
  EXPECT_EQ(log_text().find(password_), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find(root_pass), std::string::npos) << log_text();
}

TEST_F(BlueprintSteps, PostgresMakesTheDatabaseOnceAndSetsThePasswordOnEveryRun) {
  ASSERT_NO_FATAL_FAILURE(build(BlueprintKind::Drupal, ServiceKind::Postgres));
  // PostgreSQL takes connections a moment before it takes logins ("the database system is
  // starting up"), which the step would wait out with a second try of its first statement: the
  // counts below are those of a server that answers.
  ASSERT_TRUE(quarvo::testing::eventually(
      [&] { return psql("postgres", root_password(), "postgres", "SELECT 1").exit_code == 0; }, 30s));
  EXPECT_NE(psql("postgres", std::nullopt, "postgres", "SELECT 1").exit_code, 0);
  ASSERT_EQ(database_step().kind, StepOutcome::Kind::Done) << log_text();
  EXPECT_EQ(echoes(), 4u);  // role, probe, create, extension
  const std::string check = "SELECT current_user, current_database(), (SELECT count(*) FROM pg_extension WHERE "
                            "extname = 'pg_trgm')";
  const auto mine = psql("shop", password_, "shop", check);
  EXPECT_EQ(mine.exit_code, 0) << mine.err;
  EXPECT_EQ(mine.out, "shop|shop|1\n");

  // The password changed behind the run's back is set again; the database is kept (no create).
  ASSERT_EQ(psql("postgres", root_password(), "postgres", "ALTER ROLE shop PASSWORD 'Other0pass'").exit_code, 0);
  const auto table = psql("shop", "Other0pass", "shop", "CREATE TABLE kept (x int)");
  ASSERT_EQ(table.exit_code, 0) << table.err;
  ASSERT_EQ(database_step().kind, StepOutcome::Kind::Done) << log_text();
  EXPECT_EQ(echoes(), 7u);  // role, probe, extension
  EXPECT_EQ(psql("shop", password_, "shop", "SELECT count(*) FROM kept").out, "0\n");
  EXPECT_EQ(log_text().find(password_), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find(root_password()), std::string::npos) << log_text();
}

}  // namespace
}  // namespace quarvo::blueprints
