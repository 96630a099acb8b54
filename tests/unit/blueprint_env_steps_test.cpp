// The environment, services and database steps of blueprint runs without servers: the
// environment made and shaped from package folders (a real PHP asked for its modules, an
// extension folder of empty files), the wait for a service's status, and the database step
// driving small client scripts that stand in for `mariadb`, `mysql` and `psql` (refusing
// connections for a while, refusing the login, answering the database probe).

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "blueprints/database_step.hpp"
#include "blueprints/driver.hpp"
#include "blueprints/env_steps.hpp"
#include "blueprints/runs.hpp"
#include "blueprints/site_files.hpp"
#include "core/data_root.hpp"
#include "package_folders.hpp"
#include "process/database_credentials.hpp"
#include "process/state.hpp"
#include "records/env_file.hpp"
#include "runtime/runtime.hpp"
#include "store/create_env.hpp"
#include "store/service_defaults.hpp"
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

class EnvStepsTest : public quarvo::testing::DataRootTest {
 protected:
  EnvStepsTest() {
    testing::reset_runs();
    testing::set_service_wait_timings(testing::ServiceWaitTimings{20ms, 300ms});
    testing::set_database_retry_pause(10ms);
  }
  ~EnvStepsTest() override {
    testing::reset_runs();
    testing::set_service_wait_timings(std::nullopt);
    testing::set_database_retry_pause(std::nullopt);
  }

  // A run with its plan; `env_id` set when the environment exists already.
  void add_run(const BlueprintPlan& plan, std::optional<std::string> env_id = std::nullopt) {
    BlueprintRun r;
    r.id = "r";
    r.status = "running";
    r.env_id = std::move(env_id);
    append_blueprint_run(r, plan);
  }
  BlueprintPlan plan(BlueprintKind kind, std::string php, std::string web, std::string db) const {
    BlueprintPlan p;
    p.input.name = "Shop";
    p.input.php_catalog_id = std::move(php);
    p.input.web_catalog_id = std::move(web);
    p.input.db_catalog_id = std::move(db);
    p.project_path = root() / "projects" / "shop";
    p.db_name = "shop";
    p.db_user = "shop";
    p.db_password = "Pw0rdSecret12";
    p.blueprint = kind;
    p.web_kind = p.input.web_catalog_id.starts_with("apache") ? ServiceKind::Apache : ServiceKind::Nginx;
    p.db_kind = p.input.db_catalog_id.starts_with("postgres") ? ServiceKind::Postgres : ServiceKind::Mysql;
    return p;
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& l : testing::whole_log("r")) out.push_back(l.text);
    return out;
  }
  size_t echoes() const {
    size_t n = 0;
    for (const auto& t : log()) n += t.starts_with("$ ") ? 1 : 0;
    return n;
  }
  std::string whole_log_text() const {
    std::string out;
    for (const auto& t : log()) out += t + "\n";
    return out;
  }
};

// ---- the environment step ----------------------------------------------------------------------

