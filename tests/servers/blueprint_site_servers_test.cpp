// Whole blueprint runs on real servers through `quarvo --ipc-stdio`, offline: WordPress on Nginx,
// PHP and MariaDB; Laravel on Apache, PHP and PostgreSQL; Drupal on Nginx, PHP and PostgreSQL,
// side by side, on the system's builds of the catalogue, which the runs' packages steps install.
// Their files come from the test bed (tests/support/blueprint_testbed.py): a
// WordPress release made of Debian's package files, served with its sha1 by a local HTTPS server,
// with a WP-CLI stand-in that runs WordPress's own installer against the real database; Laravel
// and Drupal skeletons installed by Debian's Composer from local path repositories, the public
// one switched off. Each site's home page must answer 200 through the local proxy, WordPress's
// and Drupal's admin logins must take the saved credentials, a Laravel install made to fail once
// must resume on retry at that step, and no password may ever stand on a command line: every
// process's is read over and over for the whole of the runs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "blueprint_runs.hpp"
#include "http_fixture.hpp"
#include "servers_test.hpp"
#include "subprocess.hpp"

namespace quarvo {
namespace {

// Every process's command line (what any local user reads in the process table), read from
// /proc over and over while the watch lives: the distinct ones seen, NULs as spaces.
class CommandLineWatch {
 public:
  CommandLineWatch() : thread_([this] { watch(); }) {}
  ~CommandLineWatch() { stop(); }
  void stop() {
    if (!stopped_.exchange(true)) thread_.join();
  }
  std::set<std::string> seen() const {
    std::lock_guard lock(lock_);
    return seen_;
  }

 private:
  static std::string read_cmdline(const fs::path& file) {
    std::string out;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    for (char& c : out) c = c == '\0' ? ' ' : c;
    return out;
  }
  void watch() {
    while (!stopped_) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line = read_cmdline(entry.path() / "cmdline");
        if (line.empty()) continue;
        std::lock_guard lock(lock_);
        seen_.insert(std::move(line));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }

  mutable std::mutex lock_;
  std::set<std::string> seen_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};
const fs::path kTestbed = QUARVO_TESTBED;
const fs::path kTestbedScript = QUARVO_TESTBED_SCRIPT;

class BlueprintSites : public testing::BlueprintRunsTest {
 protected:
  BlueprintSites() {
    testbed_ = serve_testbed(kTestbedScript, kTestbed);
    fs::create_directories(root() / "tools" / "composer-home");
    fs::copy_file(fs::path(testbed_["composerHome"].get<std::string>()) / "config.json",
                  root() / "tools" / "composer-home" / "config.json");
    write_text(root() / "settings.json", Json{{"proxyPort", quarvo::testing::free_port()}}.dump());
  }

  // The run's snapshot once it has ended; null on time-out.
  static Json run_ended(IpcSession& ipc, const std::string& run_id, size_t from = 0) {
    return ipc.wait_run(run_id, [](const Json& run) {
      const std::string status = run.value("status", "");
      return status == "failed" || status == "succeeded";
    }, 240s, from);
  }

