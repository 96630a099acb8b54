// phpMyAdmin (installed from the catalogue: the vendor's release archive, made of Debian's tree
// and served by a local HTTPS server) on Debian's php8.2 built-in server, for a real MariaDB
// started through Quarvo's own launcher, all through `quarvo --ipc-stdio` and the local proxy's
// phpmyadmin.localhost. Debian's servers arrive as a user adds them: the system's entries of the
// catalogue, installed with packages_install.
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

#include "http_fixture.hpp"
#include "second_user.hpp"
#include "servers_test.hpp"
#include "subprocess.hpp"

namespace quarvo {
namespace {

using quarvo::testing::eventually;
using quarvo::testing::free_port;
using quarvo::testing::install_system_package;
using quarvo::testing::processes_with_argument;

const fs::path kFixtures = QUARVO_FIXTURES;
// phpMyAdmin's release archive in the vendor's layout, which the build makes of Debian's tree
// (tests/support/phpmyadmin_release.py).
const fs::path kPhpMyAdminRelease = QUARVO_PHPMYADMIN_RELEASE;
constexpr const char* kNoRelease =
    "the build makes phpMyAdmin's release archive of Debian's tree, which scripts/install-deps unpacks";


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

class ToolsServers : public testing::BinaryTest {
 protected:
  ToolsServers()
      : BinaryTest(kMakeDataRoot),
        certificate_(quarvo::testing::write_test_certificate(dir_.path())),
        https_(certificate_) {
    quarvo::testing::write_opener(dir_ / "bin", dir_ / "opened");
    write_text(root() / "settings.json", Json{{"proxyPort", proxy_port_}}.dump());
  }

  fs::path tools_dir() const { return root() / "tools" / "phpmyadmin"; }

  // phpMyAdmin as a user here gets it: the catalogue's phpmyadmin-5.2 (its build for this
  // platform) installed with packages_install, its download answered by the local server. Answers
  // the package folder (that of its index.php); empty, with a failure, when the install fails.
  fs::path install_phpmyadmin(IpcSession& ipc) {
    std::string url;
    for (const Json& e : ipc.call("packages_catalog").value("ok", Json::array())) {
      if (e.value("id", "") == "phpmyadmin-5.2") url = e.value("downloadUrl", "");
    }
    if (!url.starts_with(https_.base() + "/")) {
      ADD_FAILURE() << "phpmyadmin-5.2 isn't downloaded from the endpoint the run was given: " << url;
      return {};
    }
    https_.serve_file(url.substr(https_.base().size()), kPhpMyAdminRelease);
    // A 12 MB archive of some 2000 files, unpacked on a machine other tests keep busy.
    const Json installed = ipc.call("packages_install", {{"catalogId", "phpmyadmin-5.2"}}, 180s);
    if (!installed.contains("ok")) {
      ADD_FAILURE() << "packages_install of phpmyadmin-5.2: " << installed.dump() << "\n" << ipc.stderr_text();
      return {};
    }
    const fs::path folder = installed["ok"].value("dir", "");
    EXPECT_TRUE(fs::exists(folder / "index.php")) << installed.dump();
    // A page that lists the variables it finds at its start: the router runs before every page
    // in the same request, so whatever it left there a page of phpMyAdmin's would see.
    write_text(folder / "scope-probe.php", "<?php echo json_encode(array_keys(get_defined_vars()));\n");
    return folder;
  }

  // The Mailpit stand-in (Debian has no Mailpit) added as a folder of the user's own (Add
  // package, Existing folder), which starts it.
  static void add_mailpit(IpcSession& ipc) {
    const Json added = ipc.call("packages_add_local",
                                {{"input",
                                  {{"kind", "mailpit"},
                                   {"dir", fs::path(QUARVO_MAILPIT_STAND_IN).parent_path().string()},
                                   {"version", "1.31.4"}}}});
    ASSERT_TRUE(added.contains("ok")) << added.dump() << "\n" << ipc.stderr_text();
  }

