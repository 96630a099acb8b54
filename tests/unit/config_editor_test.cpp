// The configuration test, the editor's commands and the effective php.ini in-process, with small
// shell scripts standing in for the servers (what each prints and how it ends is the fixture);
// the real nginx, Apache and PHP are driven in tests/servers/config_servers_test.cpp.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config_check.hpp"
#include "config/config_editor.hpp"
#include "config/php_settings.hpp"
#include "config/probes.hpp"
#include "config/project_files.hpp"
#include "fake_shell.hpp"
#include "subprocess.hpp"
#include "packages/package_files.hpp"
#include "records/env_file.hpp"
#include "test_support.hpp"

namespace quarvo::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using records::Environment;
using records::ServiceConfig;
using records::ServiceKind;
using quarvo::testing::read_text;
using quarvo::testing::write_text;

template <class T>
T run(runtime::Task<T> task) {
  return runtime::spawn_future(std::move(task)).get();
}

void write_script(const fs::path& path, const std::string& body) {
  write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The scratch folders left in a data folder.
std::vector<std::string> scratch_left(const fs::path& data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data_dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("config-test-")) out.push_back(name);
  }
  return out;
}

// One environment with a PHP, an Nginx, an Apache and a Node service, each "installed" as a
// package folder whose program is a script the test writes.
class EditorTest : public quarvo::testing::DataRootTest {
 protected:
  EditorTest() {
    project_ = root() / "projects" / "shop";
    fs::create_directories(project_);
    env_.id = "env-1";
    env_.name = "Shop";
    env_.slug = "shop";
    env_.path = project_.string();
    env_.domain = "shop.localhost";
    env_.created_at = "2026-01-01T00:00:00.000Z";
    env_.services = {service("php-1", ServiceKind::Php, "php-8.2", 9000),
                     service("web-1", ServiceKind::Nginx, "nginx-1.30", std::nullopt),
                     service("httpd-1", ServiceKind::Apache, "apache-2.4", 8081),
                     service("node-1", ServiceKind::Node, "node-22", 3000)};
    save_envs();
    set_config_test_limits({2s, 2s});
    set_service_active_check(nullptr);
    clear_probe_cache();
  }
  ~EditorTest() override {
    set_config_test_limits({});
    set_service_active_check(nullptr);
  }

  ServiceConfig service(std::string id, ServiceKind kind, std::string catalog_id, std::optional<uint16_t> port) {
    ServiceConfig s;
    s.id = std::move(id);
    s.env_id = env_.id;
    s.catalog_id = std::move(catalog_id);
    s.kind = kind;
    s.name = std::string(records::service_kind_name(kind));
    s.port = port;
    return s;
  }
  void save_envs() { ASSERT_TRUE(records::write_envs_json(records::envs_path(), {env_})); }

  void install(const std::string& id, const fs::path& dir) {
    installed_.push_back({id, "1.0", dir.string(), "2026-01-01T00:00:00.000Z"});
    ASSERT_TRUE(packages::save_installed(installed_));
  }
  // An Nginx package whose program runs `body` (its arguments: -p P -c CONF -e LOG -t).
  void fake_nginx(const std::string& body) {
    const fs::path dir = root() / "packages" / "nginx-1.30";
    write_text(dir / "conf" / "mime.types", "types {}\n");
    write_text(dir / "conf" / "fastcgi_params", "");
    write_script(dir / "nginx", body);
    install("nginx-1.30", dir);
  }
  // An Apache package (bin/httpd) that answers -l at once and runs `body` for the test.
  void fake_apache(const std::string& body) {
    const fs::path dir = root() / "packages" / "apache-2.4";
    write_text(dir / "modules" / "mod_proxy.so", "");
    write_text(dir / "conf" / "mime.types", "");
    write_script(dir / "bin" / "httpd",
                 "if [ \"$1\" = -l ]; then echo 'Compiled in modules:'; echo '  core.c'; exit 0; fi\n" + body);
    install("apache-2.4", dir);
  }
  // A PHP package whose php answers -n -m at once and runs `body` otherwise.
  fs::path fake_php(const std::string& body) {
    const fs::path dir = root() / "packages" / "php-8.2";
    fs::create_directories(dir / "ext");
    write_script(dir / "php", "if [ \"$1\" = -n ] && [ \"$2\" = -m ]; then printf '[PHP Modules]\\nCore\\n'; exit 0; fi\n" + body);
    install("php-8.2", dir);
    return dir;
  }
  fs::path data_dir(const std::string& service_id) const { return records::service_data_dir(env_.id, service_id); }
  fs::path site_file() const { return project_ / ".quarvo" / "nginx" / "site.conf"; }

  Result<ConfigCheckResult> check(const std::string& service_id, const std::string& content) {
    auto target = find_env_service(env_.id, service_id);
    if (!target) return fail(target.error());
    return run(test_config(std::move(*target), content));
  }

