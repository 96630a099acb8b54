// A WordPress blueprint run on a fresh data root with nothing installed beforehand, through
// `quarvo --ipc-stdio`, on the system's own PHP, MariaDB and Nginx picked from the catalogue as
// the window's wizard offers them, with HTTPS on: the run's first step installs the three, the site
// check has the home page at the site's https address, and the site answers through the proxy. The WordPress release and WP-CLI come from the test bed
// (tests/support/blueprint_testbed.py) through a local HTTPS server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "blueprint_runs.hpp"
#include "servers_test.hpp"
#include "subprocess.hpp"

namespace quarvo {
namespace {

const fs::path kTestbed = QUARVO_TESTBED;
const fs::path kTestbedScript = QUARVO_TESTBED_SCRIPT;

class BlueprintSystemPackages : public testing::BlueprintRunsTest {};

TEST_F(BlueprintSystemPackages, AWordpressRunInstallsTheSystemsBuildsItWasGivenAndServesTheSite) {
  serve_testbed(kTestbedScript, kTestbed);
  ASSERT_FALSE(HasFailure());
  const auto session = start();
  IpcSession& ipc = *session;

  // The wizard's choices of each kind on this system: the system's builds, none installed yet.
  const Json catalog = ipc.call("packages_catalog");
  ASSERT_TRUE(catalog.contains("ok")) << catalog.dump();
  const auto system_entry = [&](const std::string& kind) {
    for (const Json& e : catalog["ok"]) {
      if (e.value("source", "") == "system" && e.value("kind", "") == kind && !e.value("binPath", "").empty()) return e;
    }
    ADD_FAILURE() << "no system build of " << kind << " in " << catalog.dump();
    return Json::object();
  };
  const Json php = system_entry("php");
  const Json web = system_entry("nginx");
  const Json db = system_entry("mysql");
  ASSERT_EQ(ipc.call("packages_installed").value("ok", Json()), Json::array());
  // HTTPS is on from the start: the site is installed at its https address, and its check asks
  // there (asked over plain HTTP, WordPress would only redirect).
  const Json on = ipc.call("system_enable_https", Json::object(), 60s);
  ASSERT_TRUE(on.contains("ok")) << on.dump() << "\n" << ipc.stderr_text();
  ASSERT_TRUE(on["ok"].value("running", false)) << on.dump();
  const uint16_t https_port = on["ok"].value("port", uint16_t{0});

  const Json created = ipc.call(
      "blueprints_create", {{"input",
                             {{"blueprint", "wordpress"}, {"name", "Blog"}, {"version", "latest"},
                              {"phpCatalogId", php["id"]}, {"webCatalogId", web["id"]}, {"dbCatalogId", db["id"]},
                              {"siteTitle", "System Blog"}, {"adminUser", "editor"}}}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string run_id = created["ok"]["id"];
  const Json run = ipc.wait_run(run_id, [](const Json& r) {
    const std::string status = r.value("status", "");
    return status == "failed" || status == "succeeded";
  }, 240s);
  const std::vector<std::string> log = ipc.run_log(run_id);
  ASSERT_FALSE(run.is_null()) << ::testing::PrintToString(log) << "\n" << ipc.stderr_text();
  ASSERT_EQ(run.value("status", ""), "succeeded") << run.dump() << "\n" << ::testing::PrintToString(log);

  // The site check asked the site's own address and had its home page.
  EXPECT_EQ(run["steps"][7].value("id", ""), "webserver") << run.dump();
  EXPECT_EQ(run["steps"][7].value("detail", ""), "Home page answers 200 OK") << ::testing::PrintToString(log);
  for (const std::string& line : log) EXPECT_FALSE(line.starts_with("Warning")) << line;

  // Its first step installed the three, and said which.
  const auto label = [](const Json& e) { return e.value("name", "") + " " + e.value("version", ""); };
  EXPECT_EQ(run["steps"][0].value("id", ""), "packages");
  EXPECT_EQ(run["steps"][0].value("detail", ""), label(php) + ", " + label(web) + ", " + label(db) + " ready");
  std::vector<std::string> installed;
  for (const Json& row : ipc.call("packages_installed").value("ok", Json::array())) {
    installed.push_back(row.value("catalogId", ""));
  }
  std::sort(installed.begin(), installed.end());
  std::vector<std::string> chosen = {php["id"], web["id"], db["id"]};
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(installed, chosen);

  // The environment's services are on those builds, and the site answers through the proxy.
  Json site;
  for (const Json& e : ipc.call("envs_list").value("ok", Json::array())) {
    if (e["id"] == run["envId"]) site = e;
  }
  ASSERT_TRUE(site.is_object()) << run.dump();
  std::vector<std::string> used;
  for (const Json& s : site["services"]) used.push_back(s.value("catalogId", ""));
  std::sort(used.begin(), used.end());
  EXPECT_EQ(used, chosen);
  const std::string url = site["blueprint"].value("siteUrl", "");
  EXPECT_EQ(url, "https://" + site.value("domain", "") + ":" + std::to_string(https_port));
  const std::string host_port = url.substr(url.find("://") + 3);
  const auto page = quarvo::testing::run_process(
      "/usr/bin/curl",
      {"-sS", "--max-time", "30", "--cacert", (root() / "ca" / "quarvo-ca.pem").string(),
       "--resolve", host_port + ":127.0.0.1", "-o", "-", "-w", "\n%{http_code}", url + "/"},
      "", {}, 40s);
  EXPECT_EQ(page.exit_code, 0) << page.err;
  EXPECT_TRUE(page.out.ends_with("\n200")) << page.out.substr(page.out.size() > 400 ? page.out.size() - 400 : 0);
  EXPECT_NE(page.out.find("<title>System Blog</title>"), std::string::npos);

  const Json stopped = ipc.call("services_stop_all", {{"envId", site["id"]}}, 60s);
  EXPECT_TRUE(stopped.contains("ok")) << stopped.dump();
}

}  // namespace
}  // namespace quarvo