  std::unique_ptr<IpcSession> open() {
    // The one program the product looks for on PATH here is the opener, xdg-open: the test's,
    // in the folder first on PATH (the constructor fails without it), so a desktop's own is never
    // reached. Debian's folders after it give the servers' scripts their ordinary tools (MariaDB's
    // install script runs sh, uname, awk...).
    return start({{"PATH", (dir_ / "bin").string() + ":" + quarvo::testing::kDebianPath},
                  {"QUARVO_FIRST_PORT", std::to_string(first_port_)},
                  {"QUARVO_ENDPOINT_PHPMYADMIN_FILES", https_.base()},
                  {"QUARVO_EXTRA_CA_FILE", certificate_.cert.string()}});
  }

  // envs_create with one MariaDB service of package `catalog_id`; answers the environment as
  // created.
  static Json create(IpcSession& ipc, const std::string& name, const std::string& catalog_id,
                     const std::string& service) {
    const Json answer = ipc.call("envs_create", {{"input",
                                                  {{"name", name},
                                                   {"template", "blank"},
                                                   {"services", {{{"catalogId", catalog_id}, {"name", service}}}}}}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump() << "\n" << ipc.stderr_text();
    return answer.value("ok", Json::object());
  }

  // tools_mail_status once it says that Mailpit runs, or the last answer (a refusal whole) after
  // two minutes, which only a start that never comes runs into: when Mailpit doesn't run, its error
  // and SMTP port tell how far the start got.
  static Json running_mailpit(IpcSession& ipc) {
    Json status;
    (void)eventually(
        [&] {
          status = quarvo::testing::ok_of(ipc.call("tools_mail_status"));
          return status.is_object() && status.value("running", false);
        },
        120s);
    return status;
  }

  std::vector<std::string> opened() const { return quarvo::testing::read_lines(dir_ / "opened"); }

  quarvo::testing::TestCertificate certificate_;
  quarvo::testing::FixtureServer https_;
  uint16_t proxy_port_ = free_port();
  // Where the program searches the ports it gives from (the databases', phpMyAdmin's server):
  // test ports of this test's own.
  uint16_t first_port_ = quarvo::testing::free_ports(8);
};

TEST_F(ToolsServers, PhpMyAdminLogsIntoAMariadbServiceThroughTheProxy) {
  ASSERT_TRUE(fs::exists(kPhpMyAdminRelease)) << kNoRelease;
  auto ipc = open();
  const std::string php_id = install_system_package(*ipc, "php");
  const std::string mariadb = install_system_package(*ipc, "mysql");
  const fs::path folder = install_phpmyadmin(*ipc);
  ASSERT_FALSE(php_id.empty() || mariadb.empty() || folder.empty());
  const std::string url = "http://phpmyadmin.localhost:" + std::to_string(proxy_port_) + "/";
  EXPECT_EQ(ipc->call("tools_phpmyadmin_status")["ok"].dump(),
            Json::parse(R"({"installed":true,"running":false,"url":")" + url +
                        R"(","catalogId":"phpmyadmin-5.2","phpCatalogId":")" + php_id + R"("})")
                .dump());

  // Two environments: each save rewrites the list. The first one's database gets a port of
  // this test's choosing (other tests allocate from data roots of their own).
  const Json shop = create(*ipc, "Shop", mariadb, "MariaDB");
  const Json blog = create(*ipc, "Client's blog", mariadb, "db");
  const fs::path envs_file = root() / "environments.json";
  auto envs = nlohmann::ordered_json::parse(read_text(envs_file));
  const uint16_t port2 = envs[1]["services"][0]["port"];
  const std::string secret = read_text(tools_dir() / "blowfish_secret");
  EXPECT_EQ(secret.size(), 64u);
  // Each server's root password is read at every request from its own file, never written in.
  const auto password_file = [&](size_t i) {
    return (root() / "data" / envs[i]["id"].get<std::string>() /
            (envs[i]["services"][0]["id"].get<std::string>() + ".password"))
        .string();
  };
  // Each server is labelled with its package's name and the version the system's program reports.
  std::string database;
  const Json catalog = ipc->call("packages_catalog")["ok"];
  for (const Json& e : catalog) {
    if (e["id"] == mariadb) database = e["name"].get<std::string>() + " " + e["version"].get<std::string>();
  }
  EXPECT_TRUE(database.starts_with("MariaDB ")) << database;
  const std::map<std::string, std::string> common = {{"{secret}", secret}, {"{tmp}", (tools_dir() / "tmp").string()},
                                                     {"{database}", database},
                                                     {"{port2}", std::to_string(port2)},
                                                     {"{password1}", password_file(0)},
                                                     {"{password2}", password_file(1)}};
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
  EXPECT_EQ(processes_with_argument((tools_dir() / "php.ini").string()).size(), 1u);
  EXPECT_EQ(read_text(folder / "config.inc.php"), replaced(read_text(kFixtures / "tools" / "config.inc.php"), golden));
  const Json status = ipc->call("tools_phpmyadmin_status")["ok"];
  EXPECT_TRUE(status.value("running", false));
  EXPECT_FALSE(status.contains("error"));