  fs::path project_;
  Environment env_;
  std::vector<packages::InstalledPackage> installed_;
};

TEST_F(EditorTest, LookupsAndTheirRefusals) {
  struct Case {
    std::string env, service, error;
  } cases[] = {
      {"nope", "php-1", "Environment not found: nope"},
      {"env-1", "nope", "Service not found: nope"},
      {"env-1", "node-1", "This service has no config file."},
  };
  for (const auto& c : cases) {
    auto target = find_env_service(c.env, c.service);
    ASSERT_FALSE(target) << c.service;
    EXPECT_EQ(target.error(), c.error);
  }
  auto php = find_env_service("env-1", "php-1");
  ASSERT_TRUE(php);
  EXPECT_EQ(php->data_dir, root() / "data" / "env-1" / "php-1");
  EXPECT_FALSE(php->executable);
  EXPECT_EQ(require_installed(*php, "PHP").error(),
            "PHP isn't installed (php-8.2). Install it from Packages to check this config.");
  php->service.catalog_id.clear();
  EXPECT_EQ(require_installed(*php, "PHP").error(),
            "PHP isn't installed (php). Install it from Packages to check this config.");

  // A package folder without its program is not installed; one whose php is missing once the
  // folder is known says which file is missing.
  const fs::path dir = fake_php("exit 0\n");
  php = find_env_service("env-1", "php-1");
  ASSERT_TRUE(php && php->executable);
  EXPECT_EQ(*require_installed(*php, "PHP"), dir);
  fs::remove(dir / "php");
  EXPECT_EQ(find_php_exe(*php).error(), "php not found in " + dir.string());
  EXPECT_FALSE(find_env_service("env-1", "php-1")->executable);
}

TEST_F(EditorTest, ApacheIsFoundUnderEitherName) {
  const fs::path dir = root() / "packages" / "apache-2.4";
  write_script(dir / "bin" / "httpd", "exit 0\n");
  install("apache-2.4", dir);
  EXPECT_EQ(find_env_service("env-1", "httpd-1")->executable, dir / "bin" / "httpd");
  write_script(dir / "bin" / "apache2", "exit 0\n");
  EXPECT_EQ(find_env_service("env-1", "httpd-1")->executable, dir / "bin" / "apache2");
}

TEST(RunWithTimeout, OutputExitCodeEnvironmentAndFolder) {
  quarvo::testing::TempDir dir;
  quarvo::testing::ScopedEnv kept("QUARVO_TEST_KEPT", "kept");
  quarvo::testing::ScopedEnv removed("QUARVO_TEST_GONE", "here");
  auto r = run(run_with_timeout("/bin/sh",
                                {"-c", "printf 'out \\377\\n'; echo \"err $QUARVO_TEST_KEPT ${QUARVO_TEST_GONE-unset} "
                                       "$QUARVO_TEST_SET\" >&2; pwd >&2; exit 3"},
                                {{"QUARVO_TEST_GONE", std::nullopt}, {"QUARVO_TEST_SET", "a"}, {"QUARVO_TEST_SET", "b"}},
                                dir.path(), 5s));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "out \xEF\xBF\xBD\n");
  EXPECT_EQ(r->stderr_text, "err kept unset b\n" + fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(r->exit_code, 3);

  // A working folder that isn't one leaves the child in ours; a death by signal has no code.
  r = run(run_with_timeout("/bin/sh", {"-c", "pwd; kill -9 $$"}, {}, dir / "missing", 5s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_text, fs::current_path().string() + "\n");
  EXPECT_FALSE(r->exit_code);

  EXPECT_EQ(run(run_with_timeout("/nonexistent/nginx", {}, {}, {}, 5s)).error(),
            "Cannot run /nonexistent/nginx: No such file or directory (os error 2)");
}

TEST(RunWithTimeout, EndlessOutputIsBounded) {
  auto r = run(run_with_timeout("/bin/sh", {"-c", "head -c 6000000 /dev/zero; echo done >&2"}, {}, {}, 20s));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text.size(), kRunOutputBound);
  EXPECT_EQ(r->stderr_text, "done\n");
  EXPECT_EQ(r->exit_code, 0);
}

