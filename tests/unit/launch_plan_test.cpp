// Launch plans: which program a service runs with which arguments, folder and environment, and the
// sentences of the plans that can't be built.
#include <gtest/gtest.h>

#include "package_folders.hpp"
#include "packages/builtin.hpp"
#include "packages/package_files.hpp"
#include "process/launch_plan.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace quarvo::process {
namespace {

using records::Environment;
using records::ServiceConfig;
using records::ServiceKind;
using quarvo::testing::register_package;
using quarvo::testing::write_text;

// Each test gets a data root and a project folder of its own under dir_. The usual path is to
// install a package, build a plan from env() and service(), then check its single spec, so a
// package must be installed before a plan that needs it is built.
class LaunchPlanTest : public quarvo::testing::DataRootTest {
 protected:
  LaunchPlanTest() { std::filesystem::create_directories(project()); }

  std::filesystem::path project() const { return dir_ / "project"; }

  // These values show up again in the results: path as the working folder, slug as QUARVO_ENV,
  // domain as QUARVO_DOMAIN, and the id as part of the service's data folder.
  Environment env() const {
    Environment e;
    e.id = "env-1";
    e.name = "Shop";
    e.slug = "shop";
    e.path = project().string();
    e.domain = "shop.localhost";
    return e;
  }

  // With no port argument the service gets 3000; a test that wants a service without a port has to
  // pass std::nullopt. The two ids give the data folder data/env-1/svc-1.
  static ServiceConfig service(ServiceKind kind, std::string catalog_id, std::optional<uint16_t> port = 3000) {
    ServiceConfig s;
    s.id = "svc-1";
    s.env_id = "env-1";
    s.kind = kind;
    s.catalog_id = std::move(catalog_id);
    s.name = "web";
    s.port = port;
    return s;
  }

  // A package folder whose executable is a file of this name (it need not run here).
  std::filesystem::path install(const std::string& catalog_id, const std::string& file) {
    // The name may contain a folder, as in bin/mongod. The returned path lies inside the
    // registered package folder, not at target, and is the one the plans are expected to name.
    const auto target = dir_ / "bin" / file;
    write_text(target, "#!/bin/sh\n");
    return register_package(root(), catalog_id, {{file, target}}) / file;
  }

  // Runs the coroutine to its end and blocks the test until the result is there. The arguments are
  // taken by value and notes is a local of the coroutine, so all of them live in its frame while
  // build_launch_plan is awaited. The notes themselves are dropped, so no test here sees them.
  static Result<LaunchPlan> build(Environment e, ServiceConfig s) {
    auto run = [](Environment e, ServiceConfig s) -> runtime::Task<Result<LaunchPlan>> {
      std::vector<std::string> notes;
      co_return co_await build_launch_plan(std::move(e), std::move(s), notes);
    };
    return runtime::spawn_future(run(std::move(e), std::move(s))).get();
  }