  // A database of the shop's own, then the login as root, with the password phpMyAdmin reads from
  // the service's file, through the proxy.
  const std::string root_password = read_text(password_file(0));
  ASSERT_EQ(root_password.size(), 32u);
  EXPECT_EQ(read_text(folder / "config.inc.php").find(root_password), std::string::npos);
  const auto made = quarvo::testing::run_process(
      "/usr/bin/mariadb", {"--no-defaults", "-h127.0.0.1", "-P" + std::to_string(port1), "-uroot", "-e",
                           "CREATE DATABASE shop_orders"},
      "", {{"MYSQL_PWD", root_password}});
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

  // Straight to PHP's own port, as another local user or a page elsewhere that points a name of
  // its own at 127.0.0.1 would ask: without the secret of this start, which only the proxy adds,
  // no page and no form token for any name, this machine's own included; with it, none for a name
  // but phpMyAdmin's and this machine's.
  const auto servers = processes_with_argument((tools_dir() / "php.ini").string());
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
  // The secret of this start is in the router, for the user alone.
  const std::string router = read_text(tools_dir() / "router.php");
  const size_t at = router.find("'Bearer ");
  ASSERT_NE(at, std::string::npos);
  const std::string secret_header = router.substr(at + 1, router.find('\'', at + 1) - at - 1);
  ASSERT_EQ(secret_header.size(), 7u + 64u) << secret_header;
  httplib::Client php("127.0.0.1", php_port);
  php.set_read_timeout(30, 0);
  for (const auto& [host, named] : hosts) {
    for (const std::string& given : {std::string(), std::string("Bearer ") + std::string(64, '0'), secret_header}) {
      httplib::Headers headers = {{"Host", host}};
      if (!given.empty()) headers.emplace("Authorization", given);
      const bool served = named && given == secret_header;
      const auto answer = php.Get("/index.php?route=/server/databases&server=1", headers);
      ASSERT_TRUE(answer) << host << " " << given;
      EXPECT_EQ(answer->status, served ? 200 : given == secret_header ? 421 : 403) << host << " " << given;
      EXPECT_EQ(answer->body.find("shop_orders") != std::string::npos, served) << host;
      EXPECT_EQ(answer->body.find("token") != std::string::npos, served) << host;
      EXPECT_EQ(answer->get_header_value("Set-Cookie").empty(), !served) << host;
    }
  }
  // Without a Host at all, too (curl leaves out a header given empty).
  const auto bare = quarvo::testing::run_process(
      "/usr/bin/curl", {"-sS", "-0", "-H", "Host:", "-H", "Authorization: " + secret_header, "-o", "/dev/null", "-w",
                        "%{http_code}", "http://127.0.0.1:" + std::to_string(php_port) + "/index.php"},
      "");
  EXPECT_EQ(bare.out, "421") << bare.err;

  // Stopped: the PHP server goes; the database keeps running until its own stop.
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("tools_stop_phpmyadmin")), Json(nullptr));
  EXPECT_TRUE(eventually([&] { return processes_with_argument((tools_dir() / "php.ini").string()).empty(); }, 5s));
  EXPECT_FALSE(ipc->call("tools_phpmyadmin_status")["ok"].value("running", true));
  EXPECT_EQ(ipc->call("services_stop", {{"envId", shop["id"]}, {"serviceId", shop["services"][0]["id"]}}, 30s)["ok"],
            Json(nullptr));
}