// The one real-time wait of the limit: a program and the child it left behind are killed.
TEST(RunWithTimeout, AHungProgramIsKilledWithItsTreeAtTheLimit) {
  quarvo::testing::TempDir dir;
  const fs::path pids = dir / "pids";
  const auto started = std::chrono::steady_clock::now();
  auto r = run(run_with_timeout("/bin/sh", {"-c", "sleep 60 & echo $! > '" + pids.string() + "'; sleep 60"}, {}, {}, 1s));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "sh didn't finish within 1s");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  const int child = std::stoi(read_text(pids));
  for (int i = 0; i < 100 && ::kill(child, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  std::string state;
  if (std::ifstream stat("/proc/" + std::to_string(child) + "/stat"); stat) std::getline(stat, state);
  EXPECT_TRUE(state.empty() || state.find(") Z") != std::string::npos) << state;
}

TEST(ConfigOutput, ReplacePathInOutput) {
  struct Case {
    std::string text, path, expected;
  } cases[] = {
      {"in /d/config-test-1-0/site.conf:3", "/d/config-test-1-0/site.conf", "in .quarvo/nginx/site.conf:3"},
      {"C:\\d\\config-test-1-0\\site.conf:3 and C:\\other", "C:/d/config-test-1-0/site.conf",
       ".quarvo/nginx/site.conf:3 and C:\\other"},
      {"a /d/x /d/x b", "/d/x", "a .quarvo/nginx/site.conf .quarvo/nginx/site.conf b"},
      {"/D/X stays", "/d/x", "/D/X stays"},
      {"nothing", "", "nothing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_path_in_output(c.text, c.path, ".quarvo/nginx/site.conf"), c.expected) << c.text;
  }
}

TEST(ConfigOutput, NginxAndPhpLines) {
  const std::string nginx =
      "nginx: the configuration file /x/nginx.conf syntax is ok\r\n"
      "  nginx: [warn] duplicate MIME type \"text/html\" in /x/site.conf:2  \n"
      "\n"
      "nginx: configuration file /x/nginx.conf test is successful\n"
      "nginx: configuration file /x/nginx.conf test failed\n"
      "plain line\n";
  EXPECT_EQ(nginx_test_lines(nginx),
            (std::vector<std::string>{"[warn] duplicate MIME type \"text/html\" in /x/site.conf:2", "plain line"}));
  const std::string php =
      "PHP Warning:  Unknown: something in Unknown on line 0\n"
      "  \n"
      "PHP:  syntax error, unexpected '=' in /p/overrides.ini on line 2\n";
  EXPECT_EQ(php_test_lines(php), (std::vector<std::string>{"PHP Warning:  Unknown: something",
                                                            "PHP: syntax error, unexpected '=' in /p/overrides.ini on line 2"}));
  EXPECT_EQ(config_check_json({true, false, "a\nb", true}),
            R"({"ok":true,"saved":false,"output":"a\nb","restartNeeded":true})");
}

TEST_F(EditorTest, NginxTestArgumentsAndOutput) {
  // The script shows what it was run with, in the scratch site file's words.
  fake_nginx(
      "echo \"nginx: [warn] args $1 $3 $5 $7 in $(dirname $(dirname $4))/site.conf:1\" >&2\n"
      "echo 'nginx: configuration file x test is successful' >&2\n"
      "[ -f \"$(dirname $(dirname $4))/site.conf\" ] && grep -q 'candidate' \"$(dirname $(dirname $4))/site.conf\" || exit 9\n"
      "grep -q 'listen 127.0.0.1:8080;' \"$4\" || exit 8\n"
      "[ \"$2\" = '" + project_.string() + "/' ] || exit 7\n"
      "exit 0\n");
  auto r = check("web-1", "# candidate\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok) << r->output;
  EXPECT_EQ(r->output, "[warn] args -p -c -e -t in .quarvo/nginx/site.conf:1");
  EXPECT_FALSE(r->saved);
  EXPECT_TRUE(scratch_left(data_dir("web-1")).empty());

  // Silent success and silent failure get the fixed sentences; a silent failure with an error
  // log shows its last five lines.
  fake_nginx("exit 0\n");
  EXPECT_EQ(check("web-1", "")->output, "nginx -t: syntax is ok");
  fake_nginx("exit 1\n");
  EXPECT_EQ(*check("web-1", ""), (ConfigCheckResult{false, false, "nginx -t failed", false}));
  fake_nginx("for i in 1 2 3 4 5 6 7; do echo \"line $i\" >> \"$6\"; done\nexit 1\n");
  EXPECT_EQ(check("web-1", "")->output, "line 3\nline 4\nline 5\nline 6\nline 7");
  EXPECT_TRUE(scratch_left(data_dir("web-1")).empty());
}

TEST_F(EditorTest, ApacheAndPhpTestOutput) {
  fake_apache(
      "conf=$2; dir=$(dirname $(dirname $conf))\n"
      "echo \"AH00526: Syntax error on line 1 of $dir/site.conf:\" >&2\n"
      "echo 'Invalid command' >&2\nexit 1\n");
  auto r = check("httpd-1", "Bogus\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (ConfigCheckResult{false, false, "AH00526: Syntax error on line 1 of .quarvo/apache/site.conf:\nInvalid command", false}));
  fake_apache("echo 'Syntax OK' >&2\nexit 0\n");
  EXPECT_EQ(*check("httpd-1", ""), (ConfigCheckResult{true, false, "httpd -t: Syntax OK", false}));
  EXPECT_TRUE(scratch_left(data_dir("httpd-1")).empty());

  // PHP: the verdict rests on the words, the exit code and the final "ok" together.
  struct Case {
    std::string body;
    bool ok;
    std::string output;
  } cases[] = {
      {"printf ok\n", true, "PHP loads these settings without errors"},
      {"echo \"PHP Warning:  Bad in $PHP_INI_SCAN_DIR/overrides.ini in Unknown on line 0\" >&2; printf ok\n", false,
       "PHP Warning:  Bad in .quarvo/php/overrides.ini"},
      {"echo 'PHP:  syntax error, unexpected' >&2; printf ok\n", false, "PHP: syntax error, unexpected"},
      {"printf 'ok'; exit 1\n", false, "PHP failed to load these settings"},
      {"printf 'notok\\n\\n'\n", true, "not"},
      {"printf 'k'\n", false, "k"},
      {"[ -z \"${PHPRC+x}\" ] && [ \"$1\" = -c ] && [ \"$3 $4\" = '-d display_startup_errors=1' ] && printf ok\n", true,
       "PHP loads these settings without errors"},
  };
  quarvo::testing::ScopedEnv phprc("PHPRC", "/somewhere");
  for (const auto& c : cases) {
    fake_php(c.body);
    auto p = check("php-1", "memory_limit = 1G\n");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->ok, c.ok) << c.body;
    EXPECT_EQ(p->output, c.output) << c.body;
  }
  EXPECT_TRUE(scratch_left(data_dir("php-1")).empty());
  // The test generated the missing php.ini and the project's overrides.ini on the way.
  EXPECT_TRUE(fs::exists(data_dir("php-1") / "php.ini"));
  EXPECT_EQ(read_text(project_ / ".quarvo" / "php" / "overrides.ini"), kPhpOverridesText);
}

TEST_F(EditorTest, FailuresBeforeTheProgramRuns) {
  EXPECT_EQ(check("web-1", "").error(), "Nginx isn't installed (nginx-1.30). Install it from Packages to check this config.");
  // A package without the support files fails in the writer, and the scratch folder goes too.
  const fs::path dir = root() / "packages" / "nginx-1.30";
  write_script(dir / "nginx", "exit 0\n");
  install("nginx-1.30", dir);
  EXPECT_EQ(check("web-1", "").error(), "mime.types missing from the Nginx package (" + (dir / "conf").string() + ")");
  EXPECT_TRUE(scratch_left(data_dir("web-1")).empty());
  // A data folder that can't be made: a file stands where it should be.
  fs::remove_all(data_dir("web-1"));
  write_text(data_dir("web-1"), "");
  EXPECT_TRUE(check("web-1", "").error().starts_with("Cannot create " + data_dir("web-1").string() + "/config-test-"));
}

TEST_F(EditorTest, HungServersAreKilledAtTheirLimitAndLeaveNoScratchFolder) {
  set_config_test_limits({1s, 1s});
  fake_nginx("exec sleep 30\n");
  fake_apache("exec sleep 30\n");
  fake_php("exec sleep 30\n");
  auto nginx = runtime::spawn_future(test_config(*find_env_service("env-1", "web-1"), ""));
  auto apache = runtime::spawn_future(test_config(*find_env_service("env-1", "httpd-1"), ""));
  auto php = runtime::spawn_future(test_config(*find_env_service("env-1", "php-1"), ""));
  EXPECT_EQ(nginx.get().error(), "nginx didn't finish within 1s");
  EXPECT_EQ(apache.get().error(), "httpd didn't finish within 1s");
  EXPECT_EQ(php.get().error(), "php didn't finish within 1s");
  for (const char* id : {"web-1", "httpd-1", "php-1"}) EXPECT_TRUE(scratch_left(data_dir(id)).empty()) << id;
}

TEST_F(EditorTest, ConcurrentTestsUseTheirOwnScratchFolders) {
  const fs::path seen = root() / "seen";
  fake_nginx("d=$(dirname $(dirname $4)); echo \"$d\" >> '" + seen.string() + "'; sleep 0.3; [ -f \"$d/site.conf\" ]\n");
  std::vector<std::future<Result<ConfigCheckResult>>> tests;
  for (int i = 0; i < 4; ++i) tests.push_back(runtime::spawn_future(test_config(*find_env_service("env-1", "web-1"), "")));
  for (auto& t : tests) EXPECT_TRUE(t.get()->ok);
  std::set<std::string> folders;
  for (const auto& line : quarvo::testing::lines(read_text(seen))) {
    folders.insert(line);
    EXPECT_EQ(fs::path(line).parent_path(), data_dir("web-1"));
    EXPECT_TRUE(fs::path(line).filename().string().starts_with("config-test-" + std::to_string(::getpid()) + "-"));
  }
  EXPECT_EQ(folders.size(), 4u);
  EXPECT_TRUE(scratch_left(data_dir("web-1")).empty());
}

TEST_F(EditorTest, SaveIsAtomicWritesNothingWhenEqualAndNeverMixes) {
  const fs::path file = project_ / ".quarvo" / "nginx" / "site.conf";
  EXPECT_EQ(save_config_file(file, "first\n"), true);  // the missing folder is made
  struct stat before{};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  EXPECT_EQ(save_config_file(file, "first\n"), false);
  struct stat after{};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not even replaced by the same bytes

  // Concurrent saves of large texts: the file is always one of them whole.
  std::vector<std::string> texts;
  for (char c : std::string("abcdefgh")) texts.emplace_back(1 << 20, c);
  std::vector<std::thread> savers;
  std::atomic<bool> stop{false};
  std::set<std::string> observed;
  std::thread reader([&] {
    while (!stop) {
      const std::string now = read_text(file);
      if (now.size() > 6) observed.insert(now.substr(0, 1) + std::to_string(now.size()) + now.substr(now.size() - 1));
    }
  });
  for (const auto& t : texts) {
    savers.emplace_back([&file, &t] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(save_config_file(file, t));
    });
  }
  for (auto& s : savers) s.join();
  stop = true;
  reader.join();
  const std::string last = read_text(file);
  EXPECT_NE(std::find(texts.begin(), texts.end(), last), texts.end());
  for (const auto& o : observed) EXPECT_EQ(o.front(), o.back()) << o;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(e.path().filename(), "site.conf") << "left behind: " << e.path();
  }

  // A rename that fails (a folder stands at the target) removes its temporary file.
  const fs::path blocked = project_ / "blocked" / "site.conf";
  fs::create_directories(blocked / "inside");
  auto failed = save_config_file(blocked, "x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Cannot save " + blocked.string() + ": ")) << failed.error();
  EXPECT_EQ(std::distance(fs::directory_iterator(blocked.parent_path()), fs::directory_iterator()), 1);
  EXPECT_EQ(save_config_file("site.conf", "x").error(), "Invalid config path");
}

