// The shared mail catcher through the real binary (`quarvo --ipc-stdio`), with the Mailpit
// stand-in installed as the Mailpit package: starting on demand and at start-up, the opener, the
// message counts, the kept SMTP port, restarts after unexpected exits and their limit, stops
// (also during a start), and the mail settings a PHP service gets; phpMyAdmin's sentences for
// what it lacks, and the system's own PHP it is given on this platform.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "binary_test.hpp"
#include "ipc_session.hpp"
#include "package_folders.hpp"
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
using quarvo::testing::processes_with_argument;
using quarvo::testing::read_text;
using quarvo::testing::run_environment;
using quarvo::testing::write_text;

const fs::path kQuarvo = QUARVO_BINARY;
const fs::path kMailpit = QUARVO_MAILPIT_STAND_IN;


// One message over SMTP with a login, as a project's mailer sends it; the server's last reply.
std::string send_mail(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "no connection";
  }
  std::string last;
  const auto reply = [&] {
    char buffer[1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    last = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
    return last;
  };
  const auto say = [&](const std::string& line) {
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    return reply();
  };
  reply();
  say("EHLO project.localhost\r\n");
  say("AUTH PLAIN AHVzZXIAc2VjcmV0\r\n");
  say("MAIL FROM:<app@shop.localhost>\r\n");
  say("RCPT TO:<someone@example.com>\r\n");
  say("DATA\r\n");
  const std::string done = say("Subject: Hello\r\n\r\nA test mail.\r\n.\r\n");
  say("QUIT\r\n");
  ::close(fd);
  return done;
}

class ToolsIpc : public quarvo::testing::BinaryTest {
 protected:
  ToolsIpc() : BinaryTest(kMakeDataRoot) {
    // The desktop's opener: records what it was given.
    quarvo::testing::write_opener(dir_ / "bin", opened_file());
    write_text(root() / "settings.json", Json{{"proxyPort", proxy_port_}}.dump());
  }
  ~ToolsIpc() override {
    for (const int pid : processes_with_argument("--smtp-auth-accept-any")) {
      // Only stand-ins of this test's data root.
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find(root().string()) != std::string::npos) ::kill(pid, SIGKILL);
    }
  }

  fs::path mail_dir() const { return root() / "tools" / "mailpit"; }
  fs::path opened_file() const { return dir_ / "opened"; }
  fs::path record_file() const { return dir_ / "mailpit-starts"; }
  fs::path mode_file() const { return dir_ / "mailpit-mode"; }

  void install_mailpit() { quarvo::testing::register_package(root(), "mailpit-1", {{"mailpit", kMailpit}}, "1.31.4"); }
  // The port in smtp_port before the program starts: one that is free now.
  uint16_t keep_smtp_port() {
    const uint16_t port = free_port();
    write_text(mail_dir() / "smtp_port", std::to_string(port));
    return port;
  }

  // `extra` is added to the run's environment.
  std::unique_ptr<IpcSession> open(const IpcSession::Env& extra = {}) {
    // The one program the product looks for on PATH here is the opener, xdg-open: the test's,
    // in the folder first on PATH (the constructor fails without it), so a desktop's own is never
    // reached. Debian's folders after it give PHP's children their ordinary tools.
    IpcSession::Env env = {{"PATH", (dir_ / "bin").string() + ":" + quarvo::testing::kDebianPath},
                           {"QUARVO_MAILPIT_RECORD", record_file().string()},
                           {"QUARVO_MAILPIT_MODE_FILE", mode_file().string()},
                           {"QUARVO_FIRST_PORT", std::to_string(first_port_)}};
    for (const auto& [name, value] : extra) env.insert_or_assign(name, value);
    return start(env);
  }

  std::vector<std::string> starts() const { return quarvo::testing::read_lines(record_file()); }
  std::vector<std::string> opened() const { return quarvo::testing::read_lines(opened_file()); }

  static Json status(IpcSession& ipc) { return ipc.call("tools_mail_status").value("ok", Json()); }

  uint16_t proxy_port_ = free_port();
  // Where the program searches the tools' web ports from: test ports of this test's own.
  uint16_t first_port_ = quarvo::testing::free_ports(8);
};

