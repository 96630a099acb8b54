// Slugs, the starter page, starter files and the project configuration files.
#include <gtest/gtest.h>

#include "store/scaffold.hpp"
#include "test_support.hpp"

namespace quarvo::store {

using records::Environment;
using records::ServiceConfig;
using records::ServiceKind;

namespace {

using quarvo::testing::read_text;
using quarvo::testing::write_text;

std::vector<Environment> envs_with(std::initializer_list<const char*> slugs) {
  std::vector<Environment> out;
  for (const char* slug : slugs) {
    Environment e;
    e.slug = slug;
    out.push_back(e);
  }
  return out;
}

TEST(Slugs, FromNames) {
  struct Case {
    const char* name;
    std::vector<Environment> existing;
    const char* slug;
  };
  const Case cases[] = {
      {"My Shop!", {}, "my-shop"},
      {"  My App!  ", {}, "my-app"},
      {"\u00DCn\u00EFcode Caf\u00E9", {}, "n-code-caf"},  // accented letters separate
      {"\u212Aelvin", {}, "kelvin"},                       // KELVIN SIGN lower-cases to k
      {"---", {}, "env"},
      {"", {}, "env"},
      {"Shop 2", {}, "shop-2"},
      {"a__b--c", {}, "a-b-c"},
      {"My Shop", envs_with({"my-shop", "my-shop-2"}), "my-shop-3"},
      {"My Shop", envs_with({"my-shop-2"}), "my-shop"},
      {"env", envs_with({"env"}), "env-2"},
      {"", envs_with({"env", "env-2", "env-3"}), "env-4"},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_slug(c.name, c.existing), c.slug) << c.name;
}

TEST(WelcomePage, EscapesTheTitleOnly) {
  const std::string page = write_welcome_page("Tom & Jerry's <\"Shop\">", "a <b>bold</b> & 'plain' subtitle",
                                              "<p class=\"x\">extra</p>");
  const std::string escaped = "Tom &amp; Jerry&#39;s &lt;&quot;Shop&quot;&gt;";
  EXPECT_NE(page.find("<title>" + escaped + "</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>" + escaped + " running in Quarvo</h1><p>a <b>bold</b> & 'plain' subtitle</p>"
                      "<p class=\"x\">extra</p></div></body></html>\n"),
            std::string::npos);
  EXPECT_EQ(page.find("Jerry's"), std::string::npos);
  EXPECT_TRUE(page.starts_with("<!doctype html>\n"));
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

TEST(JsonQuote, EscapesWhatJsonRequires) {
  EXPECT_EQ(json_quote("plain"), "\"plain\"");
  EXPECT_EQ(json_quote("a \"b\" \\ c\n\t\x01"), R"("a \"b\" \\ c\n\t\u0001")");
  EXPECT_EQ(json_quote("caf\u00E9 / $x"), "\"caf\u00E9 / $x\"");
}

TEST(StarterFiles, OnlyTheBuiltInTemplatesHaveThem) {
  EXPECT_TRUE(starter_files("blank", "x", "x").empty());
  EXPECT_TRUE(starter_files("wordpress", "x", "x").empty());
  EXPECT_TRUE(starter_files("PHP", "x", "x").empty());
  EXPECT_EQ(starter_files("php-apache", "x", "x").size(), 2u);
}

TEST(StarterFiles, ExistingFilesAreKeptAndErrorsAreTheSystemsText) {
  quarvo::testing::TempDir dir;
  write_text(dir / "public" / "index.php", "mine");
  ASSERT_TRUE(write_starter_files(dir.path(), starter_files("php-apache", "Shop", "shop")));
  EXPECT_EQ(read_text(dir / "public" / "index.php"), "mine");
  EXPECT_TRUE(read_text(dir / "public" / ".htaccess").starts_with("# .htaccess is live"));

  write_text(dir / "blocked", "a file where the folder should be");
  EXPECT_EQ(write_starter_files(dir / "blocked", starter_files("static", "Shop", "shop")).error(),
            "Not a directory (os error 20)");
}

// What the installed writer was asked to create.
std::vector<std::string> CALLS;
Status record_call(const Environment& env, const ServiceConfig& service) {
  CALLS.push_back(env.id + "/" + service.id);
  if (service.name == "broken") return fail("Permission denied (os error 13)");
  return {};
}

TEST(ProjectConfigs, EveryPhpAndWebServerServiceOrOnlyTheOneAsked) {
  Environment env;
  env.id = "env-1";
  env.name = "Shop";
  for (auto [id, kind, name] : {std::tuple{"node", ServiceKind::Node, "app"}, {"php", ServiceKind::Php, "php"},
                                {"db", ServiceKind::Mysql, "db"}, {"web", ServiceKind::Nginx, "broken"},
                                {"httpd", ServiceKind::Apache, "apache"}}) {
    ServiceConfig s;
    s.id = id;
    s.kind = kind;
    s.name = name;
    env.services.push_back(s);
  }
  // Nothing installed: nothing happens.
  ensure_env_project_configs(env, std::nullopt);

  set_project_config_writer(record_call);
  CALLS.clear();
  ::testing::internal::CaptureStderr();
  ensure_env_project_configs(env, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[quarvo] couldn't create project config for broken (Shop): Permission denied (os error 13)\n");
  EXPECT_EQ(CALLS, (std::vector<std::string>{"env-1/php", "env-1/web", "env-1/httpd"}));

  CALLS.clear();
  ensure_env_project_configs(env, "node");
  ensure_env_project_configs(env, "httpd");
  EXPECT_EQ(CALLS, (std::vector<std::string>{"env-1/httpd"}));
  set_project_config_writer(nullptr);
}

}  // namespace
}  // namespace quarvo::store
