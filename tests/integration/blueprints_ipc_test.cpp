// Blueprint runs through the real binary (`quarvo --ipc-stdio`): the definitions with WordPress
// offers from a local version service, the checks of a new run, a run that fetches composer.phar
// from a local HTTPS server (its test authority trusted, verification on) and stops at a step
// that fails (its database is no server), its events in order, and a retry that resumes at the
// failed step. The runs list the product's own catalogue: its PHP, Nginx and MariaDB entries
// (stand-ins that do nothing, registered as installed) name the steps and the checks' sentences.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "binary_test.hpp"
#include "http_fixture.hpp"
#include "ipc_session.hpp"
#include "package_folders.hpp"
#include "test_support.hpp"

namespace quarvo {
namespace {

using quarvo::testing::digest_hex;

namespace fs = std::filesystem;
using nlohmann::json;
using quarvo::testing::FixtureServer;
using quarvo::testing::IpcSession;
using quarvo::testing::Reply;

const fs::path kQuarvo = QUARVO_BINARY;
constexpr std::string_view kPhar = "/download/latest-stable/composer.phar";

class BlueprintsIpc : public quarvo::testing::BinaryTest {
 protected:
  BlueprintsIpc()
      : BinaryTest(kMakeNothing),
        certificate_(quarvo::testing::write_test_certificate(dir_.path())),
        https_(certificate_) {
    for (const auto& [id, file] : std::vector<std::pair<std::string, std::string>>{
             {"php-8.3", "php"}, {"nginx-1.30", "nginx"}, {"mariadb-11", "bin/mariadbd"}}) {
      quarvo::testing::register_package(root(), id, {{file, "/bin/true"}});
    }
    for (int i = 0; phar_.size() < 300'000; ++i) phar_ += "<?php // line " + std::to_string(i) + "\n";
    https_.serve(std::string(kPhar), Reply().with_body(phar_));
    https_.serve(std::string(kPhar) + ".sha256", Reply().with_body(digest_hex(phar_, EVP_sha256()) + "\n"));
    versions_.serve("/core/version-check/1.7/", Reply().with_body(R"({"offers":[{"version":"6.7.1"}]})"));
    versions_.serve("/core/stable-check/1.0/",
                    Reply().with_body(R"({"6.4.5":1,"6.5":1,"6.5.5":1,"6.6":1,"6.6.1":1,"6.6.2":1,"6.7.1":1})"));
  }
  std::unique_ptr<IpcSession> start() {
    IpcSession::Env env = quarvo::testing::windows_catalog();
    env.insert({{"QUARVO_ENDPOINT_COMPOSER", https_.base()},
                {"QUARVO_ENDPOINT_GITHUB_RAW", https_.base()},
                {"QUARVO_ENDPOINT_WORDPRESS", https_.base()},
                {"QUARVO_ENDPOINT_WORDPRESS_API", versions_.base()},
                {"QUARVO_EXTRA_CA_FILE", certificate_.cert.string()}});
    return BinaryTest::start(env);
  }
  static json laravel(std::string name = "Shop") {
    return {{"blueprint", "laravel"},     {"name", name},           {"version", "12.x"},
            {"phpCatalogId", "php-8.3"},  {"webCatalogId", "nginx-1.30"}, {"dbCatalogId", "mariadb-11"}};
  }

  quarvo::testing::TestCertificate certificate_;
  FixtureServer https_;
  FixtureServer versions_;
  std::string phar_;
};

TEST_F(BlueprintsIpc, ListAnswersTheDefinitionsWithLiveWordpressOffers) {
  auto s = start();
  const json first = s->call("blueprints_list");
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  const json& defs = first["ok"];
  ASSERT_EQ(defs.size(), 3u);
  EXPECT_EQ(defs[0]["id"], "wordpress");
  EXPECT_EQ(defs[0]["versions"], json::parse(R"~~([{"value":"latest","label":"Latest (6.7.1)"},)~~"
                                             R"({"value":"6.6.2","label":"6.6.2"},{"value":"6.5.5","label":"6.5.5"}])"));
  EXPECT_EQ(defs[1]["versions"], json::parse(R"([{"value":"12.x","label":"12.x"},{"value":"11.x","label":"11.x"}])"));
  EXPECT_EQ(defs[2]["databases"], json::parse(R"(["mysql","postgres"])"));
  EXPECT_TRUE(defs[2]["phpMax"].is_null());
  // Within the hour: no request.
  EXPECT_EQ(s->call("blueprints_list")["ok"], defs);
  EXPECT_EQ(versions_.count("/core/version-check/1.7/"), 1u);
  // The newest release names the download step of a new WordPress run.
  json wp = laravel();
  wp["blueprint"] = "wordpress";
  wp["version"] = "latest";
  const json run = s->call("blueprints_create", {{"input", wp}});
  ASSERT_TRUE(run.contains("ok")) << run.dump();
  EXPECT_EQ(run["ok"]["steps"][4]["label"], "Download WordPress 6.7.1");
}

TEST_F(BlueprintsIpc, RequestsAreCheckedBeforeAnythingRuns) {
  auto s = start();
  struct Case {
    json change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"blueprint", "Laravel"}}, "Unknown blueprint \"Laravel\"."},
      {{{"name", " ?! "}}, "Enter a name with at least one letter or digit."},
      {{{"version", "12"}}, "Unknown Laravel version \"12\"."},
      {{{"phpCatalogId", "php-7"}}, "Unknown PHP package \"php-7\"."},
      {{{"phpCatalogId", "nginx-1.30"}}, "nginx-1.30 isn't a PHP package."},
      {{{"webCatalogId", "nope"}}, "Unknown web server package \"nope\"."},
      {{{"webCatalogId", "mariadb-11"}}, "mariadb-11 isn't an Nginx or Apache package."},
      {{{"dbCatalogId", "nope"}}, "Unknown database package \"nope\"."},
      {{{"dbCatalogId", "redis-5"}}, "Laravel needs MariaDB/MySQL or PostgreSQL; redis-5 isn't one."},
      {{{"phpCatalogId", "php-8.2"}, {"blueprint", "drupal"}, {"version", "11.x"}},
       "Drupal 11.x needs PHP 8.3 or newer; php-8.2 is PHP 8.2.24."},
      {{{"blueprint", "wordpress"}, {"version", "latest"}, {"adminUser", "a b"}},
       "The admin user name can't contain spaces or quotes."},
      {{{"blueprint", "wordpress"}, {"version", "latest"}, {"adminEmail", "x y@z"}},
       "\"x y@z\" isn't a valid email address."},
  };
  for (const auto& c : cases) {
    json input = laravel();
    input.update(c.change);
    const json answer = s->call("blueprints_create", {{"input", input}});
    EXPECT_EQ(answer.value("err", ""), c.error) << c.change.dump();
  }
  fs::create_directories(dir_ / "busy");
  quarvo::testing::write_text(dir_ / "busy" / "file", "x");
  json busy = laravel();
  busy["path"] = (dir_ / "busy").string();
  EXPECT_EQ(s->call("blueprints_create", {{"input", busy}})["err"],
            (dir_ / "busy").string() + " isn't empty. Pick an empty folder for the new Laravel project.");
  json no_version = laravel();
  no_version.erase("version");
  EXPECT_EQ(s->call("blueprints_create", {{"input", no_version}})["err"],
            "invalid args `input` for command `blueprints_create`: missing field `version`");
  EXPECT_EQ(s->call("blueprints_runs")["ok"], json::array());
  for (const json& e : s->events()) EXPECT_NE(e["event"], "ev:blueprintRun") << e.dump();
}