bool active_services(const std::string& id) { return id == "web-1"; }

TEST_F(EditorTest, WriteConfigForceTableAndRestartNeeded) {
  const auto write = [&](const std::string& content, bool force) {
    return run(envs_write_config("env-1", "web-1", content, force));
  };
  write_text(site_file(), "old\n");
  // The test can't run: without force the error, with force a save that reports it.
  EXPECT_EQ(write("new\n", false).error(),
            "Nginx isn't installed (nginx-1.30). Install it from Packages to check this config.");
  EXPECT_EQ(read_text(site_file()), "old\n");
  EXPECT_EQ(*write("forced\n", true),
            R"({"ok":false,"saved":true,"output":"Nginx isn't installed (nginx-1.30). Install it from Packages to check this config.","restartNeeded":false})");
  EXPECT_EQ(read_text(site_file()), "forced\n");

  // The test fails: kept without force, saved with it.
  fake_nginx("echo 'nginx: [emerg] bad' >&2; exit 1\n");
  EXPECT_EQ(*write("bad\n", false), R"({"ok":false,"saved":false,"output":"[emerg] bad","restartNeeded":false})");
  EXPECT_EQ(read_text(site_file()), "forced\n");
  EXPECT_EQ(*write("bad\n", true), R"({"ok":false,"saved":true,"output":"[emerg] bad","restartNeeded":false})");
  EXPECT_EQ(read_text(site_file()), "bad\n");

  // The test passes: saved either way; a running service needs a restart for a changed file only.
  fake_nginx("exit 0\n");
  set_service_active_check(&active_services);
  EXPECT_EQ(*write("good\n", false), R"({"ok":true,"saved":true,"output":"nginx -t: syntax is ok","restartNeeded":true})");
  EXPECT_EQ(*write("good\n", false), R"({"ok":true,"saved":true,"output":"nginx -t: syntax is ok","restartNeeded":false})");
  set_service_active_check(nullptr);
  EXPECT_EQ(*write("good again\n", true), R"({"ok":true,"saved":true,"output":"nginx -t: syntax is ok","restartNeeded":false})");
  EXPECT_EQ(read_text(site_file()), "good again\n");

  EXPECT_EQ(run(envs_write_config("env-1", "node-1", "", true)).error(), "This service has no config file.");
  EXPECT_EQ(run(envs_test_config("env-1", "node-1", "")).error(), "This service has no config file.");
}

TEST_F(EditorTest, ReadResetAndOpen) {
  // A PHP project without its .quarvo folder gets the default file on the first read.
  auto read = envs_read_config("env-1", "php-1");
  ASSERT_TRUE(read) << read.error();
  const fs::path overrides = project_ / ".quarvo" / "php" / "overrides.ini";
  const auto doc = nlohmann::ordered_json::parse(*read);
  EXPECT_EQ(doc.dump(), nlohmann::ordered_json({{"serviceId", "php-1"},
                                                {"kind", "php"},
                                                {"label", "PHP settings"},
                                                {"language", "ini"},
                                                {"relativePath", ".quarvo/php/overrides.ini"},
                                                {"path", overrides.string()},
                                                {"content", std::string(kPhpOverridesText)}})
                            .dump());
  EXPECT_EQ(kPhpOverridesText.size(), 545u);
  // Emptied by the user: read as empty, not restored; reset restores it.
  write_text(overrides, "");
  EXPECT_EQ(nlohmann::json::parse(*envs_read_config("env-1", "php-1"))["content"], "");
  EXPECT_EQ(envs_reset_config("env-1", "php-1"), "null");
  EXPECT_EQ(read_text(overrides), kPhpOverridesText);
  write_text(overrides, "\xff\xfe");
  EXPECT_EQ(envs_read_config("env-1", "php-1").error(), "Cannot read " + overrides.string() + ": the file isn't UTF-8 text");

  EXPECT_EQ(envs_reset_config("env-1", "web-1"), "null");
  EXPECT_EQ(nlohmann::json::parse(*envs_read_config("env-1", "web-1"))["content"],
            default_project_config(env_, env_.services[1]));

  quarvo::testing::FakeShell shell;
  EXPECT_EQ(envs_open_config(shell, "env-1", "httpd-1"), "null");
  EXPECT_EQ(shell.calls(), std::vector<std::string>{"open-path " + (project_ / ".quarvo/apache/site.conf").string()});
  EXPECT_TRUE(fs::exists(project_ / ".quarvo" / "apache" / "site.conf"));

  struct Case {
    std::string service, read, reset, open;
  } refusals[] = {
      {"node-1", "This service has no config file.", "This service has no project config file",
       "This service has no project config file"},
      {"nope", "Service not found: nope", "Service not found: nope", "Service not found: nope"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(envs_read_config("env-1", c.service).error(), c.read);
    EXPECT_EQ(envs_reset_config("env-1", c.service).error(), c.reset);
    EXPECT_EQ(envs_open_config(shell, "env-1", c.service).error(), c.open);
  }
  EXPECT_EQ(envs_reset_config("gone", "php-1").error(), "Environment not found: gone");
}

TEST(PhpSettings, ParseRunOutput) {
  RunOutput run;
  run.stdout_text =
      "PHP Warning:  Module \"x\" is already loaded in Unknown on line 0\n"
      "\n@@QUARVO@@{\"b\":{\"global_value\":\"g\",\"local_value\":null,\"access\":7},"
      "\"a\":{\"global_value\":\"only global\",\"access\":4},"
      "\"c\":{\"local_value\":true,\"access\":\"7\"},\"d\":{\"local_value\":false,\"access\":2},"
      "\"e\":{\"local_value\":12,\"access\":1},\"f\":{\"local_value\":[1,\"x\"],\"access\":9223372036854775808},"
      "\"g\":\"not details\",\"h\":{}}  \n";
  auto parsed = parse_php_settings(run);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, (PhpIniMap{{"a", {"only global", 4}},
                                {"b", {"", 7}},
                                {"c", {"1", 7}},
                                {"d", {"", 2}},
                                {"e", {"12", 1}},
                                {"f", {"[1,\"x\"]", 7}},
                                {"g", {"", 7}},
                                {"h", {"", 7}}}));

  struct Case {
    std::string out, err, error;
  } failures[] = {
      {"  fatal\n", "\n PHP Fatal error: x \n", "PHP didn't print its settings:\nPHP Fatal error: xfatal"},
      {"@@QUARVO@@{\"a\":", "", "Unexpected output from PHP: "},
      {"@@QUARVO@@[1]", "", "Unexpected output from PHP"},
  };
  for (const auto& f : failures) {
    RunOutput r{f.out, f.err, 0};
    auto p = parse_php_settings(r);
    ASSERT_FALSE(p) << f.out;
    EXPECT_TRUE(p.error().starts_with(f.error)) << p.error();
  }
  // Up to the next marker only.
  RunOutput twice{"@@QUARVO@@{\"a\":{\"local_value\":\"1\"}}@@QUARVO@@junk", "", 0};
  EXPECT_EQ(parse_php_settings(twice)->size(), 1u);
}

TEST(PhpSettings, OverrideKeysAndRows) {
  EXPECT_EQ(override_keys("; memory_limit = 1G\n# x = 1\n[PHP]\nmemory_limit = 512M\r\n  Upload_Max = 2 \nnoequals\n = 3\n"),
            (std::set<std::string>{"memory_limit", "Upload_Max"}));
  const PhpIniMap effective = {{"SMTP", {"127.0.0.1", 7}},      {"display_errors", {"On", 7}},
                               {"memory_limit", {"256M", 7}},  {"precision", {"14", 7}},
                               {"smtp_port", {"25", 4}},        {"open_basedir", {"", 2}},
                               {"max_input_time", {"", 5}}};
  const PhpIniMap generated = {{"SMTP", {"127.0.0.1", 7}}, {"display_errors", {"Off", 7}},
                               {"memory_limit", {"256M", 7}}, {"precision", {"14", 7}}, {"smtp_port", {"25", 4}}};
  const PhpIniMap defaults = {{"SMTP", {"localhost", 7}}, {"display_errors", {"1", 7}}, {"memory_limit", {"128M", 7}},
                              {"precision", {"14", 7}}, {"smtp_port", {"25", 4}}};
  const auto rows = php_ini_rows(effective, generated, defaults, {"memory_limit"});
  std::vector<std::string> seen;
  for (const auto& r : rows) seen.push_back(r.key + " " + r.source + " " + r.access + " [" + r.quarvo_value + "|" + r.php_default + "]");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "SMTP quarvo all [127.0.0.1|localhost]",
                      "display_errors overrides all [Off|1]",      // the effective value differs
                      "max_input_time php user [|]",               // in no run but the first
                      "memory_limit overrides all [256M|128M]",    // assigned, even to the same value
                      "open_basedir php perdir [|]",
                      "precision php all [14|14]",
                      "smtp_port php system [25|25]",
                  }));
  EXPECT_EQ(php_ini_rows_json({rows.front()}),
            R"([{"key":"SMTP","value":"127.0.0.1","quarvoValue":"127.0.0.1","phpDefault":"localhost","source":"quarvo","access":"all"}])");
}