// Another user of the machine (nobody, run by the tests' root helper) against the databases and
// the shared tools of a Quarvo that the test's user runs: MariaDB and PostgreSQL refuse a login
// without the superuser's password, the proxy gives mail.localhost and phpmyadmin.localhost
// only to the user's own programs, and phpMyAdmin's own port gives no page to a request without
// the secret that only the proxy adds. The same requests from the user's own programs log in,
// list the databases and show the mail.
TEST_F(ToolsServers, AnotherLocalUserGetsNoDatabaseAndNoSharedToolThatTheUsersOwnProgramsGet) {
  if (!quarvo::testing::second_user_available()) GTEST_SKIP() << quarvo::testing::kNoSecondUser;
  ASSERT_TRUE(fs::exists(kPhpMyAdminRelease)) << kNoRelease;
  const uint16_t smtp = free_port();
  write_text(root() / "tools" / "mailpit" / "smtp_port", std::to_string(smtp));
  auto ipc = open();
  // No PHP: phpMyAdmin's first start adds the system's own.
  const std::string mariadb = install_system_package(*ipc, "mysql");
  const std::string postgres = install_system_package(*ipc, "postgres");
  ASSERT_FALSE(mariadb.empty() || postgres.empty() || install_phpmyadmin(*ipc).empty());
  ASSERT_NO_FATAL_FAILURE(add_mailpit(*ipc));
  const Json made = ipc->call("envs_create", {{"input",
                                               {{"name", "Shop"},
                                                {"template", "blank"},
                                                {"services", {{{"catalogId", mariadb}, {"name", "MariaDB"}},
                                                              {{"catalogId", postgres}, {"name", "PostgreSQL"}}}}}}});
  ASSERT_TRUE(made.contains("ok")) << made.dump() << ipc->stderr_text();
  const Json env = made["ok"];
  for (const auto& service : env["services"]) {
    const Json started = ipc->call("services_start", {{"envId", env["id"]}, {"serviceId", service["id"]}}, 90s);
    ASSERT_EQ(started.value("ok", Json("missing")), Json(nullptr)) << started.dump() << ipc->stderr_text();
    ASSERT_TRUE(ipc->wait_status(service["id"], "running", 90s)) << ipc->stderr_text();
  }
  const std::string maria_port = std::to_string(env["services"][0]["port"].get<uint16_t>());
  const std::string pg_port = std::to_string(env["services"][1]["port"].get<uint16_t>());
  const std::string maria_password = quarvo::testing::stored_database_password(
      root(), env["id"].get<std::string>(), env["services"][0]["id"].get<std::string>());
  const std::string pg_password = quarvo::testing::stored_database_password(
      root(), env["id"].get<std::string>(), env["services"][1]["id"].get<std::string>());
  ASSERT_EQ(maria_password.size(), 32u);
  ASSERT_EQ(pg_password.size(), 32u);

  const std::vector<std::string> mariadb_args = {"--no-defaults", "-h127.0.0.1", "-P" + maria_port, "-uroot",
                                                 "--protocol=TCP", "-N", "-e", "SHOW DATABASES"};
  const std::vector<std::string> psql_args = {"-X", "-h", "127.0.0.1", "-p", pg_port, "-U", "postgres",
                                              "-w", "-tA", "-c", "SELECT datname FROM pg_database ORDER BY 1"};
  const auto theirs = [](const std::string& program, const std::vector<std::string>& args) {
    auto ran = quarvo::testing::run_as_second_user(program, args);
    EXPECT_TRUE(ran) << "the second user's helper didn't answer";
    return ran.value_or(quarvo::testing::ProcessResult{});
  };
  // PostgreSQL takes connections a moment before it takes logins.
  ASSERT_TRUE(eventually([&] {
    return quarvo::testing::run_process("/usr/bin/psql", psql_args, "",
                                        {{"PGPASSWORD", pg_password}, {"PGSERVICEFILE", std::nullopt}})
               .exit_code == 0;
  }, 30s));
  // The databases: refused without the password, which the other user doesn't have.
  const auto their_mariadb = theirs("/usr/bin/mariadb", mariadb_args);
  EXPECT_NE(their_mariadb.exit_code, 0) << their_mariadb.out;
  EXPECT_NE(their_mariadb.err.find("Access denied for user 'root'"), std::string::npos) << their_mariadb.err;
  const auto their_psql = theirs("/usr/bin/psql", psql_args);
  EXPECT_NE(their_psql.exit_code, 0) << their_psql.out;
  EXPECT_NE(their_psql.err.find("no password supplied"), std::string::npos) << their_psql.err;
  const auto my_mariadb = quarvo::testing::run_process("/usr/bin/mariadb", mariadb_args, "",
                                                       {{"MYSQL_PWD", maria_password}});
  EXPECT_EQ(my_mariadb.exit_code, 0) << my_mariadb.err;
  EXPECT_NE(my_mariadb.out.find("information_schema\nmysql\n"), std::string::npos) << my_mariadb.out;
  const auto my_psql = quarvo::testing::run_process("/usr/bin/psql", psql_args, "",
                                                    {{"PGPASSWORD", pg_password}, {"PGSERVICEFILE", std::nullopt}});
  EXPECT_EQ(my_psql.exit_code, 0) << my_psql.err;
  EXPECT_NE(my_psql.out.find("postgres\n"), std::string::npos) << my_psql.out;

  // The shared tools through the proxy: a page of the user's own, a 403 for the other user's
  // program (a page of a foreign site, which the other user's browser would be, too).
  EXPECT_TRUE(eventually([&] { return ipc->call("tools_mail_status")["ok"].value("running", false); }, 20s))
      << ipc->stderr_text();
  // One message, as a project's mailer sends it.
  const auto sent = quarvo::testing::run_process(
      "/usr/bin/curl", {"-sS", "--max-time", "20", "smtp://127.0.0.1:" + std::to_string(smtp), "--mail-from",
                        "app@shop.localhost", "--mail-rcpt", "someone@example.com", "-T", "-"},
      "Subject: Hello\r\n\r\nA test mail.\r\n");
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port_);
  const auto curl_args = [&](const std::string& host, const std::string& path) {
    return std::vector<std::string>{"-sS", "--max-time", "60", "-H", "Host: " + host, "-H", "Origin: http://evil.example",
                                    "-w", "\n%{http_code}", proxy + path};
  };
  struct Tool {
    std::string host;
    std::string path;
    std::string name;
    std::string shown;  // what the user's own program sees
  };
  const Tool tools[] = {
      {"mail.localhost", "/api/v1/messages?limit=1", "Mailpit", "\"total\":1"},
      {"phpmyadmin.localhost", "/index.php?route=/server/databases&server=1", "phpMyAdmin", "information_schema"},
  };
  for (const Tool& tool : tools) {
    const auto mine = quarvo::testing::run_process("/usr/bin/curl", curl_args(tool.host, tool.path), "");
    EXPECT_EQ(mine.exit_code, 0) << mine.err;
    EXPECT_TRUE(mine.out.ends_with("\n200")) << tool.host << ": " << mine.out.substr(0, 2000);
    EXPECT_NE(mine.out.find(tool.shown), std::string::npos) << tool.host << ": " << mine.out.substr(0, 4000);
    const auto their = theirs("/usr/bin/curl", curl_args(tool.host, tool.path));
    EXPECT_EQ(their.exit_code, 0) << their.err;
    EXPECT_TRUE(their.out.ends_with("\n403")) << tool.host << ": " << their.out.substr(0, 2000);
    EXPECT_NE(their.out.find("<h1>" + tool.name + " answers only Quarvo's user</h1>"), std::string::npos) << their.out;
    EXPECT_EQ(their.out.find(tool.shown), std::string::npos) << their.out;
  }

  // The start that the user's request brought had the system's PHP installed for phpMyAdmin.
  const Json pma = ipc->call("tools_phpmyadmin_status")["ok"];
  EXPECT_EQ(pma.value("phpCatalogId", ""), quarvo::testing::system_package_id(*ipc, "php")) << pma.dump();

  // phpMyAdmin's own port, straight: no page for the other user, nor for the user's own program
  // without the secret that only the proxy adds.
  const auto servers = processes_with_argument((tools_dir() / "php.ini").string());
  ASSERT_EQ(servers.size(), 1u);
  const auto php_args = arguments_of(servers[0]);
  const auto listen = std::find(php_args.begin(), php_args.end(), "-S");
  ASSERT_TRUE(listen != php_args.end() && listen + 1 != php_args.end());
  const std::string php = "http://" + listen[1] + "/index.php?route=/server/databases&server=1";
  const std::vector<std::string> direct = {"-sS", "--max-time", "60", "-H", "Host: localhost", "-w", "\n%{http_code}", php};
  for (const auto& answer : {theirs("/usr/bin/curl", direct), quarvo::testing::run_process("/usr/bin/curl", direct, "")}) {
    EXPECT_EQ(answer.exit_code, 0) << answer.err;
    EXPECT_TRUE(answer.out.ends_with("\n403")) << answer.out.substr(0, 2000);
    EXPECT_EQ(answer.out.find("information_schema"), std::string::npos) << answer.out.substr(0, 2000);
    EXPECT_EQ(answer.out.find("token"), std::string::npos) << answer.out.substr(0, 2000);
  }
  for (const auto& service : env["services"]) {
    EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_stop", {{"envId", env["id"]}, {"serviceId", service["id"]}}, 30s)), Json(nullptr));
  }
}