TEST_F(ToolsIpc, MailpitOpensCountsRestartsWithItsPortAndStops) {
  install_mailpit();
  const uint16_t smtp = keep_smtp_port();
  auto ipc = open();
  // Start-up starts it; the open finds it running and hands the proxy's address to the opener.
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("tools_open_mail")), Json(nullptr));
  const std::string url = "http://mail.localhost:" + std::to_string(proxy_port_) + "/";
  EXPECT_TRUE(eventually([&] { return opened() == std::vector<std::string>{url}; }, 30s)) << read_text(opened_file());
  ASSERT_EQ(starts().size(), 1u);
  const std::string args = starts()[0];
  const std::string prefix = "--smtp 127.0.0.1:" + std::to_string(smtp) + " --listen 127.0.0.1:";
  ASSERT_TRUE(args.starts_with(prefix)) << args;
  const int web = std::stoi(args.substr(prefix.size()));
  EXPECT_EQ(web, first_port_);
  const fs::path ui_auth = mail_dir() / "ui-auth";
  EXPECT_TRUE(args.ends_with(" --database " + (mail_dir() / "mailpit.db").string() +
                             " --smtp-auth-accept-any --smtp-auth-allow-insecure --disable-version-check"
                             " --ui-auth-file " + ui_auth.string()))
      << args;
  // Its web interface's one account, for the user alone.
  const std::string account = read_text(ui_auth);
  EXPECT_TRUE(account.starts_with("quarvo:")) << account;
  EXPECT_EQ(account.size(), 7u + 64u) << account;
  struct stat st {};
  ASSERT_EQ(::stat(ui_auth.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Json s = status(*ipc);
  EXPECT_EQ(s.dump(), Json::parse(R"({"installed":true,"running":true,"url":")" + url +
                                  R"(","smtpHost":"127.0.0.1","smtpPort":)" + std::to_string(smtp) +
                                  R"(,"catalogId":"mailpit-1","total":0,"unread":0})")
                          .dump());
  EXPECT_EQ(send_mail(smtp).substr(0, 3), "250");
  s = status(*ipc);
  EXPECT_EQ(s.value("total", -1), 1);
  EXPECT_EQ(s.value("unread", -1), 1);

  // Its web interface through the proxy, by name, which logs in for the browser. Straight to its
  // port, as a page elsewhere that points its own name at 127.0.0.1 would ask, it asks for the
  // login and shows nothing; a login the client makes up doesn't pass the proxy either.
  httplib::Client proxy("127.0.0.1", proxy_port_);
  const httplib::Headers logins[] = {{{"Host", "mail.localhost"}},
                                     {{"Host", "mail.localhost"}, {"Authorization", "Basic eDp5"}}};
  for (const httplib::Headers& headers : logins) {
    const auto page = proxy.Get("/", headers);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("Mailpit stand-in"), std::string::npos) << page->body;
  }
  httplib::Client direct("127.0.0.1", static_cast<uint16_t>(web));
  const std::string hosts[] = {"evil.example:" + std::to_string(web), "mail.localhost", "127.0.0.1"};
  for (const std::string& host : hosts) {
    const auto refused = direct.Get("/api/v1/messages?limit=1", {{"Host", host}});
    ASSERT_TRUE(refused) << host;
    EXPECT_EQ(refused->status, 401) << host;
    EXPECT_EQ(refused->body.find("total"), std::string::npos) << host;
  }

  // An exit nobody asked for: restarted on the same SMTP port, and the message goes once it runs.
  const auto running = processes_with_argument("127.0.0.1:" + std::to_string(smtp));
  ASSERT_EQ(running.size(), 1u);
  ASSERT_EQ(::kill(running[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return starts().size() == 2; }, 10s));
  EXPECT_TRUE(starts()[1].starts_with("--smtp 127.0.0.1:" + std::to_string(smtp) + " ")) << starts()[1];
  EXPECT_TRUE(eventually([&] { return status(*ipc).value("running", false); }, 10s));
  EXPECT_FALSE(status(*ipc).contains("error"));
  EXPECT_TRUE(eventually([&] {
    return ipc->stderr_text().find("[quarvo] Mailpit stopped (killed by signal 9).") != std::string::npos;
  })) << ipc->stderr_text();
  EXPECT_EQ(read_text(mail_dir() / "smtp_port"), std::to_string(smtp));
  // The account is kept: the proxy's login still passes.
  EXPECT_EQ(read_text(ui_auth), account);
  EXPECT_EQ(status(*ipc).value("total", -1), 0);

  // A stop: no process, no restart, no message; a second stop is no error either.
  const auto restarted = processes_with_argument("127.0.0.1:" + std::to_string(smtp));
  ASSERT_EQ(restarted.size(), 1u);
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("tools_stop_mail")), Json(nullptr));
  EXPECT_TRUE(eventually([&] { return quarvo::testing::process_gone(restarted[0]); }, 5s));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("tools_stop_mail")), Json(nullptr));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(starts().size(), 2u);
  s = status(*ipc);
  EXPECT_FALSE(s.value("running", true));
  EXPECT_FALSE(s.contains("error")) << s.dump();
  EXPECT_FALSE(s.contains("total"));
  EXPECT_EQ(s.value("smtpPort", 0), smtp);
}