// The three runs go through the service's own server API. A FastCGI service asks php-cgi, which
// here prints the value of PHP_INI_SCAN_DIR (or "unset") and its first argument as settings, so
// that the runs can be told apart.
TEST_F(EditorTest, PhpIniAsksPhpCgiThreeTimesForFastCgiServices) {
  const fs::path dir = fake_php("echo 'php itself was run' >&2; exit 1\n");
  // "shape" says whether the arguments end with -C -q and the probe script's file.
  write_script(dir / "php-cgi",
               "scan=${PHP_INI_SCAN_DIR-unset}\n"
               "for a; do last=$a; done\n"
               "case \" $* \" in *\" -C -q $last \"*) shape=ok;; *) shape=\"$*\";; esac\n"
               "grep -q '@@QUARVO@@' \"$last\" || shape=\"no script: $last\"\n"
               "echo 'PHP Warning:  startup noise'\n"
               "printf '\\n@@QUARVO@@{\"scan\":{\"local_value\":\"%s\",\"access\":7},\"arg\":{\"local_value\":\"%s\",\"access\":1},"
               "\"shape\":{\"local_value\":\"%s\"}}' \"$scan\" \"$1\" \"$shape\"\n");
  env_.services[0].php = records::PhpSettings{"fastcgi", 2, {}, {}};
  save_envs();
  write_text(project_ / ".quarvo" / "php" / "overrides.ini", "scan = x\n");
  auto rows = run(envs_php_ini("env-1", "php-1"));
  ASSERT_TRUE(rows) << rows.error();
  const std::string scan = (project_ / ".quarvo" / "php").string();
  EXPECT_EQ(*rows, R"([{"key":"arg","value":"-c","quarvoValue":"-c","phpDefault":"-n","source":"quarvo","access":"user"},)"
                   R"({"key":"scan","value":")" + scan + R"(","quarvoValue":"","phpDefault":"unset","source":"overrides","access":"all"},)"
                   R"({"key":"shape","value":"ok","quarvoValue":"ok","phpDefault":"ok","source":"php","access":"all"}])");
  EXPECT_TRUE(fs::exists(data_dir("php-1") / "php.ini"));
  EXPECT_TRUE(scratch_left(data_dir("php-1")).empty());

  write_script(dir / "php-cgi", "if [ \"$1\" = -n ]; then echo 'PHP Fatal error: boom' >&2; exit 255; fi\nprintf '@@QUARVO@@{}'\n");
  EXPECT_EQ(run(envs_php_ini("env-1", "php-1")).error(), "PHP didn't print its settings:\nPHP Fatal error: boom");
  fs::remove(dir / "php-cgi");
  EXPECT_EQ(run(envs_php_ini("env-1", "php-1")).error(),
            "php-cgi not found next to " + (dir / "php").string() + " — this PHP build cannot run in FastCGI mode");
  EXPECT_EQ(run(envs_php_ini("env-1", "web-1")).error(), "Only PHP services have PHP settings.");
  EXPECT_EQ(run(envs_php_ini("env-1", "node-1")).error(), "This service has no config file.");
}

