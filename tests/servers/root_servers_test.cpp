// Quarvo run as root, as `make run` runs it on a machine whose only account is root: every server
// it starts reaches the folders of its data root (which are root's alone), or refuses in one
// sentence that says what to do. Debian's nginx, php-cgi, MariaDB, Apache and PostgreSQL through
// `quarvo --ipc-stdio`. This binary keeps root (servers_main.cpp); started by anyone else, its
// tests are skipped.
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "servers_test.hpp"
#include "subprocess.hpp"

namespace quarvo {
namespace {

class RootServers : public testing::ServersTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "these tests are about Quarvo run as root";
  }

  // Starts a service: "" once it runs, else its message.
  static std::string start_said(IpcSession& ipc, const Json& env, const Json& service) {
    const auto out = start_service(ipc, env, service);
    return out.running ? "" : out.message;
  }
};

// A body over nginx's 16 KiB buffer goes through a temporary file under the data root, which
// workers of `nobody` couldn't open (every such request got 500); they keep root's account.
TEST_F(RootServers, AOneMegabytePostThroughNginxReachesPhpWhole) {
  auto ipc = start();
  const Json env = create(*ipc, "php-nginx", {{"nginx", "web"}, {"php", "php"}});
  const fs::path project = env.value("path", "");
  write_text(project / "public" / "upload.php",
             "<?php $body = file_get_contents('php://input');\n"
             "echo strlen($body), ' ', md5($body), \"\\n\";\n");
  ASSERT_EQ(start_said(*ipc, env, service_named(env, "php")), "");
  ASSERT_EQ(start_said(*ipc, env, service_named(env, "web")), "");

  std::string body(1024 * 1024, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 9));
  const auto md5 = quarvo::testing::run_process("/usr/bin/md5sum", {}, body);
  ASSERT_EQ(md5.exit_code, 0);
  const std::string digest = md5.out.substr(0, 32);

  // Through the proxy, as the browser sends it.
  const uint16_t proxy_port = Json::parse(read_text(root() / "settings.json")).value("proxyPort", uint16_t{0});
  httplib::Client http("127.0.0.1", proxy_port);
  http.set_read_timeout(60s);
  const auto answer = http.Post("/upload.php", httplib::Headers{{"Host", env.value("domain", "")}}, body,
                                "application/octet-stream");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, std::to_string(body.size()) + " " + digest + "\n");
  stop_service(*ipc, env, service_named(env, "web"));
  stop_service(*ipc, env, service_named(env, "php"));
}

// MariaDB refuses root unless told which account to keep, and is told root's; Apache won't run
// its children as root and PostgreSQL won't run as root at all: each says so in one sentence.
TEST_F(RootServers, DatabasesRunOrRefuseInOneSentence) {
  auto ipc = start();
  const Json maria = create(*ipc, "blank", {{"mysql", "db"}});
  const Json& db = service_named(maria, "db");
  ASSERT_EQ(start_said(*ipc, maria, db), "");
  // Its superuser logs in with the password its start stored.
  const std::string password =
      quarvo::testing::stored_database_password(root(), maria.value("id", ""), db.value("id", ""));
  ASSERT_NE(password, "");
  const auto query = quarvo::testing::run_process(
      "/usr/bin/mariadb",
      {"--no-defaults", "-h", "127.0.0.1", "-P", std::to_string(db.value("port", 0)), "-u", "root", "-N", "-e",
       "SELECT 1"},
      "", {{"MYSQL_PWD", password}}, 20s);
  EXPECT_EQ(query.out, "1\n") << query.err;
  stop_service(*ipc, maria, db);

  const Json pg = create(*ipc, "blank", {{"postgres", "pg"}});
  EXPECT_EQ(start_said(*ipc, pg, service_named(pg, "pg")),
            "PostgreSQL doesn't run as root: start Quarvo as an ordinary user to use it.");
  const Json apache = create(*ipc, "static", {{"apache", "web"}});
  EXPECT_EQ(start_said(*ipc, apache, service_named(apache, "web")),
            "Apache doesn't serve pages as root: start Quarvo as an ordinary user to use it.");
}

}  // namespace
}  // namespace quarvo
