// The PHP and database launchers: the processes a start runs, the data folders' initialisation
// (run once, by the package's own tool, with its failures told in its own words), and the
// sentences of the plans that can't be built. The packages are folders of small scripts that
// record how they were run.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "package_folders.hpp"
#include "platform/accounts.hpp"
#include "platform/local_sockets.hpp"
#include "process/database_launchers.hpp"
#include "process/launch_plan.hpp"
#include "process/php_launcher.hpp"
#include "records/env_file.hpp"
#include "runtime/runtime.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::process {
namespace {

namespace fs = std::filesystem;
using records::Environment;
using records::PhpSettings;
using records::ServiceConfig;
using records::ServiceKind;
using quarvo::testing::read_text;
using quarvo::testing::register_package;
using quarvo::testing::write_text;

const fs::path kStandIn = QUARVO_STAND_IN;

class ServiceLaunchers : public quarvo::testing::DataRootTest {
 protected:
  // Whoever runs the tests, the launchers see an ordinary user unless a case says otherwise.
  ServiceLaunchers() {
    platform::testing::act_with_full_rights(false);
    fs::create_directories(project());
  }
  ~ServiceLaunchers() override { platform::testing::act_with_full_rights(std::nullopt); }

  fs::path project() const { return dir_ / "project"; }
  fs::path data() const { return root() / "data" / "env-1" / "svc-1"; }
  // Where the database is made before it is renamed into place.
  fs::path staging() const { return root() / "data" / "env-1" / "svc-1.initialising"; }
  // The superuser's password, for the user alone.
  fs::path password_file() const { return root() / "data" / "env-1" / "svc-1.password"; }
  // The stored password, checked for its form and access.
  std::string stored_password() const {
    struct stat st {};
    EXPECT_EQ(::stat(password_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = read_text(password_file());
    EXPECT_EQ(text.size(), 32u) << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    return text;
  }
  fs::path runs() const { return dir_ / "runs.txt"; }
  // The service's folder of sockets, in the session folder: a short path a client can use.
  static fs::path socket_dir() {
    const auto dir = records::service_socket_dir("env-1", "svc-1");
    EXPECT_TRUE(dir && *dir) << (dir ? "none" : dir.error());
    return dir && *dir ? **dir : fs::path();
  }

  Environment env() const {
    Environment e;
    e.id = "env-1";
    e.name = "Shop";
    e.slug = "shop";
    e.path = project().string();
    e.domain = "shop.localhost";
    return e;
  }

  static ServiceConfig service(ServiceKind kind, std::string catalog_id, std::optional<uint16_t> port) {
    ServiceConfig s;
    s.id = "svc-1";
    s.env_id = "env-1";
    s.kind = kind;
    s.catalog_id = std::move(catalog_id);
    s.name = "db";
    s.port = port;
    return s;
  }

  static ServiceConfig php(std::optional<uint16_t> port, std::optional<std::string> mode, uint16_t workers = 4) {
    ServiceConfig s = service(ServiceKind::Php, "php-8.2", port);
    if (mode) s.php = PhpSettings{*mode, workers, {}, {}};
    return s;
  }

  // A script in the test folder: it appends its name and arguments, one line, to runs.txt, then
  // runs `body`.
  fs::path script(const std::string& name, const std::string& body = "") {
    const fs::path path = dir_ / "bin" / name;
    write_text(path, "#!/bin/sh\necho \"" + name + " $*\" >> '" + runs().string() + "'\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }

  // The package of these files (inside the package, "/" separators), each a script named after it.
  fs::path install(const std::string& catalog_id, const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<quarvo::testing::PackageLink> links;
    for (const auto& [file, body] : files) {
      links.push_back({file, script(catalog_id + "-" + fs::path(file).filename().string(), body)});
    }
    return register_package(root(), catalog_id, links);
  }

  std::vector<std::string> run_lines() const {
    std::error_code ec;
    if (!fs::exists(runs(), ec)) return {};
    return quarvo::testing::lines(read_text(runs()));
  }

  static Result<LaunchPlan> build(Environment e, ServiceConfig s, std::vector<std::string>* notes_out = nullptr) {
    auto run = [](Environment e, ServiceConfig s, std::vector<std::string>* out) -> runtime::Task<Result<LaunchPlan>> {
      std::vector<std::string> notes;
      auto plan = co_await build_launch_plan(std::move(e), std::move(s), notes);
      if (out != nullptr) *out = notes;
      co_return plan;
    };
    return runtime::spawn_future(run(std::move(e), std::move(s), notes_out)).get();
  }

  static Status init(fs::path program, std::vector<std::string> args, std::string cwd, EnvMap environment) {
    return runtime::spawn_future(run_init_command(std::move(program), std::move(args), std::move(cwd),
                                                  std::move(environment)))
        .get();
  }
};

std::vector<std::string> args_of(const Result<LaunchPlan>& plan, size_t i = 0) {
  if (!plan || plan->specs.size() <= i) return {"no spec"};
  return plan->specs[i].args;
}

TEST_F(ServiceLaunchers, PhpRunsTheBuiltInServerUnlessItsModeIsExactlyFastcgi) {
  const fs::path pkg = install("php-8.2", {{"php", ""}, {"php-cgi", ""}});
  const std::string ini = (data() / "php.ini").string();
  const std::string p = project().string();
  const std::string router = (data() / "router.php").string();
  struct Case {
    std::optional<std::string> mode;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {std::nullopt, {"-S", "127.0.0.1:8000", "-t", p, "-c", ini, router}},
      {"builtin", {"-S", "127.0.0.1:8000", "-t", p, "-c", ini, router}},
      {"FastCGI", {"-S", "127.0.0.1:8000", "-t", p, "-c", ini, router}},
      {"", {"-S", "127.0.0.1:8000", "-t", p, "-c", ini, router}},
  };
  for (const auto& c : cases) {
    const auto plan = build(env(), php(8000, c.mode));
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->specs.size(), 1u);
    const LaunchSpec& spec = plan->specs[0];
    EXPECT_EQ(spec.program, (pkg / "php").string());
    EXPECT_EQ(spec.args, c.args) << c.mode.value_or("(no record)");
    EXPECT_EQ(spec.ready_port, 8000);
    EXPECT_FALSE(spec.shell);
    EXPECT_EQ(spec.env.at("PHP_INI_SCAN_DIR"), (project() / ".quarvo" / "php").string());
    EXPECT_FALSE(spec.env.contains("PHP_FCGI_MAX_REQUESTS"));
    EXPECT_FALSE(plan->auto_restart);
  }
  // The files are there once PHP runs: the generated php.ini, the router (the user's alone, as
  // a start writes it afresh) and the project's overrides.
  EXPECT_TRUE(fs::is_regular_file(ini));
  EXPECT_EQ(read_text(router), php_router_text(env().domain));
  EXPECT_EQ(fs::status(router).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_regular_file(project() / ".quarvo" / "php" / "overrides.ini"));

  // The document root is the "public" folder when there is one; a file of that name doesn't count.
  write_text(project() / "public", "not a folder");
  EXPECT_EQ(args_of(build(env(), php(8000, "builtin")))[3], p);
  fs::remove(project() / "public");
  fs::create_directories(project() / "public");
  EXPECT_EQ(args_of(build(env(), php(8000, "builtin")))[3], (project() / "public").string());
}

// Where servers listen on ports (the Windows build): one worker per port of the run.
TEST_F(ServiceLaunchers, FastcgiRunsOneWorkerPerPortOfTheRunWhereServersListenOnPorts) {
  platform::testing::serve_on_ports(true);
  struct Back {
    ~Back() { platform::testing::serve_on_ports(false); }
  } back;
  const fs::path pkg = install("php-8.2", {{"php", ""}, {"php-cgi", ""}});
  const std::string ini = (data() / "php.ini").string();
  struct Case {
    uint16_t port;
    uint16_t workers;
    size_t specs;
  };
  const Case cases[] = {{9000, 4, 4}, {9000, 0, 1}, {9000, 200, 64}, {65530, 6, 6}, {9000, 1, 1}};
  for (const auto& c : cases) {
    const auto plan = build(env(), php(c.port, "fastcgi", c.workers));
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->specs.size(), c.specs) << c.workers;
    EXPECT_TRUE(plan->auto_restart);
    EXPECT_FALSE(plan->tls_port);
    EXPECT_TRUE(plan->warnings.empty());
    for (size_t i = 0; i < c.specs; ++i) {
      const LaunchSpec& spec = plan->specs[i];
      const auto port = static_cast<uint16_t>(c.port + i);
      EXPECT_EQ(spec.program, (pkg / "php-cgi").string());
      EXPECT_EQ(spec.args, (std::vector<std::string>{"-b", "127.0.0.1:" + std::to_string(port), "-c", ini}));
      EXPECT_EQ(spec.ready_port, port);
      EXPECT_EQ(spec.env.at("PHP_FCGI_MAX_REQUESTS"), "0");
      EXPECT_EQ(spec.env.at("PHP_INI_SCAN_DIR"), (project() / ".quarvo" / "php").string());
    }
  }
  EXPECT_EQ(php_worker_count(64), 64);
  EXPECT_EQ(php_worker_count(65), 64);
}

// Here: every worker on a socket of its own in the service's socket folder, which only the user
// reaches; none on a port (FastCGI has no login: whoever reaches a worker runs PHP as the user).
TEST_F(ServiceLaunchers, FastcgiWorkersListenOnSocketsInAFolderOfTheUsersAlone) {
  const fs::path pkg = install("php-8.2", {{"php", ""}, {"php-cgi", ""}});
  const std::string ini = (data() / "php.ini").string();
  const auto dir = records::service_socket_dir("env-1", "svc-1");
  ASSERT_TRUE(dir && *dir) << (dir ? "none" : dir.error());
  // In the session folder (the test's own), not in the data folder, whose paths are too long.
  EXPECT_EQ((*dir)->parent_path().parent_path(), dir_ / "run");
  const std::pair<uint16_t, size_t> cases[] = {{4, 4}, {0, 1}, {200, 64}};
  for (const auto& [workers, specs] : cases) {
    const auto plan = build(env(), php(9000, "fastcgi", workers));
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->specs.size(), specs) << workers;
    EXPECT_TRUE(plan->auto_restart);
    for (size_t i = 0; i < specs; ++i) {
      const LaunchSpec& spec = plan->specs[i];
      const std::string socket = (**dir / ("php-" + std::to_string(i) + ".sock")).string();
      EXPECT_EQ(spec.program, (pkg / "php-cgi").string());
      EXPECT_EQ(spec.args, (std::vector<std::string>{"-b", socket, "-c", ini}));
      EXPECT_EQ(spec.ready_socket, socket);
      EXPECT_FALSE(spec.ready_port);
      EXPECT_LE(socket.size(), 107u);
      EXPECT_EQ(spec.env.at("PHP_FCGI_MAX_REQUESTS"), "0");
    }
  }
  // Both folders are made before the workers start, for the user alone.
  for (const fs::path& folder : {**dir, (*dir)->parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  // Another service has a folder of its own.
  const auto other = records::service_socket_dir("env-1", "svc-2");
  ASSERT_TRUE(other && *other);
  EXPECT_NE(**other, **dir);
  EXPECT_EQ((*other)->parent_path(), (*dir)->parent_path());
}

TEST_F(ServiceLaunchers, PhpPlansThatCantBeBuiltSaySo) {
  const fs::path with_cgi = install("php-8.3", {{"php", ""}, {"php-cgi", ""}});
  const fs::path without_cgi = install("php-8.2", {{"php", ""}});
  auto bad_setting = php(9000, "builtin");
  bad_setting.php->ini["session.save_path"] = "/tmp\nextension=evil";
  auto cgi_83 = php(65530, "fastcgi", 8);
  cgi_83.catalog_id = "php-8.3";
  const std::pair<ServiceConfig, std::string> cases[] = {
      {php(std::nullopt, "builtin"), "PHP service needs a port"},
      {php(9000, "fastcgi"),
       "php-cgi not found next to " + (without_cgi / "php").string() +
           " — this PHP build cannot run in FastCGI mode"},
      {cgi_83, "PHP worker ports exceed 65535 — choose a lower port"},
      {bad_setting,
       "PHP setting \"session.save_path\" can't be written to php.ini: its value holds a line break or another "
       "control character. Change it in the PHP service settings."},
  };
  for (const auto& [s, want] : cases) {
    std::vector<std::string> notes;
    const auto plan = build(env(), s, &notes);
    ASSERT_FALSE(plan) << want;
    EXPECT_EQ(plan.error(), want);
  }
  // The package without php-cgi still runs the built-in server.
  EXPECT_EQ(args_of(build(env(), php(9000, "builtin")))[0], "-S");
}

TEST_F(ServiceLaunchers, MariadbIsInitialisedOnceByItsInstallTool) {
  const std::string made = "mkdir -p \"$(echo \"$*\" | sed 's/.*--datadir=\\([^ ]*\\).*/\\1/')/mysql\"\n";
  const fs::path pkg = install("mariadb-11", {{"bin/mariadbd", ""}, {"bin/mariadb-install-db", made}});
  const std::string d = data().string();
  const auto first = build(env(), service(ServiceKind::Mysql, "mariadb-11", 3307));
  ASSERT_TRUE(first) << first.error();
  // Temporary tables in a folder of the service's own, beside its data folder, made before the tool runs.
  const std::string t = "--tmpdir=" + d + ".tmp";
  // Files for SQL only in a folder of the service's own, beside its data folder, made with it.
  const std::string files = "--secure-file-priv=" + d + ".files";
  // Every root account gets the stored password from the init file before the server takes a
  // connection.
  const fs::path init_file = d + ".tmp/quarvo-root-password.sql";
  const std::vector<std::string> server = {"--no-defaults", "--datadir=" + d, "--port=3307", "--bind-address=127.0.0.1",
                                           "--console", t, files, "--init-file=" + init_file.string(),
                                           "--socket=" + (socket_dir() / "mysqld.sock").string()};
  EXPECT_EQ(first->specs.at(0).program, (pkg / "bin" / "mariadbd").string());
  EXPECT_EQ(args_of(first), server);
  EXPECT_EQ(first->specs.at(0).ready_port, 3307);
  EXPECT_FALSE(first->auto_restart);
  EXPECT_EQ(run_lines(), (std::vector<std::string>{"mariadb-11-mariadb-install-db --no-defaults --datadir=" +
                                                   staging().string() +
                                                   " --auth-root-authentication-method=normal --skip-test-db " + t}));
  EXPECT_TRUE(fs::is_directory(d + ".tmp"));
  EXPECT_TRUE(fs::is_directory(d + ".files"));
  // Made beside the data folder, then put in its place.
  EXPECT_TRUE(fs::is_directory(data() / "mysql"));
  EXPECT_FALSE(fs::exists(staging()));

  const std::string password = stored_password();
  EXPECT_EQ(read_text(init_file), mysql_root_password_sql(password));
  struct stat st {};
  ASSERT_EQ(::stat(init_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& arg : args_of(first)) EXPECT_EQ(arg.find(password), std::string::npos) << arg;

  // Initialised: the next start runs the server alone, with the same password.
  const auto second = build(env(), service(ServiceKind::Mysql, "mariadb-11", 3307));
  EXPECT_EQ(args_of(second), server);
  EXPECT_EQ(run_lines().size(), 1u);
  EXPECT_EQ(stored_password(), password);

  // A data folder made before passwords (none stored) gets a new one at its next start.
  fs::remove(password_file());
  const auto third = build(env(), service(ServiceKind::Mysql, "mariadb-11", 3307));
  ASSERT_TRUE(third) << third.error();
  const std::string renewed = stored_password();
  EXPECT_NE(renewed, password);
  EXPECT_EQ(read_text(init_file), mysql_root_password_sql(renewed));
}

TEST_F(ServiceLaunchers, MariadbFallsBackToTheOlderInstallToolAndFailsWithout) {
  install("mariadb-11", {{"bin/mariadbd", ""}, {"bin/mysql_install_db", "mkdir -p \"$HOME/never\"\n"}});
  EXPECT_FALSE(build(env(), service(ServiceKind::Mysql, "mariadb-11", 3307)));
  ASSERT_EQ(run_lines().size(), 1u);
  EXPECT_TRUE(run_lines()[0].starts_with("mariadb-11-mysql_install_db --no-defaults --datadir=")) << run_lines()[0];

  // The tool exited 0 without making the folder: the start fails, nothing is put in place, and it
  // runs again next time. Without a tool the start fails, and nothing runs.
  const auto empty = build(env(), service(ServiceKind::Mysql, "mariadb-11", 3307));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Init failed: the tool ended without making a database (no \"mysql\" in " +
                               staging().string() + ")");
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_FALSE(fs::exists(staging()));
  fs::remove(root() / "packages" / "mariadb-11" / "bin" / "mysql_install_db");
  const auto plan = build(env(), service(ServiceKind::Mysql, "mariadb-11", 3307));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), "mariadb-install-db not found in the MariaDB package");
  EXPECT_EQ(run_lines().size(), 2u);
}

TEST_F(ServiceLaunchers, MysqlInitialisesItselfInsecurelyWithItsBaseFolder) {
  const std::string made = "case \"$*\" in *--initialize-insecure*) mkdir -p \"$QUARVO_TEST_D/mysql\";; esac\n";
  // MySQL comes as a custom package (the catalogue's database is MariaDB).
  write_text(root() / "catalog.custom.json",
             R"([{"id":"mysql-8","kind":"mysql","name":"MySQL","version":"8.4.0","description":"MySQL 8.4",)"
             R"("platform":"win32","arch":"x64","downloadUrl":"https://example.invalid/mysql.zip","archive":"zip",)"
             R"("stripComponents":1,"binPath":"bin/mysqld.exe","isServer":true,"source":"url"}])");
  const fs::path pkg = install("mysql-8", {{"bin/mysqld", made}});
  quarvo::testing::ScopedEnv d_var("QUARVO_TEST_D", staging().string());
  const std::string d = data().string();
  const auto plan = build(env(), service(ServiceKind::Mysql, "mysql-8", 3308));
  ASSERT_TRUE(plan) << plan.error();
  const std::string t = "--tmpdir=" + d + ".tmp";
  EXPECT_EQ(run_lines(), (std::vector<std::string>{"mysql-8-mysqld --no-defaults --initialize-insecure --datadir=" +
                                                   staging().string() + " --basedir=" + pkg.string() + " " + t}));
  EXPECT_TRUE(fs::is_directory(data() / "mysql"));
  EXPECT_EQ(args_of(plan), (std::vector<std::string>{"--no-defaults", "--datadir=" + d, "--port=3308",
                                                     "--bind-address=127.0.0.1", "--console", t,
                                                     "--secure-file-priv=" + d + ".files",
                                                     "--init-file=" + d + ".tmp/quarvo-root-password.sql",
                                                     "--socket=" + (socket_dir() / "mysqld.sock").string()}));
}

TEST_F(ServiceLaunchers, PostgresIsInitialisedOnceByInitdb) {
  // initdb makes its folder itself; this one keeps what its password file held.
  const std::string made = "mkdir \"$2\" && touch \"$2/PG_VERSION\" && cat \"${7#--pwfile=}\" > \"$2/password-seen\"\n";
  const fs::path pkg = install("postgres-16", {{"bin/postgres", ""}, {"bin/initdb", made}});
  const std::string d = data().string();
  const std::vector<std::string> server = {"-D", d, "-p", "5433", "-c", "listen_addresses=127.0.0.1",
                                           "-c", "unix_socket_directories=" + socket_dir().string()};
  for (int start = 0; start < 2; ++start) {
    const auto plan = build(env(), service(ServiceKind::Postgres, "postgres-16", 5433));
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->specs.at(0).program, (pkg / "bin" / "postgres").string());
    EXPECT_EQ(args_of(plan), server);
  }
  // The socket's folder is made for the user alone before the server starts.
  struct stat st {};
  ASSERT_EQ(::lstat(socket_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the socket (in that folder) is trusted; TCP logins ask for the password, which
  // initdb reads from the stored file, never from its arguments.
  EXPECT_EQ(run_lines(), (std::vector<std::string>{"postgres-16-initdb -D " + staging().string() +
                                                   " -U postgres --auth-local=trust --auth-host=scram-sha-256 --pwfile=" +
                                                   password_file().string() + " -E UTF8"}));
  EXPECT_TRUE(fs::is_regular_file(data() / "PG_VERSION"));
  EXPECT_EQ(read_text(data() / "password-seen"), stored_password());
}

// A cluster made before passwords (trusted, none stored) gets one at its next start: the server in
// single-user mode sets it from its input, pg_hba.conf is written to ask TCP logins for it (the
// old one kept), and only then is it stored; a failure there leaves nothing stored, so the next
// start does it again.
TEST_F(ServiceLaunchers, APostgresClusterWithoutAPasswordGetsOneAtItsNextStart) {
  const fs::path input = dir_ / "single-user-input";
  const std::string postgres = "case \"$1\" in --single) cat > '" + input.string() +
                               "'; [ -n \"$QUARVO_TEST_FAIL\" ] && { echo 'FATAL: no' >&2; exit 1; };; esac\nexit 0\n";
  install("postgres-16", {{"bin/postgres", postgres}, {"bin/initdb", "exit 9\n"}});
  fs::create_directories(data());
  write_text(data() / "PG_VERSION", "15\n");
  const std::string trusting = "local all all trust\nhost all all 127.0.0.1/32 trust\n";
  write_text(data() / "pg_hba.conf", trusting);
  const std::string single = "postgres-16-postgres --single -D " + data().string() + " -c exit_on_error=on postgres";
  {
    quarvo::testing::ScopedEnv failing("QUARVO_TEST_FAIL", "1");
    const auto failed = build(env(), service(ServiceKind::Postgres, "postgres-16", 5433));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Init failed (exit 1): FATAL: no");
    EXPECT_FALSE(fs::exists(password_file()));
    EXPECT_EQ(read_text(data() / "pg_hba.conf"), trusting);
  }
  const auto plan = build(env(), service(ServiceKind::Postgres, "postgres-16", 5433));
  ASSERT_TRUE(plan) << plan.error();
  const std::string password = stored_password();
  EXPECT_EQ(run_lines(), (std::vector<std::string>{single, single}));
  EXPECT_EQ(read_text(input), postgres_password_input(password));
  EXPECT_EQ(read_text(input), "ALTER ROLE postgres PASSWORD '" + password + "';\n");
  EXPECT_EQ(read_text(data() / "pg_hba.conf"), postgres_hba_text());
  EXPECT_EQ(read_text(data() / "pg_hba.conf.trust"), trusting);
  for (const auto& arg : args_of(plan)) EXPECT_EQ(arg.find(password), std::string::npos) << arg;
  // Stored: the next start runs the server alone.
  ASSERT_TRUE(build(env(), service(ServiceKind::Postgres, "postgres-16", 5433)));
  EXPECT_EQ(run_lines().size(), 2u);
  EXPECT_EQ(stored_password(), password);
}

// An initialisation is all or nothing: what an interrupted one left is cleared before the next,
// a failed one leaves no data folder behind, and a data folder that holds files but no database
// is never initialised over.
TEST_F(ServiceLaunchers, ADatabaseFolderIsInitialisedWholeOrNotAtAll) {
  struct Kind {
    ServiceKind kind;
    std::string catalog_id;
    std::vector<std::pair<std::string, std::string>> files;  // the tool fails while $QUARVO_TEST_FAIL is set
    std::string marker;
    std::string sentence_marker;
  };
  // Each tool finds its folder empty (or makes it), writes a file, fails when told to, and only then
  // writes the marker.
  const std::string mariadb_tool =
      "d=\"$(echo \"$*\" | sed 's/.*--datadir=\\([^ ]*\\).*/\\1/')\"\n"
      "mkdir -p \"$d\" && [ -z \"$(ls -A \"$d\")\" ] || { echo \"not empty: $d\" >&2; exit 4; }\n"
      "touch \"$d/ibdata1\"\n[ -n \"$QUARVO_TEST_FAIL\" ] && exit 1\nmkdir \"$d/mysql\"\n";
  const std::string initdb =
      "mkdir \"$2\" || exit 4\ntouch \"$2/global\"\n[ -n \"$QUARVO_TEST_FAIL\" ] && exit 1\ntouch \"$2/PG_VERSION\"\n";
  const Kind kinds[] = {
      {ServiceKind::Mysql, "mariadb-11", {{"bin/mariadbd", ""}, {"bin/mariadb-install-db", mariadb_tool}}, "mysql",
       "it has no \"mysql\" folder"},
      {ServiceKind::Postgres, "postgres-16", {{"bin/postgres", ""}, {"bin/initdb", initdb}}, "PG_VERSION",
       "it has no \"PG_VERSION\" file"},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.catalog_id);
    fs::remove_all(root() / "data");
    install(k.catalog_id, k.files);
    const auto start = [&] { return build(env(), service(k.kind, k.catalog_id, 5434)); };

    // What an initialisation cut short left beside the data folder is removed first.
    fs::create_directories(staging());
    write_text(staging() / "half-written", "x");
    const auto first = start();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(fs::exists(data() / k.marker));
    EXPECT_FALSE(fs::exists(data() / "half-written"));
    EXPECT_FALSE(fs::exists(staging()));

    // A failed one leaves nothing in place; the next start runs the tool again on a clean folder.
    fs::remove_all(data());
    {
      quarvo::testing::ScopedEnv failing("QUARVO_TEST_FAIL", "1");
      const auto failed = start();
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().starts_with("Init failed (exit 1)")) << failed.error();
    }
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_TRUE(start());
    EXPECT_TRUE(fs::exists(data() / k.marker));

    // Files without the marker (a folder some other way made): refused, named, and left alone.
    fs::remove(data() / k.marker);
    const size_t runs_before = run_lines().size();
    const auto refused = start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The data folder " + data().string() + " holds files but no database (" +
                                   k.sentence_marker +
                                   "), so Quarvo won't initialise a new database over them. Move the files "
                                   "elsewhere or delete the folder, then start db again.");
    EXPECT_EQ(run_lines().size(), runs_before);
    EXPECT_FALSE(fs::is_empty(data()));

    // An empty data folder (an older Quarvo made it before initialising) is initialised.
    fs::remove_all(data());
    fs::create_directories(data());
    EXPECT_TRUE(start());
    EXPECT_TRUE(fs::exists(data() / k.marker));
  }
}

TEST_F(ServiceLaunchers, DatabasePlansThatCantBeBuiltSaySo) {
  install("mariadb-11", {{"bin/mariadbd", ""}, {"bin/mariadb-install-db", "seq 1 20\necho bad >&2\nexit 1\n"}});
  install("postgres-16", {{"bin/postgres", ""}});
  const std::pair<ServiceConfig, std::string> cases[] = {
      {service(ServiceKind::Mysql, "mariadb-11", std::nullopt), "MariaDB/MySQL service needs a port"},
      {service(ServiceKind::Postgres, "postgres-16", std::nullopt), "PostgreSQL service needs a port"},
  };
  for (const auto& [s, want] : cases) {
    const auto plan = build(env(), s);
    ASSERT_FALSE(plan) << want;
    EXPECT_EQ(plan.error(), want);
  }
  // A port check comes before anything touches the disk.
  EXPECT_FALSE(fs::exists(root() / "data"));
  EXPECT_TRUE(run_lines().empty());

  const auto failed = build(env(), service(ServiceKind::Mysql, "mariadb-11", 3307));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Init failed (exit 1): 15\n16\n17\n18\n19\n20\n\nbad");
  const auto no_initdb = build(env(), service(ServiceKind::Postgres, "postgres-16", 5433));
  ASSERT_FALSE(no_initdb);
  EXPECT_TRUE(no_initdb.error().starts_with("Init failed: ")) << no_initdb.error();
  EXPECT_NE(no_initdb.error().find("initdb"), std::string::npos) << no_initdb.error();
}

// Started by root: MariaDB refuses unless told which account to keep (the one whose data root it
// lives in); PostgreSQL refuses root whatever it is told, which the start says in one sentence
// before it touches anything.
TEST_F(ServiceLaunchers, AsRootMariadbKeepsTheAccountAndPostgresRefusesInASentence) {
  const std::string made = "mkdir -p \"$(echo \"$*\" | sed 's/.*--datadir=\\([^ ]*\\).*/\\1/')/mysql\"\n";
  install("mariadb-11", {{"bin/mariadbd", ""}, {"bin/mariadb-install-db", made}});
  install("postgres-16", {{"bin/postgres", ""}, {"bin/initdb", "mkdir \"$2\" && touch \"$2/PG_VERSION\"\n"}});
  platform::testing::act_with_full_rights(true);
  const auto account = platform::server_account();
  ASSERT_TRUE(account);
  const auto mariadb = build(env(), service(ServiceKind::Mysql, "mariadb-11", 3307));
  ASSERT_TRUE(mariadb) << mariadb.error();
  EXPECT_EQ(args_of(mariadb).back(), "--user=" + account->user);

  const auto postgres = build(env(), service(ServiceKind::Postgres, "postgres-16", 5433));
  ASSERT_FALSE(postgres);
  EXPECT_EQ(postgres.error(), "PostgreSQL doesn't run as root: start Quarvo as an ordinary user to use it.");
  EXPECT_EQ(run_lines().size(), 1u);  // MariaDB's install tool alone: initdb never ran

  platform::testing::act_with_full_rights(false);
  EXPECT_EQ(args_of(build(env(), service(ServiceKind::Mysql, "mariadb-11", 3307))).back(),
            "--socket=" + (socket_dir() / "mysqld.sock").string());
}

// The folders a MariaDB start makes beside its data folder: one it can't make fails the start,
// named with the system's reason, before the server is run (which would only say it can't use it).
TEST_F(ServiceLaunchers, AMariadbFolderThatCantBeMadeFailsTheStart) {
  const std::string made = "mkdir -p \"$(echo \"$*\" | sed 's/.*--datadir=\\([^ ]*\\).*/\\1/')/mysql\"\n";
  install("mariadb-11", {{"bin/mariadbd", ""}, {"bin/mariadb-install-db", made}});
  const std::string d = data().string();
  struct Case {
    std::string in_the_way;  // a file where the folder goes
    std::string want;
    size_t tool_runs;        // the install tool runs only once the temporary folder is there
  };
  const Case cases[] = {
      {d + ".tmp", "Cannot create " + d + ".tmp, the folder of db's temporary tables: Not a directory (os error 20)",
       0},
      {d + ".files",
       "Cannot create " + d + ".files, the only folder db may read and write files in through SQL: Not a directory "
       "(os error 20)",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_the_way);
    fs::remove_all(root() / "data");
    fs::remove(runs());
    write_text(c.in_the_way, "x");
    const auto plan = build(env(), service(ServiceKind::Mysql, "mariadb-11", 3307));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), c.want);
    EXPECT_EQ(run_lines().size(), c.tool_runs);
  }
}