TEST_F(ToolsIpc, TheFourthExitWithinAMinuteIsNotRestarted) {
  install_mailpit();
  keep_smtp_port();
  write_text(mode_file(), "exit-after:300");
  auto ipc = open();
  // The start at start-up, then three restarts; the fourth exit ends it.
  const std::string refusal = "Not restarting: it stopped 3 times within a minute.";
  ASSERT_TRUE(eventually([&] { return ipc->stderr_text().find(refusal) != std::string::npos; }, 60s))
      << ipc->stderr_text();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(starts().size(), 4u);
  const Json s = status(*ipc);
  EXPECT_FALSE(s.value("running", true));
  const std::string error = s.value("error", "");
  EXPECT_TRUE(error.starts_with("Mailpit stopped (exit 1). ")) << error;
  EXPECT_TRUE(error.ends_with("stand-in exiting as told " + refusal)) << error;
  // Something else may start it again.
  write_text(mode_file(), "");
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("tools_open_mail")), Json(nullptr));
  EXPECT_TRUE(status(*ipc).value("running", false));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("tools_stop_mail")), Json(nullptr));
}

TEST_F(ToolsIpc, StartsThatCannotSucceedSayWhy) {
  auto ipc = open();
  // Nothing installed.
  EXPECT_EQ(status(*ipc).dump(),
            Json::parse(R"({"installed":false,"running":false,"url":"http://mail.localhost:)" +
                        std::to_string(proxy_port_) + R"(/","smtpHost":"127.0.0.1","smtpPort":1025,)"
                        R"("error":"Install Mailpit from Packages."})")
                .dump());
  EXPECT_EQ(ipc->call("tools_open_mail")["err"], "Install Mailpit from Packages.");

  // Installed, but it exits at once: its log's last lines say why, and the status keeps them.
  install_mailpit();
  keep_smtp_port();
  write_text(mode_file(), "exit:3");
  const std::string error = ipc->call("tools_open_mail").value("err", "");
  EXPECT_TRUE(error.starts_with("Mailpit exited during startup. ")) << error;
  EXPECT_NE(error.find("stand-in output before exiting"), std::string::npos) << error;
  EXPECT_NE(error.find("stand-in error before exiting"), std::string::npos) << error;
  EXPECT_EQ(status(*ipc).value("error", ""), error);
  EXPECT_TRUE(opened().empty());
  // A failed start leaves no message behind of its own exit.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ipc->stderr_text().find("Mailpit stopped"), std::string::npos) << ipc->stderr_text();
}

TEST_F(ToolsIpc, ConcurrentOpensShareOneProcessAndAStopDuringAStartLeavesNone) {
  install_mailpit();
  const uint16_t smtp = keep_smtp_port();
  // The start at start-up never gets its ports; a stop meanwhile ends it, and the start fails.
  write_text(mode_file(), "no-listen");
  auto ipc = open();
  ASSERT_TRUE(eventually([&] { return starts().size() == 1; }, 30s));
  ASSERT_TRUE(
      eventually([&] { return processes_with_argument("127.0.0.1:" + std::to_string(smtp)).size() == 1; }, 30s));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("tools_stop_mail")), Json(nullptr));
  EXPECT_TRUE(eventually([&] { return processes_with_argument("127.0.0.1:" + std::to_string(smtp)).empty(); }, 5s));
  const std::string failed = "[quarvo] couldn't start Mailpit: Mailpit was stopped while it was starting.";
  EXPECT_TRUE(eventually([&] { return ipc->stderr_text().find(failed) != std::string::npos; }, 5s))
      << ipc->stderr_text();
  const Json s = status(*ipc);
  EXPECT_FALSE(s.value("running", true));
  EXPECT_EQ(s.value("error", ""), "Mailpit was stopped while it was starting.");

  // Now it listens: three opens at once, one process.
  write_text(mode_file(), "");
  const size_t before = starts().size();
  const int a = ipc->send("tools_open_mail");
  const int b = ipc->send("tools_open_mail");
  const int c = ipc->send("tools_open_mail");
  for (const int id : {a, b, c}) EXPECT_EQ(quarvo::testing::ok_of(ipc->answer(id)), Json(nullptr)) << id;
  EXPECT_EQ(starts().size(), before + 1);
  EXPECT_EQ(processes_with_argument("127.0.0.1:" + std::to_string(smtp)).size(), 1u);
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("tools_stop_mail")), Json(nullptr));
}

