#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/data_root.hpp"
#include "packages/package_files.hpp"
#include "packages_fixture.hpp"
#include "platform/files.hpp"

namespace quarvo::packages {
namespace {

using quarvo::testing::read_text;
using quarvo::testing::write_text;

class PackageFilesTest : public testing::PackagesTest {};

// One custom entry as a user's file holds it; cases change one piece of the text.
constexpr std::string_view kEntry =
    R"j({"id":"php-8.4.1","kind":"php","name":"PHP","version":"8.4.1","description":"PHP 8.4.1 (custom download)",)j"
    R"("platform":"win32","arch":"x64","downloadUrl":"https://example.test/php-8.4.1.zip","archive":"zip",)"
    R"("stripComponents":0,"binPath":"php.exe","defaultPort":9000,"isServer":false,"source":"url"})";

std::string with(std::string_view from, std::string_view to) {
  std::string text(kEntry);
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(PackageFilesTest, WhatTheCustomListReads) {
  const std::string one = "[" + std::string(kEntry) + "]";
  struct Case {
    std::string_view name;
    std::string text;
    size_t count;
  };
  const Case cases[] = {
      {"one entry", one, 1},
      {"empty list", "[]", 0},
      {"white space around", " \r\n\t" + one + "\n\t ", 1},
      {"byte-order mark", "\xEF\xBB\xBF" + one, 0},
      {"text after the list", one + " x", 0},
      {"two lists", one + one, 0},
      {"not a list", std::string(kEntry), 0},
      {"empty file", "", 0},
      {"invalid UTF-8", "[" + with("\"PHP\"", "\"PH\xE9\"") + "]", 0},
      {"a key given twice", "[" + with(R"("name":"PHP")", R"("name":"PHP","name":"PHP")") + "]", 0},
      {"no stripComponents", "[" + with(R"("stripComponents":0,)", "") + "]", 0},
      {"stripComponents null", "[" + with(R"("stripComponents":0)", R"("stripComponents":null)") + "]", 0},
      {"stripComponents negative", "[" + with(R"("stripComponents":0)", R"("stripComponents":-1)") + "]", 0},
      {"kind in capitals", "[" + with(R"("kind":"php")", R"("kind":"PHP")") + "]", 0},
      {"kind not a kind", "[" + with(R"("kind":"php")", R"("kind":"hhvm")") + "]", 0},
      {"name null", "[" + with(R"("name":"PHP")", R"("name":null)") + "]", 0},
      {"isServer as text", "[" + with(R"("isServer":false)", R"("isServer":"false")") + "]", 0},
      {"defaultPort too large", "[" + with(R"("defaultPort":9000)", R"("defaultPort":70000)") + "]", 0},
      {"defaultPort null", "[" + with(R"("defaultPort":9000)", R"("defaultPort":null)") + "]", 1},
      {"no defaultPort", "[" + with(R"("defaultPort":9000,)", "") + "]", 1},
      {"no source", "[" + with(R"(,"source":"url")", "") + "]", 1},
      {"source null", "[" + with(R"("source":"url")", R"("source":null)") + "]", 0},
      {"an unknown key", "[" + with(R"("source":"url")", R"("source":"url","extra":[1])") + "]", 1},
      {"one good entry and one bad", "[" + std::string(kEntry) + "," + with(R"("binPath":"php.exe",)", "") + "]", 0},
  };
  for (const auto& c : cases) {
    write_text(custom_file(), c.text);
    EXPECT_EQ(load_custom_catalog().size(), c.count) << c.name;
  }
}

TEST_F(PackageFilesTest, DefaultsOfTheOptionalKeys) {
  write_text(custom_file(), "[" + with(R"("defaultPort":9000,)", "") + "," +
                                with(R"(,"source":"url")", "") + "]");
  const auto list = load_custom_catalog();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].default_port, std::nullopt);
  EXPECT_EQ(list[0].source, "url");
  EXPECT_EQ(list[1].default_port, 9000);
  EXPECT_EQ(list[1].source, "builtin");
}

TEST_F(PackageFilesTest, MissingFilesAreEmptyListsAndStayMissing) {
  EXPECT_TRUE(load_custom_catalog().empty());
  EXPECT_TRUE(load_installed().empty());
  EXPECT_FALSE(platform::path_exists(custom_file()));
  EXPECT_FALSE(platform::path_exists(installed_file()));
  // A folder in a file's place reads as an empty list too.
  std::filesystem::create_directory(installed_file());
  EXPECT_TRUE(load_installed().empty());
}

TEST_F(PackageFilesTest, WhatTheRegistryReads) {
  constexpr std::string_view kRow =
      R"({"catalogId":"php-8.3","version":"8.3.12","dir":"/p/php-8.3","installedAt":"2026-01-02T03:04:05.678Z"})";
  struct Case {
    std::string_view name;
    std::string text;
    size_t count;
  };
  const Case cases[] = {
      {"one row", "[" + std::string(kRow) + "]", 1},
      {"no installedAt", R"([{"catalogId":"php-8.3","version":"8.3.12","dir":"/p/php-8.3"}])", 0},
      {"dir null", R"([{"catalogId":"a","version":"1","dir":null,"installedAt":"t"}])", 0},
      {"catalogId twice", R"([{"catalogId":"a","catalogId":"a","version":"1","dir":"/d","installedAt":"t"}])", 0},
      {"an unknown key", R"([{"catalogId":"a","version":"1","dir":"/d","installedAt":"t","size":3}])", 1},
      {"byte-order mark", "\xEF\xBB\xBF[" + std::string(kRow) + "]", 0},
  };
  for (const auto& c : cases) {
    write_text(installed_file(), c.text);
    EXPECT_EQ(load_installed().size(), c.count) << c.name;
  }
}

TEST_F(PackageFilesTest, FileForms) {
  auto e = testing::PackagesTest::entry("node-23.1.0", ServiceKind::Node, "23.1.0", "node.exe");
  e.description = "Tab\there \"quoted\" caf\xC3\xA9";
  auto ported = testing::PackagesTest::entry("redis-7", ServiceKind::Redis, "7", "redis-server.exe");
  ported.default_port = 6379;
  ported.is_server = true;
  ported.strip_components = 2;
  ASSERT_TRUE(save_custom_packages({e, ported}));
  EXPECT_EQ(read_text(custom_file()),
            "[\n"
            "  {\n"
            "    \"id\": \"node-23.1.0\",\n"
            "    \"kind\": \"node\",\n"
            "    \"name\": \"Test\",\n"
            "    \"version\": \"23.1.0\",\n"
            "    \"description\": \"Tab\\there \\\"quoted\\\" caf\xC3\xA9\",\n"
            "    \"platform\": \"win32\",\n"
            "    \"arch\": \"x64\",\n"
            "    \"downloadUrl\": \"https://example.test/a.zip\",\n"
            "    \"archive\": \"zip\",\n"
            "    \"stripComponents\": 0,\n"
            "    \"binPath\": \"node.exe\",\n"
            "    \"isServer\": false,\n"
            "    \"source\": \"url\"\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"redis-7\",\n"
            "    \"kind\": \"redis\",\n"
            "    \"name\": \"Test\",\n"
            "    \"version\": \"7\",\n"
            "    \"description\": \"\",\n"
            "    \"platform\": \"win32\",\n"
            "    \"arch\": \"x64\",\n"
            "    \"downloadUrl\": \"https://example.test/a.zip\",\n"
            "    \"archive\": \"zip\",\n"
            "    \"stripComponents\": 2,\n"
            "    \"binPath\": \"redis-server.exe\",\n"
            "    \"defaultPort\": 6379,\n"
            "    \"isServer\": true,\n"
            "    \"source\": \"url\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(load_custom_catalog(), (std::vector<CatalogEntry>{e, ported}));

  const InstalledPackage row{"php-8.3", "8.3.12", "/data/packages/php-8.3", "2026-01-02T03:04:05.678Z"};
  ASSERT_TRUE(save_installed({row}));
  EXPECT_EQ(read_text(installed_file()),
            "[\n"
            "  {\n"
            "    \"catalogId\": \"php-8.3\",\n"
            "    \"version\": \"8.3.12\",\n"
            "    \"dir\": \"/data/packages/php-8.3\",\n"
            "    \"installedAt\": \"2026-01-02T03:04:05.678Z\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(load_installed(), std::vector<InstalledPackage>{row});

  ASSERT_TRUE(save_custom_packages({}));
  ASSERT_TRUE(save_installed({}));
  EXPECT_EQ(read_text(custom_file()), "[]");
  EXPECT_EQ(read_text(installed_file()), "[]");
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root()), {}), 2);
}

