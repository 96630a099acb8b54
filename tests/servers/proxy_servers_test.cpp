// PHP behind each kind of server as production has it, through Quarvo's own launchers and proxy
// (`quarvo --ipc-stdio`) with Debian's nginx, Apache, php-cgi and PHP's built-in server: a slow
// request behind nginx's FastCGI upstream runs once and answers; with HTTPS turned on while the
// servers run, PHP behind the proxy's TLS termination sees HTTPS and the port the browser used,
// so an absolute redirect it builds leads back to the page; and PHP's built-in server answers its
// environment's names only.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ipc_session.hpp"
#include "subprocess.hpp"
#include "system_packages.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using quarvo::testing::IpcSession;
using quarvo::testing::read_text;
using quarvo::testing::service_named;
using quarvo::testing::start_service;
using quarvo::testing::TempDir;
using quarvo::testing::write_text;

const fs::path kQuarvo = QUARVO_BINARY;

// What PHP is told of the request, and a redirect built from it as WordPress and most PHP code
// build theirs ($_SERVER's HTTPS, the Host's name and SERVER_PORT).
const std::string kInfo =
    "<?php echo 'https=', $_SERVER['HTTPS'] ?? '-', ' port=', $_SERVER['SERVER_PORT'] ?? '-', \"\\n\";\n";
const std::string kRedirect =
    "<?php $https = ($_SERVER['HTTPS'] ?? '') === 'on';\n"
    "$host = preg_replace('/:[0-9]+$/', '', $_SERVER['HTTP_HOST']);\n"
    "header('Location: ' . ($https ? 'https' : 'http') . '://' . $host . ':' . $_SERVER['SERVER_PORT'] . "
    "'/done.php', true, 302);\n";
const std::string kDone = "<?php echo \"done\\n\";\n";

class ProxyServers : public ::testing::Test {
 protected:
  ProxyServers() {
    fs::create_directories(root());
    fs::create_directories(home());
  }

  fs::path root() const { return dir_ / "data" / "quarvo"; }
  fs::path home() const { return dir_ / "home"; }

  std::unique_ptr<IpcSession> start() {
    return std::make_unique<IpcSession>(kQuarvo, quarvo::testing::run_environment(dir_.path()));
  }

  // An environment of the template with the given services (kind, name), the system's build of
  // each kind installed first, on test ports.
  Json create(IpcSession& ipc, const std::string& template_id,
              const std::vector<std::pair<std::string, std::string>>& services) {
    return packages_.create_environment(ipc, root(), template_id, services);
  }

  uint16_t setting(const char* key) const {
    return Json::parse(read_text(root() / "settings.json")).value(key, uint16_t{0});
  }

  // Starts a service and waits until it runs; false (with what it said) when it doesn't.
  static bool started(IpcSession& ipc, const Json& env, const Json& service) {
    const auto out = start_service(ipc, env, service);
    EXPECT_TRUE(out.running) << out.message << "\n" << ipc.stderr_text();
    return out.running;
  }

  // curl to `domain` at 127.0.0.1:`port` over `scheme`, trusting only the local CA and following
  // redirects; answers the body, then the last status code and the last address on a line each.
  std::string curl(const std::string& scheme, const std::string& domain, uint16_t port, const std::string& path) {
    const std::string at = domain + ":" + std::to_string(port);
    const auto ran = quarvo::testing::run_process(
        "/usr/bin/curl",
        {"-sS", "-L", "--max-redirs", "3", "--cacert", (root() / "ca" / "quarvo-ca.pem").string(), "--resolve",
         at + ":127.0.0.1", "-w", "%{http_code} %{url_effective}", scheme + "://" + at + path},
        "", {}, 60s);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.out;
  }

  TempDir dir_;
  testing::SystemPackages packages_;
};

// nginx's own defaults would answer 504 after 60 s and first hand the timed-out request to the
// next worker, which runs the script again (four times, a minute apart, with four workers).
TEST_F(ProxyServers, ASlowPhpRequestBehindNginxRunsOnceAndAnswers) {
  auto ipc = start();
  const Json env = create(*ipc, "php-nginx", {{"nginx", "web"}, {"php", "php"}});
  const fs::path project = env.value("path", "");
  const fs::path runs = project / "runs.txt";
  write_text(project / "public" / "slow.php",
             "<?php file_put_contents('" + runs.string() + "', \"ran\\n\", FILE_APPEND);\n"
             "sleep(70);\necho \"slept\\n\";\n");
  ASSERT_TRUE(started(*ipc, env, service_named(env, "php")));
  ASSERT_TRUE(started(*ipc, env, service_named(env, "web")));

  httplib::Client http("127.0.0.1", service_named(env, "web").value("port", uint16_t{0}));
  http.set_read_timeout(std::chrono::minutes(6));
  const auto answer = http.Get("/slow.php");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, "slept\n");
  EXPECT_EQ(read_text(runs), "ran\n");
}