// Runs that end at once (the input closed right after one request, as a script piping one line
// into `quarvo --ipc-stdio` does) while the start-up starts Mailpit: the quit ends that start and
// its process, whether it listens already or is still waiting for its ports. No run leaves one.
TEST_F(ToolsIpc, ShortRunsLeaveNoMailpit) {
  install_mailpit();
  const uint16_t smtp = keep_smtp_port();
  const std::string arg = "127.0.0.1:" + std::to_string(smtp);
  const auto none_left = [&](const std::string& what) {
    EXPECT_TRUE(eventually([&] { return processes_with_argument(arg).empty(); }, 3s))
        << what << ": " << processes_with_argument(arg).size() << " left";
  };
  for (const char* mode : {"", "no-listen"}) {
    write_text(mode_file(), mode);
    // As a script's pipe does it: the input ends at once, wherever the start-up is then.
    for (int run = 0; run < 3; ++run) {
      const auto r = quarvo::testing::run_process(
          kQuarvo, {"--ipc-stdio"}, R"({"id":1,"cmd":"envs_list","args":{}})" "\n",
          run_environment(dir_.path(), {{"QUARVO_MAILPIT_RECORD", record_file().string()},
                                        {"QUARVO_MAILPIT_MODE_FILE", mode_file().string()},
                                        {"QUARVO_FIRST_PORT", std::to_string(first_port_)}}));
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, "{\"id\":1,\"ok\":[]}\n");
      none_left(std::string("mode \"") + mode + "\", input closed at once, run " + std::to_string(run));
    }
    // The input ends the moment Mailpit has been started (and, without its ports, is still
    // waited for): the quit must end it.
    for (int run = 0; run < 2; ++run) {
      const size_t before = starts().size();
      auto ipc = open();
      ASSERT_TRUE(eventually([&] { return starts().size() > before; }, 30s)) << "Mailpit was never started";
      ipc->close_input();
      const std::optional<int> code = ipc->wait_exit(30s);
      EXPECT_EQ(code, std::optional<int>(0)) << ipc->stderr_text();
      none_left(std::string("mode \"") + mode + "\", input closed at Mailpit's start, run " + std::to_string(run));
    }
  }
}