TEST_F(PackageFilesTest, CompactAnswers) {
  auto e = testing::PackagesTest::entry("caddy-2.9", ServiceKind::Caddy, "2.9", "caddy.exe");
  EXPECT_EQ(package_record_json(e),
            R"({"id":"caddy-2.9","kind":"caddy","name":"Test","version":"2.9","description":"",)"
            R"("platform":"win32","arch":"x64","downloadUrl":"https://example.test/a.zip","archive":"zip",)"
            R"("stripComponents":0,"binPath":"caddy.exe","isServer":false,"source":"url"})");
  e.default_port = 2019;
  e.is_server = true;
  EXPECT_EQ(catalog_entry_serialize(e),
            R"({"id":"caddy-2.9","kind":"caddy","name":"Test","version":"2.9","description":"",)"
            R"("platform":"win32","arch":"x64","downloadUrl":"https://example.test/a.zip","archive":"zip",)"
            R"("stripComponents":0,"binPath":"caddy.exe","defaultPort":2019,"isServer":true,"source":"url"})");
  EXPECT_EQ(installed_package_json({"a", "1", "C:\\q\\a", "t"}),
            R"({"catalogId":"a","version":"1","dir":"C:\\q\\a","installedAt":"t"})");
}

TEST_F(PackageFilesTest, UnknownKeysAndNullPortsAreGoneAfterASave) {
  write_text(custom_file(), "[" + with(R"("defaultPort":9000)", R"("defaultPort":null,"extra":1)") + "]");
  auto list = load_custom_catalog();
  ASSERT_EQ(list.size(), 1u);
  ASSERT_TRUE(save_custom_packages(list));
  const std::string text = read_text(custom_file());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("defaultPort"), std::string::npos);
}