// HTTPS is turned on while the three kinds of server run, so none of them has a TLS listener of
// its own: the proxy terminates TLS and says so in X-Forwarded-Proto and -Port, and each tells
// PHP as production's HTTPS would, without a restart.
TEST_F(ProxyServers, PhpBehindTheProxysHttpsSeesHttpsAndTheBrowsersPortOnEveryServer) {
  auto ipc = start();
  struct Site {
    std::string template_id;
    std::vector<std::pair<std::string, std::string>> services;
    Json env;
  };
  std::vector<Site> sites = {
      {"php", {{"php", "web"}}, {}},
      {"php-nginx", {{"nginx", "web"}, {"php", "php"}}, {}},
      {"php-apache", {{"apache", "web"}, {"php", "php"}}, {}},
  };
  for (auto& site : sites) {
    site.env = create(*ipc, site.template_id, site.services);
    const fs::path pub = fs::path(site.env.value("path", "")) / "public";
    write_text(pub / "info.php", kInfo);
    write_text(pub / "go.php", kRedirect);
    write_text(pub / "done.php", kDone);
    // PHP's workers first, then the web server in front of them.
    if (site.services.size() > 1) {
      ASSERT_TRUE(started(*ipc, site.env, service_named(site.env, "php")));
    }
    ASSERT_TRUE(started(*ipc, site.env, service_named(site.env, "web")));
  }

  const Json on = ipc->call("system_enable_https", Json::object(), 60s);
  ASSERT_TRUE(on.contains("ok")) << on.dump() << "\n" << ipc->stderr_text();
  ASSERT_TRUE(on["ok"].value("running", false)) << on.dump();
  const uint16_t https_port = on["ok"].value("port", uint16_t{0});
  const uint16_t proxy_port = setting("proxyPort");
  const std::string p = std::to_string(https_port);

  for (const auto& site : sites) {
    SCOPED_TRACE(site.template_id);
    const std::string domain = site.env.value("domain", "");
    EXPECT_EQ(curl("https", domain, https_port, "/info.php"),
              "https=on port=" + p + "\n200 https://" + domain + ":" + p + "/info.php");
    EXPECT_EQ(curl("https", domain, https_port, "/go.php"), "done\n200 https://" + domain + ":" + p + "/done.php");
    // Plain HTTP through the proxy says so, with the proxy's port.
    const std::string q = std::to_string(proxy_port);
    EXPECT_EQ(curl("http", domain, proxy_port, "/info.php"),
              "https=- port=" + q + "\n200 http://" + domain + ":" + q + "/info.php");
  }
}

// PHP's built-in server answers only its environment's names, whatever the port, so a web page
// that points a name of its own at 127.0.0.1 reads nothing of the project; the proxy still
// reaches it by the environment's domain.
TEST_F(ProxyServers, PhpsBuiltInServerAnswersOnlyItsEnvironmentsNames) {
  auto ipc = start();
  const Json env = create(*ipc, "php", {{"php", "web"}});
  const fs::path project = env.value("path", "");
  write_text(project / "public" / "index.php", "<?php echo \"the project's page\\n\";\n");
  ASSERT_TRUE(started(*ipc, env, service_named(env, "web")));
  const uint16_t port = service_named(env, "web").value("port", uint16_t{0});
  const std::string domain = env.value("domain", "");
  const std::string at = ":" + std::to_string(port);

  httplib::Client http("127.0.0.1", port);
  struct Case {
    std::string host;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"evil.example" + at, 421, "This server answers only for " + domain + ".\n"},
      {"evil.example", 421, "This server answers only for " + domain + ".\n"},
      {domain + ".evil.example" + at, 421, "This server answers only for " + domain + ".\n"},
      {domain + at, 200, "the project's page\n"},
      {domain, 200, "the project's page\n"},
      {"localhost" + at, 200, "the project's page\n"},
      {"127.0.0.1" + at, 200, "the project's page\n"},
      {"[::1]" + at, 200, "the project's page\n"},
  };
  for (const auto& c : cases) {
    const auto answer = http.Get("/", httplib::Headers{{"Host", c.host}});
    ASSERT_TRUE(answer) << c.host;
    EXPECT_EQ(answer->status, c.status) << c.host;
    EXPECT_EQ(answer->body, c.body) << c.host;
  }
  EXPECT_EQ(curl("http", domain, setting("proxyPort"), "/"),
            "the project's page\n200 http://" + domain + ":" + std::to_string(setting("proxyPort")) + "/");
}

}  // namespace
}  // namespace quarvo