// Quarvo killed (SIGKILL, as a crash does) with both shared tools running: they outlive it. The
// next start ends both before it starts anything (they were in its crash record), and Mailpit
// then gets its SMTP port back, the one mail settings already hold.
TEST_F(ToolsServers, WhatAKilledQuarvoLeftOfTheToolsIsEndedByTheNextStart) {
  ASSERT_TRUE(fs::exists(kPhpMyAdminRelease)) << kNoRelease;
  const uint16_t smtp = free_port();
  write_text(root() / "tools" / "mailpit" / "smtp_port", std::to_string(smtp));
  const std::string smtp_arg = "127.0.0.1:" + std::to_string(smtp);
  const std::string php_ini = (tools_dir() / "php.ini").string();

  int mailpit = 0;
  int php = 0;
  {
    auto ipc = open();
    ASSERT_FALSE(install_system_package(*ipc, "php").empty() || install_phpmyadmin(*ipc).empty());
    ASSERT_NO_FATAL_FAILURE(add_mailpit(*ipc));
    EXPECT_EQ(quarvo::testing::ok_of(ipc->call("tools_open_phpmyadmin", Json::object(), 60s)), Json(nullptr)) << ipc->stderr_text();
    // The Mailpit that its adding started, on the SMTP port mail settings hold.
    const Json status = running_mailpit(*ipc);
    ASSERT_TRUE(status.is_object() && status.value("running", false))
        << "Mailpit doesn't run: " << status.dump() << "\n" << ipc->stderr_text();
    ASSERT_EQ(status.value("smtpPort", 0), smtp)
        << "Mailpit took another SMTP port: " << status.dump() << "\n" << ipc->stderr_text();
    ASSERT_EQ(processes_with_argument(smtp_arg).size(), 1u);
    ASSERT_EQ(processes_with_argument(php_ini).size(), 1u)
        << ipc->call("tools_phpmyadmin_status").dump() << "\n"
        << (fs::exists(tools_dir() / "logs" / "server.log") ? read_text(tools_dir() / "logs" / "server.log") : "no log")
        << "\n" << ipc->stderr_text();
    mailpit = processes_with_argument(smtp_arg)[0];
    php = processes_with_argument(php_ini)[0];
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
  ASSERT_EQ(processes_with_argument(smtp_arg).size(), 1u);
  EXPECT_NE(processes_with_argument(smtp_arg)[0], mailpit);
  EXPECT_TRUE(processes_with_argument(php_ini).empty());
}

}  // namespace
}  // namespace quarvo