TEST_F(ToolsIpc, PhpServicesGetTheMailSettingsAndRestartWhenMailpitArrives) {
  const uint16_t smtp = keep_smtp_port();
  auto ipc = open();
  const std::string php = quarvo::testing::install_system_package(*ipc, "php");
  ASSERT_FALSE(php.empty());
  const Json created = ipc->call("envs_create", {{"input",
                                                  {{"name", "Shop"},
                                                   {"template", "php"},
                                                   {"services", {{{"catalogId", php}, {"name", "web"}}}}}}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const Json env = created["ok"];
  const std::string env_id = env["id"];
  const std::string service_id = env["services"][0]["id"];
  // A port of this test's choosing (other tests allocate in data roots of their own).
  const uint16_t port = free_port();
  auto all = nlohmann::ordered_json::parse(read_text(root() / "environments.json"));
  all[0]["services"][0]["port"] = port;
  write_text(root() / "environments.json", all.dump(2));
  const fs::path project = env.value("path", "");
  write_text(project / "public" / "mail.php",
             "<?php foreach (['MAIL_MAILER','MAIL_HOST','MAIL_PORT','MAIL_ENCRYPTION','MAIL_USERNAME',"
             "'MAIL_PASSWORD','SMTP_HOST','SMTP_PORT'] as $n) echo $n, '=', var_export(getenv($n), true), ' ';"
             "echo 'ini=', ini_get('SMTP'), ':', ini_get('smtp_port');");

  const auto running = [&](size_t from) { return ipc->wait_status(service_id, "running", 30s, from); };
  const size_t from = ipc->events().size();
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_start", {{"envId", env_id}, {"serviceId", service_id}})), Json(nullptr));
  ASSERT_TRUE(running(from)) << ipc->stderr_text();
  httplib::Client http("127.0.0.1", port);
  auto page = http.Get("/mail.php");
  ASSERT_TRUE(page);
  // No Mailpit: no mail variables, and php.ini keeps PHP's own SMTP settings.
  EXPECT_EQ(page->body.find("MAIL_PORT='"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find("MAIL_PORT=false"), std::string::npos) << page->body;

  // Adding a Mailpit folder starts Mailpit and restarts the running PHP service with them.
  fs::create_directories(dir_ / "mailpit-pkg");
  fs::create_symlink(kMailpit, dir_ / "mailpit-pkg" / "mailpit");
  const size_t before_add = ipc->events().size();
  const Json added = ipc->call("packages_add_local",
                               {{"input", {{"kind", "mailpit"}, {"dir", (dir_ / "mailpit-pkg").string()},
                                           {"name", "Mailpit"}, {"version", "1.31.4"}, {"binPath", nullptr}}}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  ASSERT_TRUE(running(before_add)) << ipc->stderr_text();
  page = http.Get("/mail.php");
  ASSERT_TRUE(page);
  const std::string p = std::to_string(smtp);
  EXPECT_EQ(page->body, "MAIL_MAILER='smtp' MAIL_HOST='127.0.0.1' MAIL_PORT='" + p +
                            "' MAIL_ENCRYPTION='null' MAIL_USERNAME='null' MAIL_PASSWORD='null' SMTP_HOST='127.0.0.1' "
                            "SMTP_PORT='" +
                            p + "' ini=127.0.0.1:" + p);
  EXPECT_TRUE(status(*ipc).value("running", false));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("services_stop", {{"envId", env_id}, {"serviceId", service_id}}, 20s)), Json(nullptr));
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("tools_stop_mail")), Json(nullptr));
}

// With the product's own catalogue, which lists no PHP of the system's: the PHP it names is one to
// install.
TEST_F(ToolsIpc, PhpMyAdminSaysWhatIsMissingBeforeStartingAnything) {
  auto ipc = open(quarvo::testing::windows_catalog());
  const std::string url = "http://phpmyadmin.localhost:" + std::to_string(proxy_port_) + "/";
  const auto pma_status = [&] { return ipc->call("tools_phpmyadmin_status")["ok"]; };
  EXPECT_EQ(pma_status().dump(), Json::parse(R"({"installed":false,"running":false,"url":")" + url +
                                             R"(","error":"Install phpMyAdmin from Packages."})")
                                     .dump());
  EXPECT_EQ(ipc->call("tools_open_phpmyadmin")["err"], "Install phpMyAdmin from Packages.");

  // An environment with a stopped database, for the opens below.
  const Json created = ipc->call("envs_create", {{"input",
                                                  {{"name", "Shop"},
                                                   {"template", "blank"},
                                                   {"services", {{{"catalogId", "mariadb-11"}, {"name", "db"}}}}}}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string env_id = created["ok"]["id"];
  const std::string db = created["ok"]["services"][0]["id"];
  const Json for_db = {{"envId", env_id}, {"serviceId", db}};
  EXPECT_EQ(ipc->call("tools_open_phpmyadmin", {{"envId", "nope"}, {"serviceId", db}})["err"], "Environment not found: nope");
  EXPECT_EQ(ipc->call("tools_open_phpmyadmin", {{"envId", env_id}, {"serviceId", "nope"}})["err"],
            "Service not found: nope");
  EXPECT_EQ(ipc->call("tools_open_phpmyadmin", for_db)["err"], "Install phpMyAdmin from Packages.");

  // phpMyAdmin 5.2 without a PHP it supports.
  write_text(dir_ / "index.php", "<?php\n");
  quarvo::testing::register_package(root(), "phpmyadmin-5.2", {{"index.php", dir_ / "index.php"}}, "5.2.3");
  const std::string hint = "Install PHP 8.3 or another version phpMyAdmin supports (7.2\u20138.3) from Packages.";
  EXPECT_EQ(pma_status().dump(), Json::parse(R"({"installed":true,"running":false,"url":")" + url +
                                             R"(","catalogId":"phpmyadmin-5.2","error":")" + hint + R"("})")
                                     .dump());
  EXPECT_EQ(ipc->call("tools_open_phpmyadmin", for_db)["err"], hint);

  // A PHP without mysqli: refused before any port or process.
  fs::create_directories(dir_ / "no-ext");
  const fs::path php = quarvo::testing::register_package(root(), "php-8.2",
                                                         {{"php", "/usr/bin/php8.2"}, {"ext", dir_ / "no-ext"}});
  EXPECT_EQ(ipc->call("tools_open_phpmyadmin")["err"],
            "The PHP package at " + php.string() + " has no mysqli extension, which phpMyAdmin needs.");
  const Json s = pma_status();
  EXPECT_EQ(s.value("phpCatalogId", ""), "php-8.2");
  EXPECT_EQ(s.value("error", ""), "The PHP package at " + php.string() + " has no mysqli extension, which phpMyAdmin needs.");
  // The database was never started for any of it.
  for (const auto& e : ipc->events()) {
    EXPECT_FALSE(e.value("event", "") == "ev:serviceStatus" && e["payload"].value("serviceId", "") == db) << e.dump();
  }
  EXPECT_TRUE(opened().empty());
}

