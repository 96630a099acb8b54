// Slugs, the starter page, starter files and the project configuration files.
#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "platform/files.hpp"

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

TEST(Slugs, FitOneHostNameLabel) {
  const std::string a63(63, 'a');
  const std::string word60 = std::string(60, 'b');
  struct Case {
    std::string name;
    std::vector<Environment> existing;
    std::string slug;
  };
  const Case cases[] = {
      {a63, {}, a63},
      {a63 + "a", {}, a63},
      {std::string(500, 'x'), {}, std::string(63, 'x')},
      // A cut that would end on a hyphen ends before it.
      {std::string(62, 'c') + " d", {}, std::string(62, 'c')},
      {a63, envs_with({a63.c_str()}), std::string(61, 'a') + "-2"},
      {a63, envs_with({a63.c_str(), (std::string(61, 'a') + "-2").c_str()}), std::string(61, 'a') + "-3"},
      {word60 + " xy", envs_with({(word60 + "-xy").c_str()}), word60 + "-2"},
  };
  for (const auto& c : cases) {
    const std::string slug = unique_slug(c.name, c.existing);
    EXPECT_EQ(slug, c.slug) << c.name.substr(0, 20);
    EXPECT_LE(slug.size(), 63u);
  }
  // The suffix's room grows with its digits.
  std::vector<Environment> many = envs_with({a63.c_str()});
  for (int n = 2; n <= 10; ++n) {
    const std::string slug = unique_slug(a63, many);
    EXPECT_EQ(slug, std::string(n < 10 ? 61 : 60, 'a') + "-" + std::to_string(n));
    many.push_back(envs_with({slug.c_str()})[0]);
  }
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

// What a creation made of a project folder is taken back only while it is as the creation left
// it; a folder that was there before, or that holds anything else now, stays whole.
TEST(ProjectFolders, TakenBackOnlyAsMade) {
  quarvo::testing::TempDir dir;
  const auto files = starter_files("php-apache", "Shop", "shop");
  struct Case {
    const char* what;
    std::filesystem::path existing;             // made before the creation; empty: nothing
    std::filesystem::path project;              // below the temporary folder
    std::function<void(const std::filesystem::path&)> then;  // what happens before the take-back
    bool removed;
    std::filesystem::path gone;                 // what must be gone when removed
  };
  const auto nothing = [](const std::filesystem::path&) {};
  const Case cases[] = {
      {"made with its parents", {}, "a/b/shop", nothing, true, "a"},
      {"made inside a folder that was there", "c", "c/shop", nothing, true, "c/shop"},
      {"the folder was there", "d/shop", "d/shop", nothing, false, {}},
      {"a file was added",
       {}, "e/shop", [](const std::filesystem::path& p) { write_text(p / "notes.txt", "mine"); }, false, {}},
      {"a starter file was changed",
       {}, "f/shop", [](const std::filesystem::path& p) { write_text(p / "public" / "index.php", "edited"); }, false, {}},
      {"an empty folder was added",
       {}, "g/shop", [](const std::filesystem::path& p) { std::filesystem::create_directories(p / "src"); }, true, "g"},
  };
  for (const auto& c : cases) {
    if (!c.existing.empty()) std::filesystem::create_directories(dir / c.existing.string());
    const auto project = dir / c.project.string();
    auto made = make_project_folder(project, files);
    ASSERT_TRUE(made) << c.what;
    EXPECT_TRUE(std::filesystem::is_regular_file(project / "public" / ".htaccess")) << c.what;
    c.then(project);
    EXPECT_EQ(take_back(*made), c.removed) << c.what;
    if (c.removed) {
      EXPECT_FALSE(platform::path_exists(dir / c.gone.string())) << c.what;
    } else {
      EXPECT_TRUE(std::filesystem::is_regular_file(project / "public" / ".htaccess")) << c.what;
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir / "c"));  // the parent that was there stays

  // A folder that can't be made fails with the system's text and leaves what was there.
  write_text(dir / "i" / "x", "");
  auto failed = make_project_folder(dir / "i" / "x" / "shop", files);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "i" / "x"));
}

// A creation's mark is on the disk, with every folder that leads to it, before its first starter
// file is written, and the starter files with theirs before the creation can be saved: after a
// power cut, starter files never stand without the mark, and a saved environment never lacks them.
TEST(ProjectFolders, TheMarkAndTheStarterFilesAreFlushedBeforeTheyCount) {
  quarvo::testing::TempDir dir;
  const auto project = dir / "projects" / "shop";
  const auto files = starter_files("php-apache", "Shop", "shop");
  struct Flush {
    std::filesystem::path folder;
    bool mark_there;
    size_t starter_files_there;
  };
  std::vector<Flush> flushes;
  platform::testing::set_folder_sync_observer([&](const std::filesystem::path& folder) {
    size_t there = 0;
    for (const auto& f : files) there += platform::path_exists(project / f.path) ? 1 : 0;
    flushes.push_back({folder, platform::path_exists(project / ".quarvo" / std::string(kCreationMarkFile)), there});
  });
  auto made = make_project_folder(project, files, CreationMark{"php-apache", "Shop", "shop"});
  platform::testing::set_folder_sync_observer(nullptr);
  ASSERT_TRUE(made) << made.error();
  const auto flushed = [&](const std::filesystem::path& folder, size_t starter_files_there) {
    return std::any_of(flushes.begin(), flushes.end(), [&](const Flush& f) {
      return f.folder == folder && f.mark_there && f.starter_files_there == starter_files_there;
    });
  };
  // The mark's folder and every folder the creation made above it, before any starter file.
  for (const auto& folder : {project / ".quarvo", project, dir / "projects", dir.path()}) {
    EXPECT_TRUE(flushed(folder, 0)) << folder;
  }
  // The last starter file's folder and those above it, once every starter file was there.
  for (const auto& folder : {project / "public", project, dir / "projects"}) {
    EXPECT_TRUE(flushed(folder, files.size())) << folder;
  }
  std::vector<std::filesystem::path> unfinished;
  for (const auto& f : flushes) {
    if (!f.mark_there) unfinished.push_back(f.folder);
  }
  EXPECT_TRUE(unfinished.empty()) << ::testing::PrintToString(unfinished);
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