// On this platform a run is checked against this platform's catalogue: a package the product's
// own catalogue offers (an input made where it is) is unknown here, and the system's own PHP 8.2
// is checked by the version it reports.
TEST_F(BlueprintsIpc, OnThisPlatformARunIsCheckedAgainstItsOwnPackages) {
  IpcSession s(kQuarvo, quarvo::testing::run_environment(dir_.path()));
  std::string php_version;
  for (const auto& e : s.call("packages_catalog").value("ok", json::array())) {
    if (e.value("id", "") == "php-8.2-system") php_version = e.value("version", "");
  }
  ASSERT_FALSE(php_version.empty()) << "scripts/install-deps installs PHP 8.2";
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"phpCatalogId", "php-8.3"}}, "Unknown PHP package \"php-8.3\"."},
      {{{"phpCatalogId", "php-8.2-system"}, {"webCatalogId", "nginx-1.30"}}, "Unknown web server package \"nginx-1.30\"."},
      {{{"phpCatalogId", "php-8.2-system"}, {"webCatalogId", "nginx-system"}, {"dbCatalogId", "mariadb-11"}},
       "Unknown database package \"mariadb-11\"."},
      {{{"phpCatalogId", "php-8.2-system"}, {"webCatalogId", "nginx-system"}, {"dbCatalogId", "mariadb-system"},
        {"blueprint", "drupal"}, {"version", "11.x"}},
       "Drupal 11.x needs PHP 8.3 or newer; php-8.2-system is PHP " + php_version + "."},
  };
  for (const auto& [change, error] : cases) {
    json input = laravel();
    input.update(change);
    EXPECT_EQ(s.call("blueprints_create", {{"input", input}}).value("err", ""), error) << change.dump();
  }
  EXPECT_EQ(s.call("blueprints_runs")["ok"], json::array());
  EXPECT_EQ(s.call("envs_list")["ok"], json::array());
}