// A dev-server service asks PHP's built-in server: a stand-in that says its port as PHP does and
// answers one request with the scan folder and its first argument, or ends without a word.
TEST_F(EditorTest, PhpIniAsksTheBuiltInServerForDevServerServices) {
  // Debian's interpreter, by its path: the first python3 on the inherited PATH may be anything (a
  // version manager's shim that takes seconds to start).
  const fs::path python = "/usr/bin/python3";
  ASSERT_TRUE(fs::exists(python)) << "scripts/install-deps installs python3";
  const fs::path server = root() / "fake-php-server.py";
  write_text(server, R"(import http.server, json, os, sys
settings = {"scan": {"local_value": os.environ.get("PHP_INI_SCAN_DIR", "unset")}, "arg": {"local_value": sys.argv[1]}}
body = ("\n@@QUARVO@@" + json.dumps(settings)).encode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
s = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print("[now] PHP 8.2.0 Development Server (http://127.0.0.1:%d) started" % s.server_port, file=sys.stderr, flush=True)
s.serve_forever()
)");
  fake_php("case \"$*\" in *'-S 127.0.0.1:0 -t '*) ;; *) echo \"not a server start: $*\" >&2; exit 1;; esac\n"
           "if [ \"$1\" = -n ] && [ -f \"$0.silent\" ]; then echo 'PHP Fatal error: no server' >&2; exit 1; fi\n"
           "exec '" + python.string() + "' '" + server.string() + "' \"$@\"\n");
  auto rows = run(envs_php_ini("env-1", "php-1"));
  ASSERT_TRUE(rows) << rows.error();
  const std::string scan = (project_ / ".quarvo" / "php").string();
  EXPECT_EQ(*rows, R"([{"key":"arg","value":"-c","quarvoValue":"-c","phpDefault":"-n","source":"quarvo","access":"all"},)"
                   R"({"key":"scan","value":")" + scan + R"(","quarvoValue":"","phpDefault":"unset","source":"overrides","access":"all"}])");
  EXPECT_TRUE(scratch_left(data_dir("php-1")).empty());

  write_text(root() / "packages" / "php-8.2" / "php.silent", "");
  EXPECT_EQ(run(envs_php_ini("env-1", "php-1")).error(), "PHP didn't print its settings:\nPHP Fatal error: no server");
}

