// Blueprint runs on real servers through `quarvo --ipc-stdio`: a WordPress run on Nginx and
// MariaDB and a Laravel run on Nginx and PostgreSQL, side by side, given the system's entries of
// the catalogue as the window's wizard gives them, which their packages steps install (each what
// isn't installed yet), with their PHP tool served by a local HTTPS server. Each run builds its
// environment, starts it and makes its database and account; the test then looks at what the
// servers hold. Then a WordPress run whose release archive stalls: a quit, and the removal of its
// environment, each end it at once.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "blueprint_runs.hpp"
#include "http_fixture.hpp"
#include "servers_test.hpp"
#include "subprocess.hpp"

namespace quarvo {
namespace {

using quarvo::testing::digest_hex;
using quarvo::testing::Reply;
using quarvo::testing::system_package_id;

class BlueprintServers : public testing::BlueprintRunsTest {
 protected:
  BlueprintServers() {
    std::string phar;
    for (int i = 0; phar.size() < 200'000; ++i) phar += "<?php // line " + std::to_string(i) + "\n";
    const std::string wp = "/wp-cli/builds/gh-pages/phar/wp-cli.phar";
    const std::string composer = "/download/latest-stable/composer.phar";
    https_.serve(wp, Reply().with_body(phar));
    https_.serve(wp + ".sha512", Reply().with_body(digest_hex(phar, EVP_sha512()) + "\n"));
    https_.serve(composer, Reply().with_body(phar));
    https_.serve(composer + ".sha256", Reply().with_body(digest_hex(phar, EVP_sha256()) + "\n"));
  }

  // The blueprints_create input of a run on the system's builds of PHP, `web` and `db`, as the
  // wizard offers them (packages_catalog's entries of source "system").
  static Json run_input(IpcSession& ipc, const std::string& blueprint, const std::string& name,
                        const std::string& version, const std::string& web, const std::string& db) {
    return {{"blueprint", blueprint},
            {"name", name},
            {"version", version},
            {"phpCatalogId", system_package_id(ipc, "php")},
            {"webCatalogId", system_package_id(ipc, web)},
            {"dbCatalogId", system_package_id(ipc, db)}};
  }

  // The run's snapshot once its database step has ended (done or failed); null on time-out.
  static Json database_step_ended(IpcSession& ipc, const std::string& run_id) {
    return ipc.wait_run(run_id, [](const Json& run) {
      return run.value("status", "") == "failed" || run["steps"][3].value("status", "") == "done";
    }, 120s);
  }
};

TEST_F(BlueprintServers, RunsBuildStartAndProvisionTheirEnvironments) {
  auto ipc = start();
  const Json wordpress = run_input(*ipc, "wordpress", "Blog", "latest", "nginx", "mysql");
  const Json laravel = run_input(*ipc, "laravel", "Shop", "12.x", "nginx", "postgres");
  ASSERT_FALSE(::testing::Test::HasFailure()) << wordpress.dump() << laravel.dump();
  // Nothing is installed yet, and both runs are asked for at once: their packages steps both
  // need PHP and Nginx, and whichever comes second waits for the other's install of them.
  const Json wp_created = ipc->call("blueprints_create", {{"input", wordpress}});
  ASSERT_TRUE(wp_created.contains("ok")) << wp_created.dump();
  const Json lv_created = ipc->call("blueprints_create", {{"input", laravel}});
  ASSERT_TRUE(lv_created.contains("ok")) << lv_created.dump();
  const std::string wp_id = wp_created["ok"]["id"];
  const std::string lv_id = lv_created["ok"]["id"];
  for (const std::string& id : {wp_id, lv_id}) {
    const Json packages = packages_step_ended(*ipc, id);
    ASSERT_EQ(packages["steps"][0]["status"], "done") << packages.dump() << "\n" << ::testing::PrintToString(run_log(*ipc, id));
  }

  const Json wp_run = database_step_ended(*ipc, wp_id);
  const Json lv_run = database_step_ended(*ipc, lv_id);
  ASSERT_EQ(wp_run["steps"][3]["status"], "done") << wp_run.dump() << "\n" << ::testing::PrintToString(run_log(*ipc, wp_id));
  ASSERT_EQ(lv_run["steps"][3]["status"], "done") << lv_run.dump() << "\n" << ::testing::PrintToString(run_log(*ipc, lv_id));
  EXPECT_EQ(wp_run["steps"][3]["detail"], "Database blog, user blog");
  EXPECT_EQ(lv_run["steps"][3]["detail"], "Database shop, user shop");

  const Json envs = ipc->call("envs_list")["ok"];
  ASSERT_EQ(envs.size(), 2u) << envs.dump();
  const auto env_of = [&](const Json& run) {
    for (const Json& e : envs) {
      if (e["id"] == run["envId"]) return e;
    }
    return Json();
  };
  // The step waits for the database alone; the web server and PHP get ready beside it, later on a
  // busy machine.
  Json statuses;
  const auto all_running = [&] {
    statuses = ipc->call("services_statuses")["ok"];
    for (const Json& e : envs) {
      for (const Json& s : e["services"]) {
        if (statuses[s["id"].get<std::string>()]["status"] != "running") return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(quarvo::testing::eventually(all_running, 30s)) << statuses.dump();
  for (const Json& run : {wp_run, lv_run}) {
    const Json env = env_of(run);
    ASSERT_EQ(env["services"].size(), 3u) << env.dump();
    const Json& web = env["services"][0];
    const Json& php = env["services"][1];
    const Json& db = env["services"][2];
    EXPECT_EQ(web["name"], "web");
    EXPECT_EQ(php["name"], "php");
    EXPECT_EQ(db["name"], "db");
    EXPECT_EQ(web["web"], (Json{{"docRoot", "public"}, {"upstream", "php"}, {"upstreamServiceId", php["id"]}}));
    EXPECT_EQ(php["php"]["mode"], "fastcgi");
    EXPECT_TRUE(fs::exists(fs::path(env["path"].get<std::string>()) / ".quarvo" / "nginx" / "site.conf"));
    for (const Json& s : env["services"]) {
      EXPECT_EQ(statuses[s["id"].get<std::string>()]["status"], "running") << s.dump() << statuses.dump();
    }
    EXPECT_EQ(run["steps"][2]["detail"], db["catalogId"].get<std::string>() + " listening on 127.0.0.1:" +
                                             std::to_string(db["port"].get<int>()));
  }

  // Each packages step installed (or waited for the other's install of) what wasn't installed
  // when it ran, and nothing else: the system's builds, now in the installed list.
  const Json catalog = ipc->call("packages_catalog")["ok"];
  const auto installing = [&](const std::string& id) {
    for (const Json& e : catalog) {
      if (e["id"] == id) return "Installing " + e["name"].get<std::string>() + " " + e["version"].get<std::string>() + " ...";
    }
    return "no catalogue entry " + id;
  };
  const auto installs_of = [&](const std::string& run_id) {
    std::vector<std::string> out;
    for (const auto& line : run_log(*ipc, run_id)) {
      if (line.starts_with("Installing ")) out.push_back(line);
    }
    return out;
  };
  // Which run got to PHP and Nginx first is the machine's choice; each run's own database is its own.
  const auto within = [&](const std::string& run_id, const Json& input) {
    const std::set<std::string> own = {installing(input["phpCatalogId"]), installing(input["webCatalogId"]),
                                       installing(input["dbCatalogId"])};
    const auto lines = installs_of(run_id);
    for (const auto& line : lines) EXPECT_TRUE(own.contains(line)) << line;
    EXPECT_NE(std::find(lines.begin(), lines.end(), installing(input["dbCatalogId"])), lines.end())
        << ::testing::PrintToString(lines);
  };
  within(wp_id, wordpress);
  within(lv_id, laravel);
  std::set<std::string> installed;
  const Json rows = ipc->call("packages_installed")["ok"];
  for (const Json& row : rows) installed.insert(row["catalogId"].get<std::string>());
  EXPECT_EQ(installed, (std::set<std::string>{wordpress["phpCatalogId"], wordpress["webCatalogId"],
                                              wordpress["dbCatalogId"], laravel["dbCatalogId"]}));

  // WordPress asks for mysqli and exif, among others: Debian's PHP has them all in its extension
  // folder, now listed for php.ini, and the run warns of none.
  const Json wp_env = env_of(wp_run);
  const Json& extensions = wp_env["services"][1]["php"]["extensions"];
  for (const char* name : {"mysqli", "exif", "intl", "gd"}) {
    EXPECT_NE(std::find(extensions.begin(), extensions.end(), name), extensions.end()) << name << extensions.dump();
  }
  const auto wp_log = run_log(*ipc, wp_id);
  for (const auto& line : wp_log) EXPECT_FALSE(line.starts_with("Warning: PHP extension")) << line;
  // The client's command line holds no statement and no password: the superuser's login is in an
  // option file of the service's own.
  const std::string wp_db_id = wp_env["services"][2]["id"];
  const std::string wp_root = quarvo::testing::stored_database_password(root(), wp_env["id"].get<std::string>(), wp_db_id);
  ASSERT_EQ(wp_root.size(), 32u);
  const std::string echo = "$ mariadb --defaults-file=" +
                           (root() / "data" / wp_env["id"].get<std::string>() / (wp_db_id + ".tmp") / "quarvo-client.cnf")
                               .string() +
                           " -h127.0.0.1 -P" + std::to_string(wp_env["services"][2]["port"].get<int>()) +
                           " -uroot --protocol=TCP";
  EXPECT_NE(std::find(wp_log.begin(), wp_log.end(), echo), wp_log.end()) << ::testing::PrintToString(wp_log);
  // The statements went to the clients' standard input: no log line holds one.
  for (const auto& id : {wp_id, lv_id}) {
    for (const auto& line : run_log(*ipc, id)) {
      EXPECT_EQ(line.find("PASSWORD"), std::string::npos) << line;
      EXPECT_EQ(line.find("IDENTIFIED"), std::string::npos) << line;
      EXPECT_EQ(line.find(wp_root), std::string::npos) << line;
    }
  }

  // What the servers hold, asked as their superusers.
  const auto mariadb = [&](const std::string& sql) {
    return quarvo::testing::run_process(
        "/usr/bin/mariadb",
        {"--no-defaults", "-h127.0.0.1", "-P" + std::to_string(wp_env["services"][2]["port"].get<int>()), "-uroot",
         "--protocol=TCP", "-N", "-e", sql},
        "", {{"MYSQL_PWD", wp_root}}, 20s);
  };
  const auto grants = mariadb("SHOW DATABASES LIKE 'blog'; SELECT CONCAT(user, '@', host) FROM mysql.user WHERE "
                              "user = 'blog' ORDER BY host; SHOW GRANTS FOR 'blog'@'%';");
  EXPECT_EQ(grants.exit_code, 0) << grants.err;
  EXPECT_NE(grants.out.find("blog\nblog@%\nblog@localhost\n"), std::string::npos) << grants.out;
  EXPECT_NE(grants.out.find("GRANT ALL PRIVILEGES ON `blog`.* TO `blog`@`%`"), std::string::npos) << grants.out;

  const Json lv_env = env_of(lv_run);
  const auto psql = quarvo::testing::run_process(
      "/usr/bin/psql",
      {"-X", "-h", "127.0.0.1", "-p", std::to_string(lv_env["services"][2]["port"].get<int>()), "-U", "postgres", "-tA",
       "-d", "postgres", "-c",
       "SELECT d.datname || ' ' || r.rolname || ' ' || r.rolcanlogin::text || ' ' || pg_encoding_to_char(d.encoding) "
       "FROM pg_database d JOIN pg_roles r ON r.oid = d.datdba WHERE d.datname = 'shop'"},
      "",
      {{"PGPASSWORD", quarvo::testing::stored_database_password(root(), lv_env["id"].get<std::string>(), lv_env["services"][2]["id"].get<std::string>())}},
      20s);
  EXPECT_EQ(psql.exit_code, 0) << psql.err;
  EXPECT_EQ(psql.out, "shop shop true UTF8\n");
}

// A WordPress run whose release archive never finishes arriving (the local server sends a piece
// now and then, forever): the run gets through its packages, environment, services and database
// steps on the real servers and then waits in its download.
class StalledArchive : public BlueprintServers {
 protected:
  StalledArchive() {
    https_.serve_endless("/latest.zip", std::string(16 * 1024, 'w'), 50ms);
    https_.serve("/latest.zip.sha1", Reply().with_body(std::string(40, 'a') + "\n"));
  }

  // Starts the run and answers it once its archive download has begun writing its temporary
  // file; null when it never got there.
  Json run_until_the_download_stalls(IpcSession& ipc) {
    const Json wordpress = run_input(ipc, "wordpress", "Blog", "latest", "nginx", "mysql");
    const Json created = ipc.call("blueprints_create", {{"input", wordpress}});
    EXPECT_TRUE(created.contains("ok")) << created.dump();
    if (!created.contains("ok")) return Json();
    const std::string id = created["ok"]["id"];
    const auto downloading = ipc.wait_event(
        [&](const Json& e) {
          if (e.value("event", "") != "ev:blueprintRun" || e["payload"].value("id", "") != id) return false;
          return e["payload"].value("status", "") != "running" || e["payload"]["steps"][4].value("status", "") == "running";
        },
        120s);
    if (!downloading || (*downloading)["payload"]["status"] != "running") {
      ADD_FAILURE() << (downloading ? downloading->dump() : "no download step") << "\n"
                    << ::testing::PrintToString(run_log(ipc, id)) << ipc.stderr_text();
      return Json();
    }
    const bool writing = quarvo::testing::eventually(
        [&] {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(root() / "downloads", ec)) {
            std::error_code size_ec;
            if (e.path().extension() == ".part" && fs::file_size(e.path(), size_ec) > 0 && !size_ec) return true;
          }
          return false;
        },
        60s);
    EXPECT_TRUE(writing) << ::testing::PrintToString(run_log(ipc, id));
    return writing ? (*downloading)["payload"] : Json();
  }

  // Every ".part" file below the test's folder.
  std::vector<std::string> part_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_.path(), fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".part") out.push_back(it->path().string());
    }
    return out;
  }
};

TEST_F(StalledArchive, AQuitEndsTheDownloadAtOnceAndLeavesNoPartialFile) {
  auto ipc = start();
  const Json run = run_until_the_download_stalls(*ipc);
  ASSERT_FALSE(run.is_null());
  const auto asked = std::chrono::steady_clock::now();
  ipc->send("system_quit");
  // The quit also stops the run's real servers, which takes what the machine's load makes it
  // take; the stalled download is what must not hold it up, and it would hold the quit's wait for
  // the tasks (10 s) to its end: that wait doesn't run out.
  const auto code = ipc->wait_exit(60s);
  EXPECT_EQ(code, 0) << "exited " << (code ? "with " + std::to_string(*code) : std::string("not within 60 s"))
                     << " after "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
                     << " ms\n"
                     << ipc->stderr_text();
  EXPECT_EQ(ipc->stderr_text().find("[quarvo] quitting while"), std::string::npos) << ipc->stderr_text();
  EXPECT_TRUE(https_.clients_gone(1, 5s));
  EXPECT_EQ(part_files(), std::vector<std::string>{});
}

TEST_F(StalledArchive, RemovingTheEnvironmentCancelsTheRunAndLeavesNoFolder) {
  auto ipc = start();
  const Json run = run_until_the_download_stalls(*ipc);
  ASSERT_FALSE(run.is_null());
  const std::string env_id = run["envId"];
  const Json env = ipc->call("envs_get", {{"envId", env_id}})["ok"];
  const fs::path project = env["path"].get<std::string>();
  ASSERT_TRUE(fs::exists(project));

  const Json removed = ipc->call("envs_remove", {{"envId", env_id}, {"deleteFiles", true}}, 60s);
  EXPECT_EQ(quarvo::testing::ok_of(removed), Json(nullptr)) << removed.dump();
  // The run had ended by then, cancelled in its download step.
  const Json after = ipc->call("blueprints_runs")["ok"];
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["status"], "failed");
  EXPECT_EQ(after[0]["steps"][4]["status"], "failed");
  EXPECT_EQ(after[0]["error"], after[0]["steps"][4]["label"].get<std::string>() +
                                   ": The setup was cancelled: its environment was removed.");
  EXPECT_TRUE(https_.clients_gone(1, 5s));
  EXPECT_EQ(part_files(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(project));
  EXPECT_EQ(ipc->call("envs_list")["ok"], Json::array());
  // Nothing of the run comes back afterwards.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(project));
  const Json statuses = ipc->call("services_statuses")["ok"];
  for (const auto& [id, status] : statuses.items()) EXPECT_EQ(status["status"], "stopped") << id;
}

}  // namespace
}  // namespace quarvo