TEST_F(BlueprintsIpc, ARunFetchesComposerStopsAtAFailedStepAndRetriesFromThere) {
  auto s = start();
  const json created = s->call("blueprints_create", {{"input", laravel()}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string id = created["ok"]["id"];
  EXPECT_EQ(created["ok"]["status"], "running");
  const auto failed = s->wait_event(
      [&](const json& e) { return e["event"] == "ev:blueprintRun" && e["payload"]["status"] == "failed"; },
      std::chrono::seconds(30));
  ASSERT_TRUE(failed) << s->stderr_text();
  const json& run = (*failed)["payload"];
  // The database "server" of this test is /bin/true: the services step fails on it.
  EXPECT_TRUE(run["error"].get<std::string>().starts_with("Start services: db (mariadb-11) ")) << run.dump();
  EXPECT_EQ(run["steps"][0]["status"], "done");
  EXPECT_EQ(run["steps"][1]["status"], "done");
  EXPECT_EQ(run["steps"][2]["status"], "failed");
  EXPECT_EQ(run["steps"][3]["status"], "pending");
  EXPECT_TRUE(run.contains("finishedAt"));
  EXPECT_EQ(quarvo::testing::read_text(root() / "tools" / "bin" / "composer.phar"), phar_);
  const json envs = s->call("envs_list")["ok"];
  ASSERT_EQ(envs.size(), 1u);
  EXPECT_EQ(run["envId"], envs[0]["id"]);
  const std::string domain = envs[0]["domain"];

  // The first event announces the run as created; the log lines follow in order.
  std::vector<std::string> log;
  bool first_run_event_seen = false;
  for (const json& e : s->events()) {
    if (e["event"] == "ev:blueprintRun" && !first_run_event_seen) {
      first_run_event_seen = true;
      EXPECT_EQ(e["payload"], created["ok"]);
      EXPECT_TRUE(log.empty());
    }
    if (e["event"] == "ev:blueprintLog") log.push_back(e["payload"]["text"]);
  }
  const std::vector<std::string> expected = {
      "== Install packages",
      "Downloading " + https_.url(kPhar),
      "  25% of 300.0 kB",
      "  50% of 300.0 kB",
      "  75% of 300.0 kB",
      "  300.0 kB downloaded",
      "PHP 8.3.12, Nginx 1.30.5, MariaDB 11.4.3 ready",
      "== Create environment",
      "Environment Shop (" + domain + ") in " + envs[0]["path"].get<std::string>(),
      domain + " with Nginx, PHP FastCGI and MariaDB",
      "== Start services"};
  ASSERT_GT(log.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + expected.size()), expected);
  EXPECT_TRUE(log[expected.size()].starts_with("Error: db (mariadb-11) ")) << log[expected.size()];
  EXPECT_EQ(s->call("blueprints_logs", {{"runId", id}})["ok"].size(), log.size());

  const size_t before = s->events().size();
  const json retried = s->call("blueprints_retry", {{"runId", id}});
  ASSERT_TRUE(retried.contains("ok")) << retried.dump();
  EXPECT_EQ(retried["ok"]["id"], id);
  const auto again = s->wait_event(
      [&](const json& e) { return e["event"] == "ev:blueprintRun" && e["payload"]["status"] == "failed"; },
      std::chrono::seconds(30), before);
  ASSERT_TRUE(again);
  std::vector<std::string> retry_log;
  const std::vector<json> after = s->events();
  for (size_t i = before; i < after.size(); ++i) {
    const json& e = after[i];
    if (e["event"] == "ev:blueprintLog") retry_log.push_back(e["payload"]["text"]);
  }
  ASSERT_GE(retry_log.size(), 3u);
  EXPECT_EQ(retry_log[0], "Retrying from the failed step...");
  EXPECT_EQ(retry_log[1], "== Start services");
  EXPECT_TRUE(retry_log[2].starts_with("Error: db (mariadb-11) ")) << retry_log[2];
  EXPECT_EQ(s->call("envs_list")["ok"].size(), 1u);
  EXPECT_EQ(https_.count(kPhar), 1u);
  const json runs = s->call("blueprints_runs")["ok"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["id"], id);
  EXPECT_EQ(s->call("blueprints_retry", {{"runId", "nope"}})["err"], "Blueprint run not found: nope");
}

}  // namespace
}  // namespace quarvo