  // curl through the local proxy, the site's name forced to 127.0.0.1.
  quarvo::testing::ProcessResult through_proxy(const std::string& url, std::vector<std::string> extra = {}) const {
    const std::string host_port = url.substr(url.find("://") + 3, url.find('/', url.find("://") + 3) - url.find("://") - 3);
    std::vector<std::string> args = {"-sS", "--max-time", "30", "--resolve", host_port + ":127.0.0.1",
                                     "-o", "-", "-w", "\n%{http_code} %{redirect_url}"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return quarvo::testing::run_process("/usr/bin/curl", args, "", {}, 40s);
  }

  Json testbed_;
};

TEST_F(BlueprintSites, WordpressLaravelAndDrupalRunsEndWithWorkingSites) {
  CommandLineWatch command_lines;
  auto ipc = start();
  // Laravel's install is made to fail once: its project folder starts with the test bed's marker.
  const fs::path shop = dir_ / "projects" / "shop";
  write_text((fs::create_directories(shop / ".quarvo"), shop / ".quarvo" / "testbed-fail"), "migrate\n");

  // The system's builds, as the wizard offers them. Nothing is installed yet: each run is asked
  // for once the packages step of the one before is through, so each installs what it adds
  // (WordPress PHP, Nginx and MariaDB; Laravel Apache and PostgreSQL; Drupal nothing).
  const auto system_id = [&](const std::string& kind) { return quarvo::testing::system_package_id(*ipc, kind); };
  const Json inputs[] = {
      {{"blueprint", "wordpress"}, {"name", "Blog"}, {"version", "latest"}, {"phpCatalogId", system_id("php")},
       {"webCatalogId", system_id("nginx")}, {"dbCatalogId", system_id("mysql")}, {"siteTitle", "My Test Blog"},
       {"adminUser", "editor"}},
      {{"blueprint", "laravel"}, {"name", "My Shop"}, {"version", "12.x"}, {"phpCatalogId", system_id("php")},
       {"webCatalogId", system_id("apache")}, {"dbCatalogId", system_id("postgres")}, {"path", shop.string()}},
      {{"blueprint", "drupal"}, {"name", "Portal"}, {"version", "10.x"}, {"phpCatalogId", system_id("php")},
       {"webCatalogId", system_id("nginx")}, {"dbCatalogId", system_id("postgres")}, {"siteTitle", "Drupal Portal"}},
  };
  ASSERT_FALSE(HasFailure());
  std::vector<std::string> ids;
  for (const Json& input : inputs) {
    const Json created = ipc->call("blueprints_create", {{"input", input}});
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    ids.push_back(created["ok"]["id"]);
    const Json packages = packages_step_ended(*ipc, ids.back());
    ASSERT_EQ(packages["steps"][0]["status"], "done") << packages.dump() << "\n"
                                                      << ::testing::PrintToString(run_log(*ipc, ids.back()));
  }

  // Laravel stops at its install step, and resumes there once the fault is gone.
  Json laravel = run_ended(*ipc, ids[1]);
  ASSERT_EQ(laravel.value("status", ""), "failed") << laravel.dump() << ::testing::PrintToString(run_log(*ipc, ids[1]));
  EXPECT_EQ(laravel["steps"][6]["status"], "failed") << laravel.dump();
  EXPECT_TRUE(laravel.value("error", "").starts_with("Run migrations: php artisan migrate failed (exit 1):")) << laravel.dump();
  fs::remove(shop / ".quarvo" / "testbed-fail");
  const size_t before_retry = ipc->events().size();
  const Json retried = ipc->call("blueprints_retry", {{"runId", ids[1]}});
  ASSERT_TRUE(retried.contains("ok")) << retried.dump();
  laravel = run_ended(*ipc, ids[1], before_retry);

  const Json wordpress = run_ended(*ipc, ids[0]);
  const Json drupal = run_ended(*ipc, ids[2]);
  // From here on the test's own requests carry passwords.
  command_lines.stop();
  const Json runs[] = {wordpress, laravel, drupal};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(runs[i].value("status", ""), "succeeded") << runs[i].dump() << "\n"
                                                        << ::testing::PrintToString(run_log(*ipc, ids[i]));
    EXPECT_EQ(runs[i]["steps"][7]["detail"], "Home page answers 200 OK") << runs[i].dump();
    // The run's last line follows its last snapshot.
    const auto done = ipc->wait_event(
        [&](const Json& e) {
          return e.value("event", "") == "ev:blueprintLog" && e["payload"].value("runId", "") == ids[i] &&
                 e["payload"].value("text", "") == "Done.";
        },
        10s);
    EXPECT_TRUE(done) << ids[i];
    const auto log = run_log(*ipc, ids[i]);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.back(), "Done.");
  }
  EXPECT_EQ(wordpress["steps"][4]["label"], "Download WordPress " + testbed_["wordpressVersion"].get<std::string>());
  EXPECT_EQ(laravel["steps"][4]["label"], "Download Laravel 12.1.0");
  EXPECT_EQ(drupal["steps"][4]["label"], "Download Drupal 10.3.0");
  EXPECT_EQ(drupal["steps"][5]["status"], "skipped");
  // The retry ran the install step again and nothing before it.
  const auto laravel_log = run_log(*ipc, ids[1]);
  EXPECT_EQ(std::count(laravel_log.begin(), laravel_log.end(), "== Run migrations"), 2) << ::testing::PrintToString(laravel_log);
  EXPECT_EQ(std::count(laravel_log.begin(), laravel_log.end(), "== Configure Laravel"), 1);

  // The records on the environments, as the interface reads them.
  const Json envs = ipc->call("envs_list")["ok"];
  const auto env_of = [&](const Json& run) {
    for (const Json& e : envs) {
      if (e["id"] == run["envId"]) return e;
    }
    return Json();
  };
  const Json wp_env = env_of(wordpress);
  const Json& wp_meta = wp_env["blueprint"];
  EXPECT_EQ(wp_env["template"], "wordpress");
  EXPECT_EQ(wp_meta["id"], "wordpress");
  EXPECT_EQ(wp_meta["version"], testbed_["wordpressVersion"]);
  EXPECT_EQ(wp_meta["adminUrl"], wp_meta["siteUrl"].get<std::string>() + "/wp-admin/");
  EXPECT_EQ(wp_meta["adminUser"], "editor");
  EXPECT_EQ(wp_meta, wordpress["result"]);
  EXPECT_EQ(run_log(*ipc, ids[0]).rbegin()[1], "WordPress is ready at " + wp_meta["siteUrl"].get<std::string>());
  const Json lv_meta = env_of(laravel)["blueprint"];
  EXPECT_FALSE(lv_meta.contains("adminUrl") || lv_meta.contains("adminUser") || lv_meta.contains("adminPassword"))
      << lv_meta.dump();
  EXPECT_EQ(lv_meta["version"], "12.1.0");
  const Json dp_meta = env_of(drupal)["blueprint"];
  EXPECT_EQ(dp_meta["adminUrl"], dp_meta["siteUrl"].get<std::string>() + "/user/login");
  // The passwords are kept protected in the file.
  const std::string stored = read_text(root() / "environments.json");
  for (const Json& meta : {wp_meta, lv_meta, dp_meta}) {
    EXPECT_EQ(stored.find(meta["dbPassword"].get<std::string>()), std::string::npos);
  }
  EXPECT_EQ(stored.find(wp_meta["adminPassword"].get<std::string>()), std::string::npos);

