// The steps that make a blueprint's site, apart from the real servers: the `.env` editing, the
// project tests (framework present, installed version), the WordPress download from a local
// HTTPS server (its published sha1 checked before anything reaches the web root, a body cut
// short leaving nothing behind), the home-page request and the record the finish step keeps.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "blueprints/project_fetch.hpp"
#include "blueprints/runs.hpp"
#include "blueprints/site_check.hpp"
#include "blueprints/site_setup.hpp"
#include "core/data_root.hpp"
#include "http_fixture.hpp"
#include "packages/common.hpp"
#include "packages/endpoints.hpp"
#include "packages/installer.hpp"
#include "platform/files.hpp"
#include "records/env_file.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

// g++ 12 inlines the allocation of some coroutine frames (Asio's operator new) but not their
// release, then takes the pair for a mismatched new and delete. A false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quarvo::blueprints {
namespace {

using quarvo::testing::digest_hex;

namespace fs = std::filesystem;
using quarvo::testing::FixtureServer;
using quarvo::testing::Reply;

template <class T>
T run(runtime::Task<T> task) {
  return runtime::spawn_future(std::move(task)).get();
}

// ---- .env ---------------------------------------------------------------------------------------

TEST(EnvFile, ValuesAreQuotedWhenTheyNeedIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Shop", "Shop"},
      {"http://shop.localhost:8080", "http://shop.localhost:8080"},
      {"a-b.c/d:e@f_g", "a-b.c/d:e@f_g"},
      {"My Shop", "\"My Shop\""},
      {"", "\"\""},
      {"Pay $5 \"now\" \\ later", "\"Pay 5 now  later\""},
      // A line break would end the entry and start another: it becomes a space.
      {"Shop\nAPP_KEY=stolen", "\"Shop APP_KEY=stolen\""},
      {"tab\there\r", "\"tab here \""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& [value, quoted] : cases) EXPECT_EQ(env_quote(value), quoted) << value;
}

TEST(EnvFile, EntriesAreReplacedInPlaceOrAppended) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", {{"A", "1"}}, "A=1\n"},
      {"A=0\nB=2", {{"A", "1"}}, "A=1\nB=2\n"},
      // Carriage returns don't survive; the final line feed starts no empty line.
      {"A=0\r\nB=2\r\n", {{"B", "3"}}, "A=0\nB=3\n"},
      // A commented-out entry becomes the active one where it stands.
      {"DB_CONNECTION=sqlite\n# DB_HOST=127.0.0.1\n#DB_PORT=3306\n", {{"DB_HOST", "127.0.0.1"}, {"DB_PORT", "5432"}},
       "DB_CONNECTION=sqlite\nDB_HOST=127.0.0.1\nDB_PORT=5432\n"},
      {"  ##  KEY  = old\n", {{"KEY", "new"}}, "KEY=new\n"},
      // Only the first of duplicates changes; the others stay.
      {"K=1\nK=2\n", {{"K", "3"}}, "K=3\nK=2\n"},
      // Keys are compared exactly: neither a longer key nor another letter case matches.
      {"DB_HOST_X=1\ndb_host=2\n", {{"DB_HOST", "h"}}, "DB_HOST_X=1\ndb_host=2\nDB_HOST=h\n"},
      {"A=1\n\n# note\n", {{"B", "2"}}, "A=1\n\n# note\nB=2\n"},
      {"APP_NAME=Laravel\n", {{"APP_NAME", env_quote("My Shop")}}, "APP_NAME=\"My Shop\"\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(env_upsert(c.text, c.pairs), c.expected) << c.text;
}

// With no Mailpit running (here none is even installed), Laravel's mail goes to the port Mailpit
// stored at its last start, and to 1025 when it stored none.
class MailPortTest : public quarvo::testing::DataRootTest {};

TEST_F(MailPortTest, LaravelsMailPortIsTheStoredSmtpPortElse1025) {
  EXPECT_EQ(laravel_mail_port(), 1025);
  quarvo::testing::write_text(root() / "tools" / "mailpit" / "smtp_port", "2526\n");
  EXPECT_EQ(laravel_mail_port(), 2526);
  quarvo::testing::write_text(root() / "tools" / "mailpit" / "smtp_port", "not a port");
  EXPECT_EQ(laravel_mail_port(), 1025);
}

TEST(EnvFile, TheRewriteBlockIsWordpresssOwn) {
  EXPECT_EQ(kWordpressRewriteBlock.size(), 296u);
  EXPECT_TRUE(kWordpressRewriteBlock.starts_with("# BEGIN WordPress\n"));
  EXPECT_TRUE(kWordpressRewriteBlock.ends_with("# END WordPress\n"));
}

// ---- project tests -------------------------------------------------------------------------------

TEST(ProjectFiles, InstalledVersionsAreReadFromComposersRecord) {
  quarvo::testing::TempDir dir;
  const fs::path installed = dir / "vendor" / "composer" / "installed.json";
  struct Case {
    std::string json;
    std::optional<std::string> version;
  };
  const std::vector<Case> cases = {
      {R"({"packages":[{"name":"x/y","version":"1"},{"name":"laravel/framework","version":"v12.1.0"}]})", "12.1.0"},
      {R"([{"name":"laravel/framework","version":"11.2.3"}])", "11.2.3"},
      {R"({"packages":[{"name":"laravel/framework","version":3}]})", std::nullopt},
      {R"({"packages":[{"name":"laravel/frameworks","version":"1"}]})", std::nullopt},
      {R"({"packages":{"name":"laravel/framework"}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::create_directories(installed.parent_path());
    quarvo::testing::write_text(installed, c.json);
    EXPECT_EQ(read_composer_installed(dir.path(), "laravel/framework"), c.version) << c.json;
  }
  fs::remove(installed);
  EXPECT_EQ(read_composer_installed(dir.path(), "laravel/framework"), std::nullopt);

  EXPECT_EQ(trim_x_suffix("12.x.x"), "12");
  EXPECT_EQ(trim_x_suffix("11"), "11");
  EXPECT_EQ(trim_x_suffix("10.x"), "10");
}

TEST(ProjectFiles, EachBlueprintIsRecognisedByItsOwnFiles) {
  quarvo::testing::TempDir dir;
  const fs::path p = dir.path();
  EXPECT_FALSE(detect_framework(BlueprintKind::Wordpress, p));
  quarvo::testing::write_text((fs::create_directories(p / "public" / "wp-includes"), p / "public" / "wp-includes" / "version.php"),
                              "<?php\n$wp_version = '6.8.1';\n");
  EXPECT_TRUE(detect_framework(BlueprintKind::Wordpress, p));
  EXPECT_EQ(detect_site_version(BlueprintKind::Wordpress, p), "6.8.1");

  quarvo::testing::write_text(p / "artisan", "");
  EXPECT_FALSE(detect_framework(BlueprintKind::Laravel, p));
  fs::create_directories(p / "vendor");
  quarvo::testing::write_text(p / "vendor" / "autoload.php", "");
  EXPECT_TRUE(detect_framework(BlueprintKind::Laravel, p));

  fs::create_directories(p / "public" / "core" / "lib");
  quarvo::testing::write_text(p / "public" / "core" / "lib" / "Drupal.php", "");
  EXPECT_FALSE(detect_framework(BlueprintKind::Drupal, p));
  fs::create_directories(p / "vendor" / "drush" / "drush");
  EXPECT_TRUE(detect_framework(BlueprintKind::Drupal, p));
}

// ---- the WordPress download -----------------------------------------------------------------------

class SiteStepTest : public quarvo::testing::DataRootTest {
 protected:
  SiteStepTest()
      : certificate_(quarvo::testing::write_test_certificate(dir_.path())), server_(certificate_),
        extra_ca_(std::string(packages::kExtraCaVariable), certificate_.cert.string()),
        wordpress_(std::string(packages::endpoint_variable(packages::Endpoint::WordpressDownloads)), server_.base()) {
    testing::reset_runs();
    zip_ = quarvo::testing::read_text(fs::path(QUARVO_FIXTURES) / "blueprints" / "wordpress-tiny.zip");
    project_ = dir_ / "site";
    records::Environment env;
    env.id = "e1";
    env.name = "Site";
    env.slug = "site";
    env.path = project_.string();
    env.domain = "site.localhost";
    env.created_at = "2026-01-01T00:00:00.000Z";
    EXPECT_TRUE(records::write_envs_json(records::envs_path(), {env}));
    add_run(BlueprintKind::Wordpress, "6.1.9");
  }
  ~SiteStepTest() override { testing::reset_runs(); }

  void add_run(BlueprintKind kind, std::string version) {
    testing::reset_runs();
    BlueprintRun r;
    r.id = "r";
    r.status = "running";
    r.env_id = "e1";
    for (std::string_view id : kStepIds) r.steps.push_back({std::string(id), std::string(id), "pending", std::nullopt});
    BlueprintPlan plan;
    plan.blueprint = kind;
    plan.input.version = std::move(version);
    plan.input.admin_user = "boss";
    plan.input.admin_password = "admin-secret";
    plan.db_name = "site";
    plan.db_user = "site";
    plan.db_password = "db-secret";
    append_blueprint_run(r, plan);
  }
  void serve_release(const std::string& path, const std::string& body, const std::string& digest) {
    server_.serve(path, Reply().with_body(body));
    server_.serve(path + ".sha1", Reply().with_body(digest + "\n"));
  }
  std::vector<std::string> files_in(const fs::path& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file()) out.push_back(fs::relative(it->path(), folder).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  quarvo::testing::TestCertificate certificate_;
  FixtureServer server_;
  quarvo::testing::ScopedEnv extra_ca_;
  quarvo::testing::ScopedEnv wordpress_;
  std::string zip_;
  fs::path project_;
};

TEST_F(SiteStepTest, TheReleaseIsCheckedAgainstItsSha1ThenUnpackedIntoPublic) {
  serve_release("/wordpress-6.1.9.zip", zip_, digest_hex(zip_, EVP_sha1()));
  fs::create_directories(project_ / "public");
  const StepOutcome outcome = run(fetch_project_files(*find_run_context("r")));
  ASSERT_EQ(outcome.kind, StepOutcome::Kind::Done) << outcome.error;
  EXPECT_EQ(outcome.detail, "WordPress 6.1.9");
  EXPECT_EQ(files_in(project_ / "public"), (std::vector<std::string>{"index.php", "wp-includes/version.php"}));
  EXPECT_EQ(files_in(packages::downloads_dir()), std::vector<std::string>{});
  EXPECT_EQ(run_blueprint_input("r")->installed_version, "6.1.9");
  EXPECT_EQ(find_blueprint_run("r")->steps[4].label, "Download WordPress 6.1.9");

  // Files that are complete are recognised and not fetched again.
  server_.clear_log();
  const StepOutcome again = run(fetch_project_files(*find_run_context("r")));
  EXPECT_EQ(again.detail, "WordPress 6.1.9 already in the project");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SiteStepTest, NothingReachesTheWebRootUnlessTheWholeReleaseMatchesItsSha1) {
  struct Case {
    std::string name;
    Reply reply;
    std::string digest;
    std::string error_start;
  };
  const std::string url = server_.url("/latest.zip");
  const std::vector<Case> cases = {
      {"tampered", Reply().with_body(zip_ + "x"), digest_hex(zip_, EVP_sha1()),
       "The downloaded wordpress-latest.zip doesn't match its published checksum."},
      {"cut mid-body", Reply().with_body(zip_).with_cut_after(100), digest_hex(zip_, EVP_sha1()), "Download failed: "},
      {"missing", Reply(404), digest_hex(zip_, EVP_sha1()), "Download failed: HTTP 404 for " + url},
      {"no checksum", Reply().with_body(zip_), "nothing", "Download failed: " + url + ".sha1 holds no checksum"},
  };
  add_run(BlueprintKind::Wordpress, "latest");
  for (const auto& c : cases) {
    server_.serve("/latest.zip", c.reply);
    server_.serve("/latest.zip.sha1", Reply().with_body(c.digest));
    const StepOutcome outcome = run(fetch_project_files(*find_run_context("r")));
    ASSERT_EQ(outcome.kind, StepOutcome::Kind::Failed) << c.name;
    EXPECT_TRUE(outcome.error.starts_with(c.error_start)) << c.name << ": " << outcome.error;
    EXPECT_EQ(files_in(project_), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(files_in(packages::downloads_dir()), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(SiteStepTest, AProjectFolderWithFilesOfItsOwnIsRefusedBeforeAnyDownload) {
  fs::create_directories(project_ / "public");
  fs::create_directories(project_ / ".quarvo" / "nginx");
  quarvo::testing::write_text(project_ / ".quarvo" / "nginx" / "site.conf", "x");
  quarvo::testing::write_text(project_ / "public" / "index.html", "mine");
  const StepOutcome outcome = run(fetch_project_files(*find_run_context("r")));
  ASSERT_EQ(outcome.kind, StepOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error, project_.string() + " isn't empty (apart from .quarvo). WordPress needs an empty project folder.");
  EXPECT_TRUE(server_.requests().empty());

  records::Environment gone;
  EXPECT_TRUE(records::write_envs_json(records::envs_path(), {}));
  EXPECT_EQ(run(fetch_project_files(*find_run_context("r"))).error, "The environment was removed. Start a new setup.");
}

// ---- the home page --------------------------------------------------------------------------------

TEST_F(SiteStepTest, TheHomePageIsAskedForByTheSitesNameAtTheLoopbackAddress) {
  FixtureServer site;
  site.handle("/", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/welcome");
  });
  site.serve("/welcome", Reply().with_body("hi"));
  site.serve_redirect_chain();
  const std::string long_page = "<h1>Error</h1>" + std::string(400, 'e');
  site.serve("/broken", Reply(500).with_body(long_page));

  StepOutcome outcome = run(request_home_page(*find_run_context("r"), "Site.localhost", static_cast<uint16_t>(site.port())));
  EXPECT_EQ(outcome.detail, "Home page answers 200 OK");
  ASSERT_FALSE(site.requests().empty());
  EXPECT_EQ(site.requests()[0].header("Host"), "Site.localhost:" + std::to_string(site.port()));
  EXPECT_EQ(site.requests()[0].header("User-Agent"), "");

  // A fourth redirect in a row is a warning, as is an answer other than 200.
  site.handle("/", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/redirect/3");
  });
  outcome = run(request_home_page(*find_run_context("r"), "site.localhost", static_cast<uint16_t>(site.port())));
  EXPECT_EQ(outcome.kind, StepOutcome::Kind::Done);
  EXPECT_EQ(outcome.detail, "Warning: couldn't load the home page; see Logs");
  site.handle("/", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/broken");
  });
  outcome = run(request_home_page(*find_run_context("r"), "site.localhost", static_cast<uint16_t>(site.port())));
  EXPECT_EQ(outcome.detail, "Warning: the home page answered HTTP 500; see Logs");
  const auto log = testing::whole_log("r");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().text, "Warning: the home page answered HTTP 500: " + long_page.substr(0, 300));
  EXPECT_TRUE(log[log.size() - 2].text.starts_with("Warning: couldn't load the home page: ")) << log[log.size() - 2].text;
}

// Where the home page is asked: an https site at its own address while the HTTPS listener runs
// (asked over HTTP, it would only redirect there), else the HTTP proxy, else the web server.
TEST(HomePage, AnHttpsSiteIsAskedAtItsOwnAddressWhileHttpsRuns) {
  const core::ListenerState http{true, 8080};
  const core::ListenerState https{true, 8443};
  const core::ListenerState off{};
  struct Case {
    const char* what;
    std::optional<std::string> site_url;
    core::ListenerState http, https;
    std::string url;
    bool local_ca;
  };
  const Case cases[] = {
      {"https on", "https://shop.localhost:8443", http, https, "https://shop.localhost:8443/", true},
      {"https on, path kept", "https://shop.localhost:8443/blog/", http, https, "https://shop.localhost:8443/blog/", true},
      {"an http site", "http://shop.localhost:8080", http, https, "http://shop.localhost:8080/", false},
      {"https no longer running", "https://shop.localhost:8443", http, off, "http://shop.localhost:8080/", false},
      {"https without a port", "https://shop.localhost:8443", http, core::ListenerState{true, 0},
       "http://shop.localhost:8080/", false},
      {"no address known", std::nullopt, http, https, "http://shop.localhost:8080/", false},
      {"no proxy running", std::nullopt, off, off, "http://shop.localhost:8001/", false},
  };
  for (const auto& c : cases) {
    const HomePageAddress address = home_page_address(c.site_url, "shop.localhost", c.http, c.https, 8001);
    EXPECT_EQ(address.url, c.url) << c.what;
    EXPECT_EQ(address.local_ca, c.local_ca) << c.what;
  }
}

// ---- the finish step ------------------------------------------------------------------------------

TEST_F(SiteStepTest, TheFinishedRunIsRecordedOnTheEnvironmentWithItsPasswordsProtected) {
  struct Case {
    BlueprintKind kind;
    std::optional<std::string> admin_url;
    bool admin;
  };
  const std::vector<Case> cases = {
      {BlueprintKind::Wordpress, "http://site.localhost:8080/wp-admin/", true},
      {BlueprintKind::Drupal, "http://site.localhost:8080/user/login", true},
      {BlueprintKind::Laravel, std::nullopt, false},
  };
  for (const auto& c : cases) {
    add_run(c.kind, "latest");
    update_blueprint_plan("r", [](BlueprintPlan& p) { p.site_url = "http://site.localhost:8080"; });
    const StepOutcome outcome = run(run_finish_step(*find_run_context("r")));
    ASSERT_EQ(outcome.kind, StepOutcome::Kind::Done) << outcome.error;
    EXPECT_EQ(outcome.detail, fmt::format("{} is ready at http://site.localhost:8080", blueprint_display_name(c.kind)));
    const auto env = records::require_env("e1", "not found");
    ASSERT_TRUE(env && env->blueprint);
    EXPECT_EQ(env->template_id, std::string(blueprint_id(c.kind)));
    const records::BlueprintMeta& meta = *env->blueprint;
    EXPECT_EQ(meta.version, "latest");  // nothing installed, nothing detected: the version asked for
    EXPECT_EQ(meta.admin_url, c.admin_url);
    EXPECT_EQ(meta.admin_user.has_value(), c.admin);
    EXPECT_EQ(meta.admin_password.has_value(), c.admin);
    EXPECT_EQ(meta.db_password.plain(), "db-secret");
    EXPECT_EQ(find_blueprint_run("r")->result, meta);
    const std::string stored = quarvo::testing::read_text(records::envs_path());
    EXPECT_EQ(stored.find("db-secret"), std::string::npos);
    EXPECT_EQ(stored.find("admin-secret"), std::string::npos);
  }
  EXPECT_TRUE(records::write_envs_json(records::envs_path(), {}));
  EXPECT_EQ(run(run_finish_step(*find_run_context("r"))).error, "The environment was removed. Start a new setup.");
}

}  // namespace
}  // namespace quarvo::blueprints