TEST(ExtensionPlans, OfferedOnesAreAddedBuiltInOnesKeptAndTheRestMissing) {
  const std::vector<std::string> wordpress = blueprint_extensions(BlueprintKind::Wordpress);
  struct Case {
    std::vector<std::string> listed;
    std::set<std::string> offered, compiled_in;
    std::vector<std::string> add, missing;
  };
  const std::vector<Case> cases = {
      // Listed in another letter case: not added again; built in: nothing; neither: missing.
      {{"GD"}, {"gd", "intl", "mysqli", "curl", "mbstring", "zip", "fileinfo"}, {"openssl"},
       {"mysqli", "curl", "mbstring", "zip", "fileinfo", "intl"}, {"exif"}},
      // PHP that can't be asked: what the folder offers is still enabled.
      {{}, {"intl", "exif"}, {}, {"intl", "exif"}, {"mysqli", "curl", "gd", "mbstring", "openssl", "zip", "fileinfo"}},
      {{"mysqli", "curl", "gd", "mbstring", "openssl", "zip", "fileinfo", "intl", "exif"}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const ExtensionPlan p = plan_extensions(wordpress, c.listed, c.offered, c.compiled_in);
    EXPECT_EQ(p.add, c.add);
    EXPECT_EQ(p.missing, c.missing);
  }
}

TEST_F(EnvStepsTest, TheEnvironmentIsMadeOnceAndShapedAgainOnEveryAttempt) {
  // Debian's PHP for the module listing; an extension folder that offers intl but not exif.
  const fs::path pkg = quarvo::testing::register_package(root(), "php-8.3", {{"php", "/usr/bin/php8.2"}});
  for (const char* ext : {"intl", "mysqli", "gd", "curl", "mbstring", "zip"}) {
    quarvo::testing::write_text(pkg / "ext" / (std::string(ext) + ".so"), "");
  }
  add_run(plan(BlueprintKind::Wordpress, "php-8.3", "nginx-1.30", "mariadb-11"));
  const StepOutcome first = run(run_environment_step(*find_run_context("r")));
  ASSERT_EQ(first.kind, StepOutcome::Kind::Done) << first.error;

  const auto run_now = find_blueprint_run("r");
  ASSERT_TRUE(run_now->env_id);
  auto env = records::require_env(*run_now->env_id, "not found");
  ASSERT_TRUE(env);
  EXPECT_EQ(*first.detail, env->domain + " with Nginx, PHP FastCGI and MariaDB");
  ASSERT_EQ(env->services.size(), 3u);
  EXPECT_EQ(env->services[0].name, "web");
  EXPECT_EQ(env->services[1].name, "php");
  EXPECT_EQ(env->services[2].name, "db");
  const records::ServiceConfig& php = env->services[1];
  ASSERT_TRUE(php.php);
  EXPECT_EQ(php.php->mode, "fastcgi");
  // The defaults (intl, gd, curl ... among them) and, offered by the folder, mysqli.
  std::vector<std::string> listed = store::default_php_settings().extensions;
  listed.push_back("mysqli");
  EXPECT_EQ(php.php->extensions, listed);
  EXPECT_EQ(env->services[0].web, (records::WebSettings{"public", "php", php.id}));
  const fs::path site = fs::path(env->path) / ".quarvo" / "nginx" / "site.conf";
  EXPECT_EQ(quarvo::testing::read_text(site), blueprint_site_config(BlueprintKind::Wordpress, ServiceKind::Nginx, "Shop"));

  // openssl is built into Debian's PHP; exif is neither offered nor built in.
  const std::vector<std::string> lines = log();
  EXPECT_EQ(lines.front(), "Environment Shop (" + env->domain + ") in " + env->path);
  std::vector<std::string> warnings;
  for (const auto& l : lines) {
    if (l.starts_with("Warning:")) warnings.push_back(l);
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Warning: PHP extension exif isn't available in php-8.3; WordPress may not work fully."}));

  // Another attempt takes up the same environment and puts back what was changed; an extension
  // listed in another letter case is not added again.
  quarvo::testing::write_text(site, "edited");
  auto stored = records::read_envs(records::envs_path());
  stored->front().services[1].php->extensions.back() = "MySQLi";
  stored->front().services[0].web->doc_root = "web";
  quarvo::testing::write_text(records::envs_path(), "[" + records::env_record_serialize(stored->front()) + "]");
  const StepOutcome again = run(run_environment_step(*find_run_context("r")));
  ASSERT_EQ(again.kind, StepOutcome::Kind::Done) << again.error;
  const auto envs = records::read_envs(records::envs_path());
  ASSERT_EQ(envs->size(), 1u);
  listed.back() = "MySQLi";
  EXPECT_EQ(envs->front().services[1].php->extensions, listed);
  EXPECT_EQ(envs->front().services[0].web->doc_root, "public");
  EXPECT_EQ(quarvo::testing::read_text(site), blueprint_site_config(BlueprintKind::Wordpress, ServiceKind::Nginx, "Shop"));
  const auto now = log();
  EXPECT_EQ(std::count_if(now.begin(), now.end(), [](const std::string& l) { return l.starts_with("Environment "); }), 1);
}

TEST_F(EnvStepsTest, ApacheAndPostgresAreNamedAndAMissingPhpIsNoFailure) {
  add_run(plan(BlueprintKind::Drupal, "php-8.3", "apache-2.4", "postgres-16"));
  const StepOutcome out = run(run_environment_step(*find_run_context("r")));
  ASSERT_EQ(out.kind, StepOutcome::Kind::Done) << out.error;
  EXPECT_TRUE(out.detail->ends_with(" with Apache, PHP FastCGI and PostgreSQL")) << *out.detail;
  const auto env = load_run_env(*find_run_context("r"));
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(quarvo::testing::read_text(fs::path(env->path) / ".quarvo" / "apache" / "site.conf"),
            blueprint_site_config(BlueprintKind::Drupal, ServiceKind::Apache, "Shop"));
  // Nothing offered, nothing built in: the one extension Drupal needs beyond the defaults is missing.
  std::vector<std::string> warnings;
  for (const auto& l : log()) {
    if (l.starts_with("Warning: PHP extension ")) warnings.push_back(l.substr(23, l.find(' ', 23) - 23));
  }
  EXPECT_EQ(warnings, (std::vector<std::string>{"xml"}));
}

// Debian ships xml (which Drupal needs) as a module of its own, the product's builds have it
// compiled in: where the folder has it, it is built in, so it is neither added to the chosen set
// nor missing; where the folder lacks it, it is missing as before.
TEST_F(EnvStepsTest, WhatTheProductsBuildsHaveCompiledInIsBuiltInWhereTheFolderShipsIt) {
  const fs::path pkg = quarvo::testing::register_package(root(), "php-8.3", {{"php", "/usr/bin/php8.2"}});
  for (const char* ext : {"xml", "dom", "ctype", "pdo", "gd", "curl", "mbstring", "zip", "opcache", "pdo_mysql"}) {
    quarvo::testing::write_text(pkg / "ext" / (std::string(ext) + ".so"), "");
  }
  add_run(plan(BlueprintKind::Drupal, "php-8.3", "nginx-1.30", "postgres-16"));
  const StepOutcome out = run(run_environment_step(*find_run_context("r")));
  ASSERT_EQ(out.kind, StepOutcome::Kind::Done) << out.error;
  const auto env = load_run_env(*find_run_context("r"));
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->services[1].php->extensions, store::default_php_settings().extensions);
  for (const auto& l : log()) EXPECT_FALSE(l.starts_with("Warning: PHP extension xml ")) << l;
}

TEST_F(EnvStepsTest, LaterStepsFindTheEnvironmentOrSayWhy) {
  EXPECT_EQ(load_run_env(RunContext()).error(), "The environment hasn't been created yet.");
  add_run(plan(BlueprintKind::Laravel, "php-8.3", "nginx-1.30", "mariadb-11"));
  EXPECT_EQ(load_run_env(*find_run_context("r")).error(), "The environment hasn't been created yet.");
  EXPECT_EQ(run(run_services_step(*find_run_context("r"))).error, "The environment hasn't been created yet.");
  testing::reset_runs();
  add_run(plan(BlueprintKind::Laravel, "php-8.3", "nginx-1.30", "mariadb-11"), "gone");
  EXPECT_EQ(run(run_services_step(*find_run_context("r"))).error, "The environment was removed. Start a new setup.");
  EXPECT_EQ(run(run_database_step(*find_run_context("r"))).error, "The environment was removed. Start a new setup.");
}

// ---- waiting for a service ---------------------------------------------------------------------

TEST_F(EnvStepsTest, TheWaitEndsAtRunningErrorNoStatusOrTheLimit) {
  struct Case {
    std::string id;
    std::optional<process::ServiceState> state;
    std::optional<std::string> error;
    std::chrono::milliseconds limit;
    std::string expected;  // "" for success
  };
  const std::vector<Case> cases = {
      {"s-run", process::ServiceState::Running, std::nullopt, 60s, ""},
      {"s-err", process::ServiceState::Error, "Exited with code 1", 60s,
       "db (mariadb-11) failed to start: Exited with code 1\nline 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10"},
      {"s-none", std::nullopt, std::nullopt, 60s, "db (mariadb-11) isn't running.\n"},
      {"s-stop", process::ServiceState::Stopped, std::nullopt, 60s, "db (mariadb-11) isn't running.\n"},
      {"s-slow", process::ServiceState::Starting, std::nullopt, 1000ms, "db didn't start within 1s.\n"},
      {"s-halt", process::ServiceState::Stopping, std::nullopt, 1000ms, "db didn't start within 1s.\n"},
  };
  for (const auto& c : cases) {
    if (c.state) process::emit_service_status(c.id, "e", *c.state, std::nullopt, std::nullopt, c.error);
    if (c.id == "s-err") {
      for (int i = 1; i <= 10; ++i) process::emit_service_log(c.id, "e", "stderr", "line " + std::to_string(i));
    }
    records::ServiceConfig s;
    s.id = c.id;
    s.name = "db";
    s.catalog_id = "mariadb-11";
    // Running and error answer at the first look (a wait before it would take the 5 s poll);
    // the others only after the grace or the limit.
    const bool at_once = c.expected.empty() || c.id == "s-err";
    testing::set_service_wait_timings(testing::ServiceWaitTimings{at_once ? 5000ms : 20ms, 300ms});
    auto future = runtime::spawn_future(wait_for_service_running(c.limit, s));
    if (at_once) EXPECT_EQ(future.wait_for(200ms), std::future_status::ready) << c.id;
    else EXPECT_EQ(future.wait_for(150ms), std::future_status::timeout) << c.id;
    const Status st = future.get();
    EXPECT_EQ(st ? "" : st.error(), c.expected) << c.id;
  }

  // A service that comes up while it is waited for.
  testing::set_service_wait_timings(testing::ServiceWaitTimings{20ms, 300ms});
  process::emit_service_status("s-late", "e", process::ServiceState::Starting);
  records::ServiceConfig late;
  late.id = "s-late";
  late.name = "db";
  auto future = runtime::spawn_future(wait_for_service_running(60s, late));
  std::this_thread::sleep_for(100ms);
  process::emit_service_status("s-late", "e", process::ServiceState::Running);
  EXPECT_TRUE(future.get());
}

// ---- the database step -------------------------------------------------------------------------

// A client script that records each call (arguments, then standard input, then after "--- login"
// the login file it was given: MariaDB's option file or psql's PGPASSFILE) in calls/<n>, answers
// the `n`-th call with the n-th line of `script` ("ok", "ok:<output>" or "fail:<stderr>"), and
// repeats the last line afterwards.
void write_client(const fs::path& file, const fs::path& calls, const std::vector<std::string>& script) {
  const auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string cases;
  for (size_t i = 0; i < script.size(); ++i) {
    cases += (i + 1 == script.size() ? "*" : std::to_string(i + 1)) + ") answer=" + quoted(script[i]) + " ;;\n";
  }
  quarvo::testing::write_text(file,
                              "#!/bin/sh\n"
                              "dir='" + calls.string() + "'\n"
                              "mkdir -p \"$dir\"\n"
                              "n=$(($(ls \"$dir\" | wc -l) + 1))\n"
                              "{ printf '%s\\n' \"$@\"; echo ---; cat; printf '\\n--- login\\n';\n"
                              "  case \"$1\" in --defaults-file=*) cat \"${1#--defaults-file=}\" ;; esac;\n"
                              "  [ -n \"$PGPASSFILE\" ] && cat \"$PGPASSFILE\"; } > \"$dir/$n\"\n"
                              "case $n in\n" + cases + "esac\n"
                              "case $answer in\n"
                              "  ok:*) echo \"${answer#ok:}\" ;;\n"
                              "  fail:*) echo \"${answer#fail:}\" >&2; exit 1 ;;\n"
                              "esac\n");
  fs::permissions(file, fs::perms::owner_all);
}

// The superuser password the database service's start stored.
constexpr const char* kRootPassword = "00112233445566778899aabbccddeeff";

class DatabaseStepTest : public EnvStepsTest {
 protected:
  // An environment with one database service of `catalog_id` on port 3399, and the run.
  void setup(BlueprintKind kind, const std::string& catalog_id) {
    records::ServiceConfig db;
    db.id = "db1";
    db.env_id = "e1";
    db.catalog_id = catalog_id;
    db.kind = catalog_id.starts_with("postgres") ? ServiceKind::Postgres : ServiceKind::Mysql;
    db.name = "db";
    db.port = 3399;
    records::Environment env;
    env.id = "e1";
    env.name = "Shop";
    env.slug = "shop";
    env.path = (root() / "projects" / "shop").string();
    env.domain = "shop.localhost";
    env.services = {db};
    fs::create_directories(env.path);
    quarvo::testing::write_text(records::envs_path(), "[" + records::env_record_serialize(env) + "]");
    ASSERT_TRUE(process::store_database_password("e1", "db1", kRootPassword));
    BlueprintPlan p = plan(kind, "php-8.3", "nginx-1.30", catalog_id);
    add_run(p, "e1");
  }
  fs::path bin() const { return root() / "packages" / "clients" / "bin"; }
  fs::path calls() const { return root() / "calls"; }
  // Registers a MySQL-kind package whose clients are the given scripts.
  void mysql_package(const std::string& catalog_id, const std::vector<std::string>& clients,
                     const std::vector<std::string>& script) {
    for (const auto& name : clients) write_client(bin() / name, calls(), script);
    quarvo::testing::register_package(root(), catalog_id, {{"bin/mariadbd", "/bin/true"}});
    for (const auto& name : clients) {
      fs::remove(root() / "packages" / catalog_id / "bin" / name);
      fs::create_symlink(bin() / name, root() / "packages" / catalog_id / "bin" / name);
    }
  }
  std::string call(int n) const { return quarvo::testing::read_text(calls() / std::to_string(n)); }
  size_t call_count() const {
    std::error_code ec;
    return fs::exists(calls()) ? static_cast<size_t>(std::distance(fs::directory_iterator(calls()), {})) : 0;
  }
};

constexpr const char* kRefused = "fail:ERROR 2002 (HY000): Can't connect to server on '127.0.0.1' (115)";

TEST_F(DatabaseStepTest, MariadbIsRetriedOnlyWhileItRefusesConnections) {
  struct Case {
    std::string name;
    std::vector<std::string> script;
    size_t calls;
    std::string error;  // "" when the step is done
  };
  const std::vector<Case> cases = {
      {"comes up late", {kRefused, kRefused, "ok"}, 3, ""},
      {"lost connection", {"fail:ERROR 2013 (HY000): Lost connection to server at 'handshake'", "ok"}, 2, ""},
      {"never comes up", {kRefused}, 6,
       "mariadb failed (exit 1):\nERROR 2002 (HY000): Can't connect to server on '127.0.0.1' (115)"},
      {"wrong login", {"fail:ERROR 1045 (28000): Access denied for user 'root'@'localhost' (using password: NO)"}, 1,
       "mariadb failed (exit 1):\nERROR 1045 (28000): Access denied for user 'root'@'localhost' (using password: NO)"},
      {"SQL error echoing the password",
       {"fail:ERROR 1064 (42000): You have an error near 'IDENTIFIED BY 'Pw0rdSecret12''"}, 1,
       "mariadb failed (exit 1):\nERROR 1064 (42000): You have an error near 'IDENTIFIED BY '********''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(calls());
    testing::reset_runs();
    mysql_package("mariadb-11", {"mariadb"}, c.script);
    setup(BlueprintKind::Wordpress, "mariadb-11");
    const StepOutcome out = run(run_database_step(*find_run_context("r")));
    EXPECT_EQ(call_count(), c.calls);
    EXPECT_EQ(echoes(), c.calls);
    if (c.error.empty()) {
      EXPECT_EQ(out.kind, StepOutcome::Kind::Done) << out.error;
      EXPECT_EQ(out.detail, "Database shop, user shop");
    } else {
      EXPECT_EQ(out.kind, StepOutcome::Kind::Failed);
      EXPECT_EQ(out.error, c.error);
    }
    EXPECT_EQ(whole_log_text().find("Pw0rdSecret12"), std::string::npos) << whole_log_text();
    EXPECT_EQ(whole_log_text().find(kRootPassword), std::string::npos) << whole_log_text();
  }
  // The statements reach the client on its standard input, the superuser's login in its own
  // option file (for the user alone, gone once the step is over); its arguments hold no secret.
  const fs::path options = root() / "data" / "e1" / "db1.tmp" / "quarvo-client.cnf";
  EXPECT_EQ(call(1), "--defaults-file=" + options.string() + "\n-h127.0.0.1\n-P3399\n-uroot\n--protocol=TCP\n---\n" +
                         mysql_account_sql("shop", "shop", "Pw0rdSecret12") + "\n--- login\n" +
                         mysql_client_options("root", kRootPassword));
  EXPECT_EQ(log().front(), "$ mariadb --defaults-file=" + options.string() + " -h127.0.0.1 -P3399 -uroot --protocol=TCP");
  EXPECT_FALSE(fs::exists(options));

  // A superuser's password that its answer quotes is masked too.
  fs::remove_all(calls());
  testing::reset_runs();
  mysql_package("mariadb-11", {"mariadb"}, {std::string("fail:ERROR 1045: bad password ") + kRootPassword});
  setup(BlueprintKind::Wordpress, "mariadb-11");
  EXPECT_EQ(run(run_database_step(*find_run_context("r"))).error, "mariadb failed (exit 1):\nERROR 1045: bad password ********");

  // A service that never started has no password yet: the step says so and runs no client.
  fs::remove_all(calls());
  testing::reset_runs();
  setup(BlueprintKind::Wordpress, "mariadb-11");
  fs::remove(root() / "data" / "e1" / "db1.password");
  EXPECT_EQ(run(run_database_step(*find_run_context("r"))).error,
            "db has no superuser password yet. Start it once, then retry.");
  EXPECT_EQ(call_count(), 0u);
}

TEST_F(DatabaseStepTest, APackageWithOnlyTheMysqlClientUsesIt) {
  mysql_package("mariadb-11", {"mysql"}, {"fail:ERROR 1045 (28000): Access denied"});
  setup(BlueprintKind::Laravel, "mariadb-11");
  const StepOutcome out = run(run_database_step(*find_run_context("r")));
  EXPECT_EQ(out.error, "mariadb failed (exit 1):\nERROR 1045 (28000): Access denied");
  EXPECT_TRUE(log().front().starts_with("$ mysql ")) << log().front();

  testing::reset_runs();
  fs::remove(root() / "packages" / "mariadb-11" / "bin" / "mysql");
  setup(BlueprintKind::Laravel, "mariadb-11");
  EXPECT_EQ(run(run_database_step(*find_run_context("r"))).error,
            "No mariadb/mysql client in " + (root() / "packages" / "mariadb-11" / "bin").string());
}

TEST_F(DatabaseStepTest, NamesAndPasswordsThatCouldChangeTheSqlAreRefusedBeforeAnyRuns) {
  mysql_package("mariadb-11", {"mariadb"}, {"ok"});
  struct Case {
    std::string name, user, password, error;
  };
  const std::vector<Case> cases = {
      {"shop`; DROP DATABASE x; --", "shop", "Pw0rdSecret12",
       "The database name \"shop`; DROP DATABASE x; --\" can't be used: only a-z, 0-9 and _ are allowed."},
      {"Shop", "shop", "Pw0rdSecret12", "The database name \"Shop\" can't be used: only a-z, 0-9 and _ are allowed."},
      {"shop", "shop'@'%", "Pw0rdSecret12",
       "The database user \"shop'@'%\" can't be used: only a-z, 0-9 and _ are allowed."},
      {"shop", "", "Pw0rdSecret12", "The database user \"\" can't be used: only a-z, 0-9 and _ are allowed."},
      {"shop", "shop", "pw'; DROP USER root; --", "The database password can only hold letters and digits."},
      {"shop", "shop", "", "The database password can only hold letters and digits."},
  };
  for (const auto& c : cases) {
    testing::reset_runs();
    setup(BlueprintKind::Wordpress, "mariadb-11");
    update_blueprint_plan("r", [&](BlueprintPlan& p) {
      p.db_name = c.name;
      p.db_user = c.user;
      p.db_password = c.password;
    });
    EXPECT_EQ(run(run_database_step(*find_run_context("r"))).error, c.error);
  }
  EXPECT_EQ(call_count(), 0u);
  EXPECT_TRUE(check_database_account("db_2shop_x", "db_2shop_x", "AZaz09"));
}

TEST_F(DatabaseStepTest, PostgresSkipsTheCreateOfADatabaseThatExistsAndDrupalGetsItsExtension) {
  struct Case {
    BlueprintKind kind;
    std::vector<std::string> script;  // role, probe, ...
    std::vector<std::string> statements;
  };
  const std::string role = postgres_role_sql("shop", "Pw0rdSecret12");
  const std::string probe = postgres_probe_sql("shop");
  const std::string create = postgres_create_sql("shop", "shop");
  const std::string starting = "fail:psql: error: connection to server at \"127.0.0.1\", port 3399 failed: FATAL:  the "
                               "database system is starting up";
  const std::vector<Case> cases = {
      {BlueprintKind::Laravel, {"ok:DO", "ok", "ok:CREATE DATABASE"}, {role, probe, create}},
      {BlueprintKind::Laravel, {"ok:DO", "ok:1"}, {role, probe}},
      {BlueprintKind::Drupal, {starting, "ok:DO", "ok:1", "ok:CREATE EXTENSION"},
       {role, role, probe, std::string(kPostgresExtensionSql)}},
  };
  for (const auto& c : cases) {
    fs::remove_all(calls());
    testing::reset_runs();
    write_client(bin() / "psql", calls(), c.script);
    quarvo::testing::register_package(root(), "postgres-16", {{"bin/postgres", "/bin/true"}, {"bin/psql", bin() / "psql"}});
    setup(c.kind, "postgres-16");
    const StepOutcome out = run(run_database_step(*find_run_context("r")));
    ASSERT_EQ(out.kind, StepOutcome::Kind::Done) << out.error;
    ASSERT_EQ(call_count(), c.statements.size());
    for (size_t i = 0; i < c.statements.size(); ++i) {
      const std::string database = c.statements[i] == kPostgresExtensionSql ? "shop" : "postgres";
      EXPECT_EQ(call(static_cast<int>(i + 1)), "-X\n-h\n127.0.0.1\n-p\n3399\n-U\npostgres\n-w\n-v\nON_ERROR_STOP=1\n-d\n" +
                                                   database + "\n-tA\n---\n" + c.statements[i] + "\n--- login\n" +
                                                   pgpass_line(3399, "postgres", kRootPassword));
    }
    EXPECT_EQ(whole_log_text().find("Pw0rdSecret12"), std::string::npos);
    EXPECT_EQ(whole_log_text().find(kRootPassword), std::string::npos);
    EXPECT_FALSE(fs::exists(root() / "data" / "e1" / "db1.tmp" / "quarvo.pgpass"));
  }
}

TEST_F(DatabaseStepTest, AServiceWithoutPortOrPackageFailsWithItsSentence) {
  setup(BlueprintKind::Laravel, "mariadb-11");
  EXPECT_EQ(run(run_database_step(*find_run_context("r"))).error, "Package mariadb-11 isn't installed.");
  auto envs = records::read_envs(records::envs_path());
  (*envs)[0].services[0].port.reset();
  quarvo::testing::write_text(records::envs_path(), "[" + records::env_record_serialize((*envs)[0]) + "]");
  EXPECT_EQ(run(run_database_step(*find_run_context("r"))).error, "The database service has no port.");
  (*envs)[0].services[0].kind = ServiceKind::Redis;
  quarvo::testing::write_text(records::envs_path(), "[" + records::env_record_serialize((*envs)[0]) + "]");
  EXPECT_EQ(run(run_database_step(*find_run_context("r"))).error, "The environment has no database service.");
}

}  // namespace
}  // namespace quarvo::blueprints