TEST(Probes, BuiltInServerPort) {
  EXPECT_EQ(builtin_server_port("[Wed Dec 16 12:56:06 2026] PHP 8.2.36 Development Server (http://127.0.0.1:44561) started\n"),
            std::optional<uint16_t>(44561));
  EXPECT_EQ(builtin_server_port("PHP Warning:  x\n"), std::nullopt);
  EXPECT_EQ(builtin_server_port("Development Server (http://127.0.0.1:0) started"), std::nullopt);
  EXPECT_EQ(builtin_server_port("Development Server (http://127.0.0.1:70000) started"), std::nullopt);
  EXPECT_EQ(builtin_server_port("Development Server (http://127.0.0.1:80"), std::nullopt);
}

TEST(Probes, PhpModulesList) {
  EXPECT_EQ(parse_php_modules("[PHP Modules]\nCore\ndate\nZend OPcache\n\n[Zend Modules]\nZend OPcache\nXdebug\n"),
            (std::set<std::string>{"core", "date", "opcache", "xdebug"}));
}

TEST_F(EditorTest, ProbesAreCachedByPathAndTime) {
  const fs::path count = root() / "count";
  const fs::path dir = fake_php("echo run >> '" + count.string() + "'; printf '[PHP Modules]\\nsodium\\n'\n");
  // The fixture's php answers -n -m itself; this one counts its runs.
  write_script(dir / "php", "echo run >> '" + count.string() + "'; printf '[PHP Modules]\\nSodium\\n'\n");
  EXPECT_EQ(php_compiled_modules(dir / "php"), std::set<std::string>{"sodium"});
  EXPECT_EQ(php_compiled_modules(dir / "php"), std::set<std::string>{"sodium"});
  EXPECT_EQ(read_text(count), "run\n");
  fs::last_write_time(dir / "php", fs::last_write_time(dir / "php") + 1s);
  EXPECT_EQ(php_compiled_modules(dir / "php"), std::set<std::string>{"sodium"});
  EXPECT_EQ(read_text(count), "run\nrun\n");
  // A failing binary answers nothing and isn't cached.
  write_script(dir / "php", "echo run >> '" + count.string() + "'; exit 1\n");
  fs::last_write_time(dir / "php", fs::last_write_time(dir / "php") + 2s);
  EXPECT_TRUE(php_compiled_modules(dir / "php").empty());
  EXPECT_TRUE(php_compiled_modules(dir / "php").empty());
  EXPECT_EQ(read_text(count), "run\nrun\nrun\nrun\n");
}

}  // namespace
}  // namespace quarvo::config