  // No password stood on any command line while the runs ran, Drush's installer among them.
  const std::set<std::string> lines = command_lines.seen();
  const auto seen = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(seen(" site:install standard ")) << lines.size() << " command lines seen, none of drush";
  const std::pair<const char*, std::string> secrets[] = {
      {"WordPress's database", wp_meta["dbPassword"]}, {"WordPress's admin", wp_meta["adminPassword"]},
      {"Laravel's database", lv_meta["dbPassword"]},   {"Drupal's database", dp_meta["dbPassword"]},
      {"Drupal's admin", dp_meta["adminPassword"]},
  };
  for (const auto& [whose, secret] : secrets) {
    ASSERT_GE(secret.size(), 8u) << whose;
    for (const std::string& l : lines) EXPECT_EQ(l.find(secret), std::string::npos) << whose << " password in: " << l;
  }
  // Drush's configuration file (it only names variables of Drush's environment) is gone too.
  EXPECT_FALSE(fs::exists(fs::path(env_of(drupal)["path"].get<std::string>()) / ".quarvo" / "drush-site-install.yml"));

  // Laravel's .env: the name quoted, the database PostgreSQL's.
  const std::string env_file = read_text(shop / ".env");
  EXPECT_NE(env_file.find("APP_NAME=\"My Shop\"\n"), std::string::npos) << env_file;
  EXPECT_NE(env_file.find("DB_CONNECTION=pgsql\n"), std::string::npos) << env_file;
  EXPECT_NE(env_file.find("APP_KEY=base64:"), std::string::npos) << env_file;

  // The home pages through the proxy.
  auto page = through_proxy(wp_meta["siteUrl"].get<std::string>() + "/");
  EXPECT_NE(page.out.find("<title>My Test Blog</title>"), std::string::npos) << page.out << page.err;
  page = through_proxy(lv_meta["siteUrl"].get<std::string>() + "/");
  EXPECT_NE(page.out.find("<title>My Shop</title>"), std::string::npos) << page.out << page.err;
  page = through_proxy(dp_meta["siteUrl"].get<std::string>() + "/user/login");
  EXPECT_NE(page.out.find("Log in | Drupal Portal"), std::string::npos) << page.out << page.err;
  EXPECT_TRUE(page.out.ends_with("\n200 ")) << page.out;
  // Drupal's login takes the admin password that Drush was given through its environment.
  const std::string portal = dp_meta["siteUrl"];
  const auto drupal_login = through_proxy(
      portal + "/user/login", {"--data-urlencode", "name=" + dp_meta["adminUser"].get<std::string>(), "--data-urlencode",
                               "pass=" + dp_meta["adminPassword"].get<std::string>(), "--data-urlencode",
                               "form_id=user_login_form"});
  EXPECT_TRUE(drupal_login.out.ends_with("\n303 " + portal + "/user/1?check_logged_in=1")) << drupal_login.out
                                                                                          << drupal_login.err;
  const auto wrong = through_proxy(portal + "/user/login", {"--data-urlencode", "name=admin", "--data-urlencode",
                                                            "pass=not-the-password"});
  EXPECT_NE(wrong.out.find("Unrecognized username or password."), std::string::npos) << wrong.out;

  // WordPress's own login takes the saved admin credentials.
  const std::string jar = (dir_ / "cookies.txt").string();
  const std::string site = wp_meta["siteUrl"];
  const auto login = through_proxy(
      site + "/wp-login.php",
      {"-c", jar, "-b", "wordpress_test_cookie=WP%20Cookie%20check", "--data-urlencode",
       "log=" + wp_meta["adminUser"].get<std::string>(), "--data-urlencode",
       "pwd=" + wp_meta["adminPassword"].get<std::string>(), "--data-urlencode", "testcookie=1"});
  EXPECT_TRUE(login.out.ends_with("\n302 " + site + "/wp-admin/")) << login.out << login.err;
  const auto dashboard = through_proxy(site + "/wp-admin/", {"-b", jar});
  EXPECT_TRUE(dashboard.out.ends_with("\n200 ")) << dashboard.out.substr(dashboard.out.size() > 400 ? dashboard.out.size() - 400 : 0);
  EXPECT_NE(dashboard.out.find("Dashboard"), std::string::npos);

  ipc->call("services_stop_all", {{"envId", wp_env["id"]}});
  ipc->call("services_stop_all", {{"envId", env_of(laravel)["id"]}});
  ipc->call("services_stop_all", {{"envId", env_of(drupal)["id"]}});
}

}  // namespace
}  // namespace quarvo