TEST_F(PackageFilesTest, SavingCreatesTheDataRoot) {
  const auto deep = root() / "not" / "yet";
  core::testing::reset_data_root();
  core::set_data_root(deep);
  ASSERT_TRUE(save_installed({}));
  ASSERT_TRUE(save_custom_packages({}));
  EXPECT_EQ(read_text(deep / "installed.json"), "[]");
  EXPECT_EQ(read_text(deep / "catalog.custom.json"), "[]");
}

TEST_F(PackageFilesTest, WriteFailuresLeaveTheTargetAsItWas) {
  ASSERT_TRUE(save_installed({{"a", "1", "/d", "t"}}));
  const std::string before = read_text(installed_file());

  // The temporary file can't be written: a folder holds its name.
  std::filesystem::create_directory(platform::pid_temp_path(installed_file()));
  EXPECT_EQ(save_installed({}).error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_text(installed_file()), before);
  std::filesystem::remove(platform::pid_temp_path(installed_file()));

  // The rename fails: a folder holds the target's name.
  std::filesystem::create_directories(custom_file() / "x");
  EXPECT_EQ(save_custom_packages({}).error(), "Is a directory (os error 21)");
  EXPECT_FALSE(platform::path_exists(platform::pid_temp_path(custom_file())));

  // Parent folders can't be made: a file stands in the way.
  write_text(root() / "file", "x");
  core::testing::reset_data_root();
  core::set_data_root(root() / "file" / "quarvo");
  EXPECT_EQ(save_installed({}).error(), "Not a directory (os error 20)");
}

TEST_F(PackageFilesTest, AStaleTemporaryFileIsHarmless) {
  write_text(platform::pid_temp_path(installed_file()), "garbage");
  ASSERT_TRUE(save_installed({{"a", "1", "/d", "t"}}));
  EXPECT_EQ(load_installed().size(), 1u);
  write_text(platform::pid_temp_path(installed_file()), "garbage");
  EXPECT_EQ(load_installed().size(), 1u);
  ASSERT_TRUE(save_installed({}));
  EXPECT_EQ(read_text(installed_file()), "[]");
}