  // A failed plan, or one without exactly one spec, marks the test as failed and yields an empty
  // spec. The caller's later checks then run on blank fields instead of reading a missing element.
  static LaunchSpec only_spec(const Result<LaunchPlan>& plan) {
    EXPECT_TRUE(plan) << plan.error();
    if (!plan || plan->specs.size() != 1) {
      ADD_FAILURE() << "not one spec";
      return {};
    }
    return plan->specs[0];
  }
};

TEST(ShellQuoting, QuotesEveryTokenTheShellWouldReadOtherwise) {
  // Quoting wraps the whole token in single quotes, where the shell expands nothing. A single
  // quote can't appear inside them, so it closes the quotes, adds an escaped quote and opens them
  // again: it's becomes 'it'\''s'. Plain letters and signs such as @ % + = stay bare, while bytes
  // outside ASCII are quoted.
  const std::pair<std::string, std::string> cases[] = {
      {"npm", "npm"},
      {"/usr/bin/node", "/usr/bin/node"},
      {"a-b_c.d,e:f@g%h+i=j", "a-b_c.d,e:f@g%h+i=j"},
      {"", ""},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"`id`", "'`id`'"},
      {"a;b", "'a;b'"},
      {"a&b", "'a&b'"},
      {"x|y", "'x|y'"},
      {"\"quoted\"", "'\"quoted\"'"},
      {"~", "'~'"},
      {"*.js", "'*.js'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote_shell_arg(in), want) << in;
}

TEST(ShellQuoting, ALineIsTheQuotedProgramAndArguments) {
  // For a shell launch the whole command line goes into program and args stays empty, because the
  // shell does the splitting. That is why the space in "my tools" must be quoted here. Folder,
  // environment and port are passed on unchanged.
  const auto spec = build_launch_spec("/p", {{"A", "1"}}, "/opt/my tools/run", {"--name", "", "it's"}, 8080);
  EXPECT_EQ(spec.program, "'/opt/my tools/run' --name  'it'\\''s'");
  EXPECT_TRUE(spec.args.empty());
  EXPECT_TRUE(spec.shell);
  EXPECT_EQ(spec.cwd, "/p");
  EXPECT_EQ(spec.env, (EnvMap{{"A", "1"}}));
  EXPECT_EQ(spec.ready_port, 8080);
}

TEST(PackageScripts, OnlyTextScriptsOfAnObjectCount) {
  quarvo::testing::TempDir dir;
  // A script that isn't text is dropped by itself: "n":5 disappears while dev and start stay.
  // Scripts of the wrong shape and text that isn't JSON give an empty map, not an error.
  const std::pair<const char*, std::map<std::string, std::string>> cases[] = {
      {R"({"scripts":{"dev":"vite","start":"node x","n":5}})", {{"dev", "vite"}, {"start", "node x"}}},
      {R"({"scripts":["dev"]})", {}},
      {R"({"name":"x"})", {}},
      {"not json", {}},
  };
  for (const auto& [text, want] : cases) {
    write_text(dir / "package.json", text);
    EXPECT_EQ(read_package_scripts(dir.path()), want) << text;
  }
  // The last row left its file behind, so it has to go before the case of a missing file can be
  // checked.
  std::filesystem::remove(dir / "package.json");
  EXPECT_TRUE(read_package_scripts(dir.path()).empty());
}

TEST(ExecutableStem, LowerCaseWithoutOneExe) {
  EXPECT_EQ(executable_stem("/x/Caddy.EXE"), "caddy");
  // Just one ending is cut, so php.exe.exe keeps its inner .exe. The ending matches in any letter
  // case, and a path that ends in a slash has no stem.
  EXPECT_EQ(executable_stem("/x/php.exe.exe"), "php.exe");
  EXPECT_EQ(executable_stem("/x/redis-server"), "redis-server");
  EXPECT_EQ(executable_stem("/x/"), "");
}

TEST_F(LaunchPlanTest, SimpleKindsRunTheirPackageWithTheirArguments) {
  const auto python = install("python-3.12", "python");
  const auto redis = install("redis-5", "redis-server");
  const auto mongo = install("mongodb-7", "bin/mongod");
  const auto caddy = install("caddy-2", "caddy");
  // This is only the expected path. The test never creates the folder, so finding it after the
  // loop shows that building the Redis or MongoDB plan made it.
  const std::string data = (root() / "data" / "env-1" / "svc-1").string();
  struct Case {
    ServiceConfig service;
    std::filesystem::path program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {service(ServiceKind::Python, "python-3.12", 3000), python,
       {"-m", "http.server", "3000", "--bind", "127.0.0.1"}},
      {service(ServiceKind::Redis, "redis-5", 6380), redis,
       {"--port", "6380", "--bind", "127.0.0.1", "--dir", data}},
      {service(ServiceKind::Mongodb, "mongodb-7", 27018), mongo,
       {"--dbpath", data, "--port", "27018", "--bind_ip", "127.0.0.1"}},
      {service(ServiceKind::Caddy, "caddy-2", 2020), caddy,
       {"file-server", "--listen", "127.0.0.1:2020", "--root", project().string()}},
  };
  for (const auto& c : cases) {
    const auto spec = only_spec(build(env(), c.service));
    EXPECT_EQ(spec.program, c.program.string());
    EXPECT_EQ(spec.args, c.args);
    // Without a shell the arguments go to the program as they are, so program is the bare path and
    // nothing is quoted.
    EXPECT_FALSE(spec.shell);
    EXPECT_EQ(spec.cwd, project().string());
    EXPECT_EQ(spec.ready_port, c.service.port);
  }
  EXPECT_TRUE(std::filesystem::is_directory(data));

  // A Caddyfile in the project is Caddy's configuration.
  write_text(project() / "Caddyfile", ":2020\n");
  // Once the Caddyfile exists, the listen address and root leave the arguments and the file
  // decides them. This must come after the loop, whose Caddy row expects the file-server form.
  EXPECT_EQ(only_spec(build(env(), service(ServiceKind::Caddy, "caddy-2", 2020))).args,
            (std::vector<std::string>{"run", "--config", (project() / "Caddyfile").string(), "--adapter", "caddyfile"}));
}

TEST_F(LaunchPlanTest, NodeChoosesItsScript) {
  const auto node = install("node-22", "node");
  struct Case {
    const char* package_json;  // none: no file
    std::string line;
  };
  // A dev script comes first, then start, and without either the package's node runs server.js. A
  // dev entry that isn't text counts as missing, so {"dev":5,"start":...} gives npm start. The
  // expected node path is written without quotes, so the test folder's path must not contain
  // characters that need them.
  const Case cases[] = {
      {R"({"scripts":{"dev":"vite","start":"node server.js"}})", "npm run dev"},
      {R"({"scripts":{"start":"node server.js"}})", "npm start"},
      {R"({"scripts":{"build":"tsc"}})", node.string() + " server.js"},
      {R"({"scripts":{"dev":5,"start":"node a.js"}})", "npm start"},
      {nullptr, node.string() + " server.js"},
  };
  for (const auto& c : cases) {
    // The file of the previous row is removed first, otherwise the row without a package.json
    // would see the old scripts. Removing a file that isn't there is no error.
    std::filesystem::remove(project() / "package.json");
    if (c.package_json != nullptr) write_text(project() / "package.json", c.package_json);
    const auto spec = only_spec(build(env(), service(ServiceKind::Node, "node-22")));
    EXPECT_TRUE(spec.shell);
    EXPECT_EQ(spec.program, c.line) << (c.package_json ? c.package_json : "no package.json");
  }
  // Without a port there is nothing to probe and no PORT.
  const auto spec = only_spec(build(env(), service(ServiceKind::Node, "node-22", std::nullopt)));
  EXPECT_FALSE(spec.ready_port);
  EXPECT_FALSE(spec.env.contains("PORT"));
}

TEST_F(LaunchPlanTest, OwnCommandsRunThroughTheShell) {
  // A user's package whose executable is named the Windows way.
  auto entry = packages::catalog_entry("caddy-custom", ServiceKind::Custom, "My Caddy", "1.0", "", "win32", "x64",
                                       "https://example.test/c.zip", "zip", 0, "Caddy.EXE", std::nullopt, true);
  entry.source = "url";
  // The entry has to be saved before the plans are built, as it is what gives the package the
  // executable name Caddy.EXE. If saving failed, the rows below would fail for an unrelated
  // reason, so the test stops here.
  ASSERT_TRUE(packages::save_custom_packages({entry}));
  const auto caddy = install("caddy-custom", "Caddy");
  struct Case {
    ServiceConfig service;
    std::string line;
  };
  auto with_command = [&](ServiceKind kind, std::string catalog_id, std::string command, std::vector<std::string> args) {
    auto s = service(kind, std::move(catalog_id));
    s.command = std::move(command);
    s.args = std::move(args);
    return s;
  };
  install("node-22", "node");
  // Spaces around the command are trimmed. For the custom package, a command equal to the
  // executable's stem is replaced by the installed path: Caddy.EXE has the stem caddy, so "caddy"
  // is replaced and "caddy2" stays as typed. The last row has no package at all, and its path with
  // a space is quoted as one token.
  const Case cases[] = {
      {with_command(ServiceKind::Node, "node-22", "  npm ", {"run", "watch"}), "npm run watch"},
      {with_command(ServiceKind::Custom, "caddy-custom", "caddy", {"run"}), caddy.string() + " run"},
      {with_command(ServiceKind::Custom, "caddy-custom", "caddy2", {}), "caddy2"},
      {with_command(ServiceKind::Custom, "", "/opt/my app/start", {"--title", "a \"b\" & c"}),
       "'/opt/my app/start' --title 'a \"b\" & c'"},
  };
  for (const auto& c : cases) {
    const auto spec = only_spec(build(env(), c.service));
    EXPECT_TRUE(spec.shell);
    EXPECT_EQ(spec.program, c.line);
    EXPECT_EQ(spec.ready_port, 3000);
  }
}

TEST_F(LaunchPlanTest, PlansThatCantBeBuiltSaySo) {
  // PHP, Python and Redis are installed so that the missing port is the only thing wrong in their
  // rows. MariaDB is left out on purpose of its row, which expects the package to be missing.
  install("php-8.3", "php");
  install("python-3.12", "python");
  auto redis_without_port = service(ServiceKind::Redis, "redis-5", std::nullopt);
  install("redis-5", "redis-server");
  // The same kind without a port is refused in the table, but with a command of its own it gets a
  // plan. The word php stays as typed there, although the installed package has an executable of
  // that name.
  auto php_with_command = service(ServiceKind::Php, "php-8.3");
  php_with_command.command = "php";
  php_with_command.args = std::vector<std::string>{"-S", "127.0.0.1:3000"};
  // The shared tools are refused with a hint to the sidebar, not with a word about installing. For
  // MySQL an empty catalog id falls back to the name mysql in the sentence, while a custom service
  // without an id and command is told that the command is missing.
  const std::pair<ServiceConfig, std::string> cases[] = {
      {service(ServiceKind::Phpmyadmin, "phpmyadmin-5.2"), "phpMyAdmin is a shared tool. Open it from the sidebar."},
      {service(ServiceKind::Mailpit, "mailpit-1"), "Mailpit is a shared tool. Open it from the sidebar."},
      {service(ServiceKind::Mysql, "mariadb-11"), "Package mariadb-11 isn't installed. Install it from Packages."},
      {service(ServiceKind::Mysql, ""), "Package mysql isn't installed. Install it from Packages."},
      {service(ServiceKind::Custom, ""), "No command configured for this service"},
      {service(ServiceKind::Python, "python-3.12", std::nullopt), "Python service needs a port"},
      {redis_without_port, "Redis service needs a port"},
      {service(ServiceKind::Php, "php-8.3", std::nullopt), "PHP service needs a port"},
  };
  for (const auto& [s, want] : cases) {
    const auto plan = build(env(), s);
    ASSERT_FALSE(plan) << want;
    EXPECT_EQ(plan.error(), want);
  }
  // A Redis service without a port fails before its data folder is made.
  EXPECT_FALSE(std::filesystem::exists(root() / "data"));
  // A PHP service with its own command runs it.
  EXPECT_EQ(only_spec(build(env(), php_with_command)).program, "php -S 127.0.0.1:3000");
}

TEST_F(LaunchPlanTest, TheProcessEnvironment) {
  const auto folder = std::filesystem::path("/pkg/node");
  struct Case {
    const char* what;
    records::StringMap env_vars;
    records::StringMap service_env;
    std::optional<uint16_t> port;
    EnvMap inherited;
    EnvMap want;  // only these names are checked
    std::vector<std::string> absent;
  };
  // A service's variable replaces the environment's, and the fixed ones replace both: PORT 9999
  // gives way to the service's port 3000. HOST is set even when there is no port. On the search
  // path the package folder goes in front, and the colon is added only if an old path follows.
  const Case cases[] = {
      {"the service's variable wins",
       {{"FOO", "1"}}, {{"FOO", "2"}}, 3000, {}, {{"FOO", "2"}}, {}},
      {"the fixed variables win",
       {{"PORT", "9999"}, {"HOST", "0.0.0.0"}, {"QUARVO_ENV", "x"}}, {}, 3000, {},
       {{"PORT", "3000"}, {"HOST", "127.0.0.1"}, {"QUARVO_ENV", "shop"}, {"QUARVO_DOMAIN", "shop.localhost"}}, {}},
      {"no port, no PORT", {{"OTHER", "1"}}, {}, std::nullopt, {}, {{"HOST", "127.0.0.1"}}, {"PORT"}},
      {"the package folder leads the search path",
       {}, {}, 3000, {{"PATH", "/usr/bin:/bin"}}, {{"PATH", "/pkg/node:/usr/bin:/bin"}}, {}},
      {"no trailing separator without an old search path", {}, {}, 3000, {}, {{"PATH", "/pkg/node"}}, {}},
      {"inherited variables stay", {}, {}, 3000, {{"LANG", "C.UTF-8"}}, {{"LANG", "C.UTF-8"}}, {}},
  };
  for (const auto& c : cases) {
    auto e = env();
    e.env_vars = c.env_vars;
    auto s = service(ServiceKind::Node, "node-22", c.port);
    s.env = c.service_env;
    const auto got = process_environment(e, s, folder, c.inherited);
    // A missing name is compared as "<absent>", so the failure names the variable instead of at()
    // throwing and ending the test.
    for (const auto& [k, v] : c.want) EXPECT_EQ(got.contains(k) ? got.at(k) : "<absent>", v) << c.what << ": " << k;
    for (const auto& name : c.absent) EXPECT_FALSE(got.contains(name)) << c.what << ": " << name;
  }
  // The shared tools folder follows the package folder once it exists.
  std::filesystem::create_directories(root() / "tools" / "bin");
  EXPECT_EQ(process_environment(env(), service(ServiceKind::Node, "node-22"), folder, {{"PATH", "/bin"}}).at("PATH"),
            "/pkg/node:" + (root() / "tools" / "bin").string() + ":/bin");
}

TEST_F(LaunchPlanTest, MailVariablesPointAtTheMailCatcherOnceItIsInstalled) {
  auto e = env();
  auto s = service(ServiceKind::Node, "node-22");
  // Checked before the install below, since from then on every environment built in this test gets
  // the mail variables.
  EXPECT_FALSE(process_environment(e, s, {}, {}).contains("MAIL_HOST"));

  install("mailpit-1", "mailpit");
  // The inherited mail_port differs from MAIL_PORT only in letter case. It is taken out, so the
  // process doesn't get two ports under names that differ in case alone. 1025 is the port used
  // while no smtp_port file exists.
  auto got = process_environment(e, s, {}, {{"mail_port", "1"}});
  EXPECT_EQ(got.at("MAIL_MAILER"), "smtp");
  EXPECT_EQ(got.at("MAIL_PORT"), "1025");
  EXPECT_EQ(got.at("SMTP_PORT"), "1025");
  EXPECT_FALSE(got.contains("mail_port"));  // replaced, whatever its letter case

  // The port in this file takes the place of 1025. The space and the newline around it are there
  // to show that they are trimmed.
  write_text(root() / "tools" / "mailpit" / "smtp_port", " 2525\n");
  // Unlike an inherited variable, one set on the environment is kept and stops MAIL_HOST from
  // being added. The decision is made for each name: MAIL_PORT is still filled in.
  e.env_vars = {{"mail_host", "x"}};
  got = process_environment(e, s, {}, {});
  EXPECT_EQ(got.at("MAIL_PORT"), "2525");
  EXPECT_EQ(got.at("mail_host"), "x");
  EXPECT_FALSE(got.contains("MAIL_HOST"));  // the user's own, in any letter case, wins
}

}  // namespace
}  // namespace quarvo::process