TEST_F(ServiceLaunchers, AnInitialisationRunsWithExactlyItsEnvironment) {
  const fs::path record = dir_ / "record.json";
  const auto ran = init(kStandIn, {"--record", record.string()}, project().string(), {{"ONLY", "this"}});
  ASSERT_TRUE(ran) << ran.error();
  const auto seen = nlohmann::json::parse(read_text(record));
  // The map whole, and the mark of the tool's process tree.
  ASSERT_EQ(seen["env"].size(), 2u) << seen.dump();
  EXPECT_EQ(seen["env"][0], "ONLY=this");
  EXPECT_TRUE(seen["env"][1].get<std::string>().starts_with("QUARVO_PROCESS_TREE=")) << seen.dump();
  EXPECT_EQ(seen["cwd"], project().string());
}

TEST_F(ServiceLaunchers, AFailedInitialisationIsToldByItsCodeAndLastLines) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--lines", "20", "--exit", "1"},
       "Init failed (exit 1): line 13\nline 14\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20"},
      {{"--out", "  only out\\n\\n", "--err", "\\n  and err  \\n", "--exit", "3"},
       "Init failed (exit 3): only out\n\n\n\n  and err"},
      {{"--exit", "255"}, "Init failed (exit 255): "},
      {{"--err", "dying", "--crash"}, "Init failed (exit ?): dying"},
  };
  for (const auto& c : cases) {
    const auto ran = init(kStandIn, c.args, project().string(), {});
    ASSERT_FALSE(ran) << c.want;
    EXPECT_EQ(ran.error(), c.want);
  }
  const auto missing = init(dir_ / "no-such-tool", {}, project().string(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Init failed: ")) << missing.error();
  EXPECT_NE(missing.error().find("no-such-tool"), std::string::npos) << missing.error();
}

TEST_F(ServiceLaunchers, TheFirstExistingFileInListOrder) {
  write_text(dir_ / "b", "");
  write_text(dir_ / "c", "");
  EXPECT_EQ(find_first_existing(dir_.path(), {"a.exe", "c.exe", "b"}), dir_.path() / "c");
  EXPECT_EQ(find_first_existing(dir_.path(), {"a", "d"}), std::nullopt);
}

}  // namespace
}  // namespace quarvo::process