TEST_F(PackageFilesTest, ChangesRefuseAFileThatCantBeRead) {
  const auto append_row = [](std::vector<InstalledPackage>& rows) -> Result<ListChange> {
    rows.push_back({"b", "2", "/e", "t"});
    return ListChange::Save;
  };
  const auto append_entry = [](std::vector<CatalogEntry>& list) -> Result<ListChange> {
    list.push_back(testing::PackagesTest::entry("x-1", ServiceKind::Custom, "1"));
    return ListChange::Save;
  };
  const std::string_view damaged[] = {
      "[{\"catalogId\":",
      R"([{"catalogId":"a","version":"1","dir":"/d"}])",
      "\xEF\xBB\xBF[]",
      "{}",
  };
  for (std::string_view text : damaged) {
    write_text(installed_file(), text);
    write_text(custom_file(), text);
    const auto refused_row = change_installed(append_row);
    ASSERT_FALSE(refused_row) << text;
    EXPECT_TRUE(refused_row.error().starts_with("Couldn't read installed.json (")) << refused_row.error();
    EXPECT_TRUE(refused_row.error().ends_with("); nothing was changed.")) << refused_row.error();
    const auto refused_entry = change_custom_catalog(append_entry);
    ASSERT_FALSE(refused_entry) << text;
    EXPECT_TRUE(refused_entry.error().starts_with("Couldn't read catalog.custom.json (")) << refused_entry.error();
    EXPECT_TRUE(refused_entry.error().ends_with("); nothing was changed.")) << refused_entry.error();
    EXPECT_EQ(read_text(installed_file()), text);
    EXPECT_EQ(read_text(custom_file()), text);
  }
  write_text(installed_file(), R"([{"catalogId":"a","version":"1","dir":"/d"}])");
  EXPECT_EQ(change_installed(append_row).error(),
            "Couldn't read installed.json (element 0: missing field `installedAt`); nothing was changed.");
  std::filesystem::remove(custom_file());
  std::filesystem::create_directory(custom_file());
  EXPECT_EQ(change_custom_catalog(append_entry).error(),
            "Couldn't read catalog.custom.json (Is a directory (os error 21)); nothing was changed.");
}

TEST_F(PackageFilesTest, ChangesOfMissingFilesAndKeptLists) {
  const auto keep = [](std::vector<InstalledPackage>&) -> Result<ListChange> { return ListChange::Keep; };
  ASSERT_TRUE(change_installed(keep));
  EXPECT_FALSE(platform::path_exists(installed_file()));

  const auto refuse = [](std::vector<InstalledPackage>& rows) -> Result<ListChange> {
    rows.clear();
    return fail(std::string("No."));
  };
  ASSERT_TRUE(save_installed({{"a", "1", "/d", "t"}}));
  EXPECT_EQ(change_installed(refuse).error(), "No.");
  EXPECT_EQ(load_installed().size(), 1u);

  std::filesystem::remove(installed_file());
  const auto add = [](std::vector<InstalledPackage>& rows) -> Result<ListChange> {
    EXPECT_TRUE(rows.empty());
    rows.push_back({"b", "2", "/e", "t"});
    return ListChange::Save;
  };
  ASSERT_TRUE(change_installed(add));
  EXPECT_EQ(load_installed(), (std::vector<InstalledPackage>{{"b", "2", "/e", "t"}}));
}

TEST_F(PackageFilesTest, ConcurrentRegistryChangesKeepEveryRow) {
  constexpr int kThreads = 8;
  constexpr int kRowsEach = 10;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &start] {
      start.arrive_and_wait();
      for (int i = 0; i < kRowsEach; ++i) {
        const std::string id = "pkg-" + std::to_string(t) + "-" + std::to_string(i);
        const auto add = [&id](std::vector<InstalledPackage>& rows) -> Result<ListChange> {
          rows.push_back({id, "1", "/d/" + id, "t"});
          return ListChange::Save;
        };
        EXPECT_TRUE(change_installed(add));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const auto& row : load_installed()) ids.insert(row.catalog_id);
  EXPECT_EQ(ids.size(), size_t{kThreads * kRowsEach});
}

TEST(PackageFilesWithoutDataRoot, UseTheWorkingFolder) {
  core::testing::reset_data_root();
  EXPECT_EQ(custom_catalog_path(), "catalog.custom.json");
  EXPECT_EQ(installed_path(), "installed.json");
}

}  // namespace
}  // namespace quarvo::packages
