// phpMyAdmin (Debian's tree in a package folder of the test's own) on Debian's php8.2 built-in
// server, for a real MariaDB started through Quarvo's own launcher, all through `quarvo
// --ipc-stdio` and the local proxy's phpmyadmin.localhost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "debian_packages.hpp"
#include "ipc_session.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using quarvo::testing::eventually;
using quarvo::testing::free_port;
using quarvo::testing::IpcSession;
using quarvo::testing::read_text;
using quarvo::testing::run_environment;
using quarvo::testing::TempDir;
using quarvo::testing::write_text;

const fs::path kQuarvo = QUARVO_BINARY;
const fs::path kFixtures = QUARVO_FIXTURES;
// Where scripts/install-deps unpacks Debian's phpmyadmin package.
const fs::path kPhpMyAdminTree = "/var/cache/quarvo-tests/phpmyadmin/usr/share/phpmyadmin";


std::vector<int> pids_with_argument(const std::string& needle) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string arg;
    while (std::getline(in, arg, '\0')) {
      if (arg == needle) {
        out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

std::string replaced(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

// The arguments of a live process, from /proc.
std::vector<std::string> arguments_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
  return out;
}

class ToolsServers : public ::testing::Test {
 protected:
  ToolsServers() {
    fs::create_directories(root());
    fs::create_directories(dir_ / "bin");
    write_text(dir_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (dir_ / "opened").string() + "'\n");
    fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
    write_text(root() / "settings.json", Json{{"proxyPort", proxy_port_}}.dump());
  }

  fs::path root() const { return dir_ / "data" / "quarvo"; }
  fs::path tools_dir() const { return root() / "tools" / "phpmyadmin"; }

  // Debian's tree as the phpMyAdmin package: its big read-only folders linked, the rest copied,
  // and its configuration file looked for next to its index.php (Debian's own looks in /etc).
  fs::path install_phpmyadmin() {
    std::vector<quarvo::testing::PackageLink> links;
    for (const char* big : {"locale", "themes", "js", "doc"}) links.push_back({big, kPhpMyAdminTree / big});
    const fs::path folder = quarvo::testing::register_package(root(), "phpmyadmin-5.2", links, "5.2.1");
    for (const auto& entry : fs::directory_iterator(kPhpMyAdminTree)) {
      const auto name = entry.path().filename();
      std::error_code ec;
      if (fs::exists(folder / name, ec)) continue;
      fs::copy(entry.path(), folder / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    const fs::path vendor = folder / "libraries" / "vendor_config.php";
    std::string text = read_text(vendor);
    text = replaced(text, {{"'/etc/phpmyadmin/config.inc.php'", "ROOT_PATH . 'config.inc.php'"},
                           {"'/var/lib/phpmyadmin/tmp/'", "ROOT_PATH . 'tmp/'"}});
    write_text(vendor, text);
    // A page that lists the variables it finds at its start: the router runs before every page
    // in the same request, so whatever it left there a page of phpMyAdmin's would see.
    write_text(folder / "scope-probe.php", "<?php echo json_encode(array_keys(get_defined_vars()));\n");
    return folder;
  }

  std::unique_ptr<IpcSession> open() {
    // The one program the product looks for on PATH here is the opener, xdg-open: the test's,
    // in the folder first on PATH (the constructor fails without it), so a desktop's own is never
    // reached. Debian's folders after it give the servers' scripts their ordinary tools (MariaDB's
    // install script runs sh, uname, awk...).
    return std::make_unique<IpcSession>(
        kQuarvo, run_environment(dir_.path(), {{"PATH", (dir_ / "bin").string() + ":" + quarvo::testing::kDebianPath},
                                               {"QUARVO_FIRST_PORT", std::to_string(first_port_)}}));
  }

  // envs_create with one MariaDB service; answers the environment as created.
  static Json create(IpcSession& ipc, const std::string& name, const std::string& service) {
    const Json answer = ipc.call("envs_create", {{"input",
                                                  {{"name", name},
                                                   {"template", "blank"},
                                                   {"services", {{{"catalogId", "mariadb-11"}, {"name", service}}}}}}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump() << "\n" << ipc.stderr_text();
    return answer.value("ok", Json::object());
  }

  // tools_mail_status once it says that Mailpit runs, or the last answer after a minute: when
  // Mailpit doesn't run, its error and SMTP port tell how far the start got.
  static Json running_mailpit(IpcSession& ipc) {
    Json status;
    (void)eventually(
        [&] {
          status = ipc.call("tools_mail_status").value("ok", Json());
          return status.is_object() && status.value("running", false);
        },
        60s);
    return status;
  }

  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "opened");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir_;
  uint16_t proxy_port_ = free_port();
  // Where the program searches the ports it gives from (the databases', phpMyAdmin's server):
  // test ports of this test's own.
  uint16_t first_port_ = quarvo::testing::free_ports(8);
};

TEST_F(ToolsServers, PhpMyAdminLogsIntoAMariadbServiceThroughTheProxy) {
  ASSERT_TRUE(fs::exists(kPhpMyAdminTree / "index.php")) << "scripts/install-deps unpacks Debian's phpmyadmin";
  quarvo::testing::register_debian_package(root(), "php-8.2");
  quarvo::testing::register_debian_package(root(), "mariadb-11");
  const fs::path folder = install_phpmyadmin();
  auto ipc = open();
  const std::string url = "http://phpmyadmin.localhost:" + std::to_string(proxy_port_) + "/";
  EXPECT_EQ(ipc->call("tools_phpmyadmin_status")["ok"].dump(),
            Json::parse(R"({"installed":true,"running":false,"url":")" + url +
                        R"(","catalogId":"phpmyadmin-5.2","phpCatalogId":"php-8.2"})")
                .dump());

  // Two environments: each save rewrites the list. The first one's database gets a port of
  // this test's choosing (other tests allocate from data roots of their own).
  const Json shop = create(*ipc, "Shop", "MariaDB");
  const Json blog = create(*ipc, "Client's blog", "db");
  const fs::path envs_file = root() / "environments.json";
  auto envs = nlohmann::ordered_json::parse(read_text(envs_file));
  const uint16_t port2 = envs[1]["services"][0]["port"];
  const std::string secret = read_text(tools_dir() / "blowfish_secret");
  EXPECT_EQ(secret.size(), 64u);
  const std::map<std::string, std::string> common = {{"{secret}", secret}, {"{tmp}", (tools_dir() / "tmp").string()},
                                                     {"{port2}", std::to_string(port2)}};
  auto golden = common;
  golden["{port1}"] = std::to_string(envs[0]["services"][0]["port"].get<uint16_t>());
  EXPECT_EQ(read_text(folder / "config.inc.php"), replaced(read_text(kFixtures / "tools" / "config.inc.php"), golden));
  // The secret and the file that carries it are the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat((folder / "config.inc.php").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tools_dir() / "blowfish_secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tools_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const uint16_t port1 = free_port();
  envs[0]["services"][0]["port"] = port1;
  write_text(envs_file, envs.dump(2));
  golden["{port1}"] = std::to_string(port1);

  // Opening it on the stopped database starts the database first, then phpMyAdmin, and the
  // browser on that database's server; two opens at once share one PHP server.
  const Json args = {{"envId", shop["id"]}, {"serviceId", shop["services"][0]["id"]}};
  const int first = ipc->send("tools_open_phpmyadmin", args);
  const int second = ipc->send("tools_open_phpmyadmin", args);
  EXPECT_EQ(ipc->answer(first, 90s), Json({{"id", first}, {"ok", nullptr}})) << ipc->stderr_text();
  EXPECT_EQ(ipc->answer(second, 90s), Json({{"id", second}, {"ok", nullptr}}));
  EXPECT_TRUE(eventually([&] { return opened().size() == 2; }, 5s));
  EXPECT_EQ(opened(), (std::vector<std::string>{url + "index.php?server=1", url + "index.php?server=1"}));
  EXPECT_EQ(pids_with_argument((tools_dir() / "php.ini").string()).size(), 1u);
  EXPECT_EQ(read_text(folder / "config.inc.php"), replaced(read_text(kFixtures / "tools" / "config.inc.php"), golden));
  const Json status = ipc->call("tools_phpmyadmin_status")["ok"];
  EXPECT_TRUE(status.value("running", false));
  EXPECT_FALSE(status.contains("error"));

  // A database of the shop's own, then the login as root without a password, through the proxy.
  const auto made = quarvo::testing::run_process(
      "/usr/bin/mariadb", {"--no-defaults", "-h127.0.0.1", "-P" + std::to_string(port1), "-uroot", "-e",
                           "CREATE DATABASE shop_orders"},
      "");
  ASSERT_EQ(made.exit_code, 0) << made.err;
  httplib::Client proxy("127.0.0.1", proxy_port_);
  proxy.set_read_timeout(30, 0);
  const auto page = proxy.Get("/index.php?route=/server/databases&server=1", {{"Host", "phpmyadmin.localhost"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200) << page->body.substr(0, 2000);
  EXPECT_NE(page->body.find("shop_orders"), std::string::npos) << page->body.substr(0, 4000);
  EXPECT_NE(page->body.find("information_schema"), std::string::npos);
  EXPECT_EQ(page->body.find("Access denied"), std::string::npos);
  // phpMyAdmin's pages start with PHP's request variables alone, nothing of the router's.
  const auto probe = proxy.Get("/scope-probe.php", {{"Host", "phpmyadmin.localhost"}});
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->status, 200) << probe->body;
  const Json seen = Json::parse(probe->body, nullptr, false);
  ASSERT_TRUE(seen.is_array()) << probe->body;
  EXPECT_TRUE(seen.size() > 0 && std::all_of(seen.begin(), seen.end(), [](const Json& name) {
                return name.is_string() && name.get<std::string>().starts_with("_");
              })) << probe->body;

  // Straight to PHP's own port, as a page elsewhere that points a name of its own at 127.0.0.1
  // would ask: no page and no form token for any name but phpMyAdmin's and this machine's.
  const auto servers = pids_with_argument((tools_dir() / "php.ini").string());
  ASSERT_EQ(servers.size(), 1u);
  const auto php_args = arguments_of(servers[0]);
  const auto listen = std::find(php_args.begin(), php_args.end(), "-S");
  ASSERT_NE(listen, php_args.end());
  ASSERT_TRUE(listen + 1 != php_args.end() && (listen + 1)->starts_with("127.0.0.1:"));
  const uint16_t php_port = static_cast<uint16_t>(std::stoi(listen[1].substr(10)));
  const std::string p = ":" + std::to_string(php_port);
  const std::pair<std::string, bool> hosts[] = {
      {"evil.example" + p, false},
      {"evil.example", false},
      {"phpmyadmin.localhost.evil.example" + p, false},
      {"localhost.evil.example" + p, false},
      {"shop.localhost" + p, false},  // an environment's name is the proxy's to route, not phpMyAdmin's
      {"PHPMYADMIN.LocalHost" + p, true},
      {"localhost" + p, true},
      {"127.0.0.1" + p, true},
      {"[::1]" + p, true},
  };
  httplib::Client php("127.0.0.1", php_port);
  php.set_read_timeout(30, 0);
  for (const auto& [host, served] : hosts) {
    const auto answer = php.Get("/index.php?route=/server/databases&server=1", {{"Host", host}});
    ASSERT_TRUE(answer) << host;
    EXPECT_EQ(answer->status, served ? 200 : 421) << host;
    EXPECT_EQ(answer->body.find("shop_orders") != std::string::npos, served) << host;
    EXPECT_EQ(answer->body.find("token") != std::string::npos, served) << host;
    EXPECT_EQ(answer->get_header_value("Set-Cookie").empty(), !served) << host;
  }
  // Without a Host at all, too (curl leaves out a header given empty).
  const auto bare = quarvo::testing::run_process(
      "/usr/bin/curl", {"-sS", "-0", "-H", "Host:", "-o", "/dev/null", "-w", "%{http_code}",
                        "http://127.0.0.1:" + std::to_string(php_port) + "/index.php"},
      "");
  EXPECT_EQ(bare.out, "421") << bare.err;

  // Stopped: the PHP server goes; the database keeps running until its own stop.
  EXPECT_EQ(ipc->call("tools_stop_phpmyadmin")["ok"], Json(nullptr));
  EXPECT_TRUE(eventually([&] { return pids_with_argument((tools_dir() / "php.ini").string()).empty(); }, 5s));
  EXPECT_FALSE(ipc->call("tools_phpmyadmin_status")["ok"].value("running", true));
  EXPECT_EQ(ipc->call("services_stop", {{"envId", shop["id"]}, {"serviceId", shop["services"][0]["id"]}}, 30s)["ok"],
            Json(nullptr));
}

// Quarvo killed (SIGKILL, as a crash does) with both shared tools running: they outlive it. The
// next start ends both before it starts anything (they were in its crash record), and Mailpit
// then gets its SMTP port back, the one mail settings already hold.
TEST_F(ToolsServers, WhatAKilledQuarvoLeftOfTheToolsIsEndedByTheNextStart) {
  ASSERT_TRUE(fs::exists(kPhpMyAdminTree / "index.php")) << "scripts/install-deps unpacks Debian's phpmyadmin";
  quarvo::testing::register_debian_package(root(), "php-8.2");
  install_phpmyadmin();
  quarvo::testing::register_package(root(), "mailpit-1", {{"mailpit", fs::path(QUARVO_MAILPIT_STAND_IN)}}, "1.31.4");
  const uint16_t smtp = free_port();
  write_text(root() / "tools" / "mailpit" / "smtp_port", std::to_string(smtp));
  const std::string smtp_arg = "127.0.0.1:" + std::to_string(smtp);
  const std::string php_ini = (tools_dir() / "php.ini").string();

  int mailpit = 0;
  int php = 0;
  {
    auto ipc = open();
    EXPECT_EQ(ipc->call("tools_open_phpmyadmin", Json::object(), 60s)["ok"], Json(nullptr)) << ipc->stderr_text();
    // The start-up's Mailpit, on the SMTP port mail settings hold.
    const Json status = running_mailpit(*ipc);
    ASSERT_TRUE(status.is_object() && status.value("running", false))
        << "Mailpit doesn't run: " << status.dump() << "\n" << ipc->stderr_text();
    ASSERT_EQ(status.value("smtpPort", 0), smtp)
        << "Mailpit took another SMTP port: " << status.dump() << "\n" << ipc->stderr_text();
    ASSERT_EQ(pids_with_argument(smtp_arg).size(), 1u);
    ASSERT_EQ(pids_with_argument(php_ini).size(), 1u);
    mailpit = pids_with_argument(smtp_arg)[0];
    php = pids_with_argument(php_ini)[0];
    ASSERT_EQ(::kill(ipc->pid(), SIGKILL), 0);
    EXPECT_EQ(ipc->wait_exit(10s), -1);
  }
  EXPECT_FALSE(quarvo::testing::process_gone(mailpit));
  EXPECT_FALSE(quarvo::testing::process_gone(php));

  auto ipc = open();
  const std::string ended = "[quarvo] ended 2 processes that an earlier run of Quarvo left running";
  EXPECT_TRUE(eventually([&] { return ipc->stderr_text().find(ended) != std::string::npos; }, 60s)) << ipc->stderr_text();
  EXPECT_TRUE(quarvo::testing::process_gone(mailpit));
  EXPECT_TRUE(quarvo::testing::process_gone(php));
  // The start-up's Mailpit, on the port it had.
  const Json status = running_mailpit(*ipc);
  ASSERT_TRUE(status.is_object() && status.value("running", false))
      << "Mailpit doesn't run: " << status.dump() << "\n" << ipc->stderr_text();
  EXPECT_EQ(status.value("smtpPort", 0), smtp) << status.dump() << "\n" << ipc->stderr_text();
  EXPECT_FALSE(status.contains("error")) << status.dump();
  ASSERT_EQ(pids_with_argument(smtp_arg).size(), 1u);
  EXPECT_NE(pids_with_argument(smtp_arg)[0], mailpit);
  EXPECT_TRUE(pids_with_argument(php_ini).empty());
}

}  // namespace
}  // namespace quarvo