// On this platform a phpMyAdmin that no installed PHP suits is given the system's own PHP: its
// status asks for no PHP, and an open installs the system's build (a folder of links) before it
// says what else is missing: here the database, a MariaDB of the product's own catalogue (an
// environment made where that is offered), which doesn't run here and says which to install.
TEST_F(ToolsIpc, OnThisPlatformPhpMyAdminIsGivenTheSystemsPhp) {
  write_text(dir_ / "index.php", "<?php\n");
  quarvo::testing::register_package(root(), "phpmyadmin-5.2", {{"index.php", dir_ / "index.php"}}, "5.2.3");
  auto ipc = open();
  const std::string url = "http://phpmyadmin.localhost:" + std::to_string(proxy_port_) + "/";
  const auto pma_status = [&] { return ipc->call("tools_phpmyadmin_status")["ok"]; };
  EXPECT_EQ(pma_status(), Json::parse(R"({"installed":true,"running":false,"url":")" + url +
                                      R"(","catalogId":"phpmyadmin-5.2"})"));
  const std::string mariadb = quarvo::testing::system_package_id(*ipc, "mysql");
  std::string mariadb_version;
  for (const auto& e : ipc->call("packages_catalog").value("ok", Json::array())) {
    if (e.value("id", "") == mariadb) mariadb_version = e.value("version", "");
  }

  const Json created = ipc->call("envs_create", {{"input",
                                                  {{"name", "Shop"},
                                                   {"template", "blank"},
                                                   {"services", {{{"catalogId", "mariadb-11"}, {"name", "db"}}}}}}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const Json for_db = {{"envId", created["ok"]["id"]}, {"serviceId", created["ok"]["services"][0]["id"]}};
  EXPECT_EQ(ipc->call("tools_open_phpmyadmin", for_db).value("err", ""),
            "db failed to start: Package mariadb-11 doesn't run on this system. Install MariaDB " + mariadb_version +
                " (" + mariadb + ") from Packages, then switch the service to it from its row on the Services tab.");

  const Json installed = ipc->call("packages_installed")["ok"];
  ASSERT_EQ(installed.size(), 2u) << installed.dump();
  const std::string php = installed[1].value("catalogId", "");
  EXPECT_TRUE(php.starts_with("php-") && php.ends_with("-system")) << installed.dump();
  EXPECT_TRUE(fs::is_symlink(root() / "packages" / php / "php"));
  EXPECT_EQ(pma_status(), Json::parse(R"({"installed":true,"running":false,"url":")" + url +
                                      R"(","catalogId":"phpmyadmin-5.2","phpCatalogId":")" + php + R"("})"));
  EXPECT_TRUE(opened().empty());
}

TEST_F(ToolsIpc, UninstallingTheRunningMailpitStopsItFirst) {
  install_mailpit();
  const uint16_t smtp = keep_smtp_port();
  auto ipc = open();
  EXPECT_EQ(quarvo::testing::ok_of(ipc->call("tools_open_mail")), Json(nullptr));
  const auto running = processes_with_argument("127.0.0.1:" + std::to_string(smtp));
  ASSERT_EQ(running.size(), 1u);
  const Json removed = ipc->call("packages_uninstall", {{"catalogId", "mailpit-1"}});
  EXPECT_TRUE(removed.contains("ok")) << removed.dump();
  EXPECT_TRUE(eventually([&] { return quarvo::testing::process_gone(running[0]); }, 5s));
  const Json s = status(*ipc);
  EXPECT_FALSE(s.value("installed", true));
  EXPECT_FALSE(s.value("running", true));
  // Stopped on purpose: not restarted, no exit message.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(ipc->stderr_text().find("Mailpit stopped"), std::string::npos) << ipc->stderr_text();
}

}  // namespace
}  // namespace quarvo
