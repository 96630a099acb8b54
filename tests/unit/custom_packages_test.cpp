#include <latch>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/data_root.hpp"
#include "json/value.hpp"
#include "packages/catalog.hpp"
#include "packages/common.hpp"
#include "packages/custom.hpp"
#include "packages/package_files.hpp"
#include "packages_fixture.hpp"
#include "platform/files.hpp"
#include "util/utf8.hpp"

namespace quarvo::packages {
namespace {

using quarvo::testing::read_text;
using quarvo::testing::write_text;

class CustomPackagesTest : public testing::PackagesTest {
 protected:
  static AddCustomPackageInput input(ServiceKind kind, std::string version,
                                     std::string url = "https://example.test/pkg.zip",
                                     std::string bin_path = "", std::string name = "") {
    return {kind, std::move(name), std::move(version), std::move(url), std::move(bin_path), std::nullopt};
  }
  // The id a new entry of the kind, version and source gets against the current custom list.
  static std::string id_for(ServiceKind kind, std::string version, std::string source = "url") {
    return register_local_package(new_package_entry(kind, "", std::move(version), std::move(source)),
                                  load_custom_catalog());
  }
};

TEST(AddCustomPackageInputReader, Records) {
  const auto read = [](std::string_view text) {
    return read_add_custom_package_input(json::parse(text).value());
  };
  const AddCustomPackageInput full{ServiceKind::Node, "N", "22.1.0", "https://x/n.zip", "node.exe", 3000};
  const AddCustomPackageInput no_port{ServiceKind::Node, "N", "22.1.0", "https://x/n.zip", "node.exe", std::nullopt};
  struct Case {
    std::string_view text;
    Result<AddCustomPackageInput> expected;
  };
  const Case cases[] = {
      {R"({"kind":"node","name":"N","version":"22.1.0","downloadUrl":"https://x/n.zip","binPath":"node.exe","defaultPort":3000})", full},
      {R"({"binPath":"node.exe","downloadUrl":"https://x/n.zip","version":"22.1.0","name":"N","kind":"node","extra":true})", no_port},
      {R"({"kind":"node","name":"N","version":"22.1.0","downloadUrl":"https://x/n.zip","binPath":"node.exe","defaultPort":null})", no_port},
      {R"({})", fail(std::string("missing field `kind`"))},
      {R"({"kind":"node","binPath":""})", fail(std::string("missing field `name`"))},
      {R"({"kind":"node","name":"","downloadUrl":"","binPath":""})", fail(std::string("missing field `version`"))},
      {R"({"kind":"node","name":"","version":"1","binPath":""})", fail(std::string("missing field `downloadUrl`"))},
      {R"({"kind":"node","name":"","version":"1","downloadUrl":""})", fail(std::string("missing field `binPath`"))},
      {R"({"kind":"node","kind":"php","name":"","version":"1","downloadUrl":"","binPath":""})", fail(std::string("duplicate field `kind`"))},
      {R"({"kind":"Node","name":"","version":"1","downloadUrl":"","binPath":""})",
       fail(std::string("unknown variant `Node`, expected one of `node`, `php`, `python`, `mysql`, `postgres`, `redis`, `mongodb`, `caddy`, `nginx`, `apache`, `phpmyadmin`, `mailpit`, `custom`"))},
      {R"({"kind":1,"name":"","version":"1","downloadUrl":"","binPath":""})", fail(std::string("invalid type: integer `1`, expected a string"))},
      {R"({"kind":"node","name":null,"version":"1","downloadUrl":"","binPath":""})", fail(std::string("invalid type: null, expected a string"))},
      {R"({"kind":"node","name":"","version":8.3,"downloadUrl":"","binPath":""})", fail(std::string("invalid type: floating point `8.3`, expected a string"))},
      {R"({"kind":"node","name":"","version":"1","downloadUrl":"","binPath":"","defaultPort":65536})", fail(std::string("invalid value: integer `65536`, expected u16"))},
      // The same values as an array in declared order, the port optional at the end.
      {R"(["node","N","22.1.0","https://x/n.zip","node.exe"])", no_port},
      {R"(["node","N","22.1.0","https://x/n.zip","node.exe",3000])", full},
      {R"(["node","N","22.1.0","https://x/n.zip","node.exe",null])", no_port},
      {R"(["node","N","22.1.0","https://x/n.zip"])",
       fail(std::string("invalid length 4, expected struct AddCustomPackageInput with 6 elements"))},
      {R"([])", fail(std::string("invalid length 0, expected struct AddCustomPackageInput with 6 elements"))},
      {R"(["node","N","22.1.0","https://x/n.zip","node.exe",3000,"more"])",
       fail(std::string("invalid length 7, expected struct AddCustomPackageInput with 6 elements"))},
      {R"(["Node","N","22.1.0","https://x/n.zip","node.exe"])",
       fail(std::string("element 0: unknown variant `Node`, expected one of `node`, `php`, `python`, `mysql`, `postgres`, `redis`, `mongodb`, `caddy`, `nginx`, `apache`, `phpmyadmin`, `mailpit`, `custom`"))},
      {R"(["node","N",22,"https://x/n.zip","node.exe"])",
       fail(std::string("element 2: invalid type: integer `22`, expected a string"))},
      {R"(["node","N","22.1.0","https://x/n.zip","node.exe",70000])",
       fail(std::string("element 5: invalid value: integer `70000`, expected u16"))},
      {R"("node")", fail(std::string("invalid type: string \"node\", expected struct AddCustomPackageInput"))},
      {R"(5)", fail(std::string("invalid type: integer `5`, expected struct AddCustomPackageInput"))},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.expected) << c.text;
}

TEST(PackageHelpers, NormalizeBinPath) {
  const auto refused = [](std::string_view rest) {
    return fail("\"" + std::string(rest) + "\" must be a path relative to the package folder.");
  };
  struct Case {
    std::string_view typed;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {"php.exe", std::string("php.exe")},
      {"  bin\\httpd.exe\t", std::string("bin/httpd.exe")},
      {".\\tools\\app.exe", std::string("tools/app.exe")},
      {"././a/./b.exe", std::string("a/./b.exe")},
      {"a/...b/c..", std::string("a/...b/c..")},
      {"./", refused("")},
      {"  ", refused("")},
      {"../php.exe", refused("../php.exe")},
      {"bin/../../x", refused("bin/../../x")},
      {"bin/..", refused("bin/..")},
      {"/usr/bin/php", refused("/usr/bin/php")},
      {"C:\\php\\php.exe", refused("C:/php/php.exe")},
      {"c:php.exe", refused("c:php.exe")},
      {"\\\\server\\share\\php.exe", refused("//server/share/php.exe")},
      {"\\\\?\\C:\\php.exe", refused("//?/C:/php.exe")},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_bin_path(c.typed), c.expected) << c.typed;
}

TEST(PackageHelpers, NamesAndKinds) {
  EXPECT_EQ(package_name_or_default(ServiceKind::Mysql, std::nullopt), "MariaDB");
  EXPECT_EQ(package_name_or_default(ServiceKind::Phpmyadmin, " \t"), "phpMyAdmin");
  EXPECT_EQ(package_name_or_default(ServiceKind::Node, "  My Node "), "My Node");
  EXPECT_EQ(kind_from_json_value(json::Value("postgres")), ServiceKind::Postgres);
  EXPECT_EQ(kind_from_json_value(json::Value(nullptr)).error(), "invalid type: null, expected a string");
}

TEST_F(CustomPackagesTest, PackagesFolder) {
  EXPECT_EQ(packages_dir(), root() / "packages");
  core::testing::reset_data_root();
  EXPECT_EQ(packages_dir(), "packages");
}

TEST_F(CustomPackagesTest, AddressAndArchiveChecks) {
  constexpr std::string_view kScheme = "Download URL must start with https://.";
  constexpr std::string_view kArchive = "Only .zip and .tar.gz downloads are supported.";
  struct Case {
    std::string_view url;
    Result<std::string> archive;  // the stored archive, or the failure
  };
  const Case cases[] = {
      {"https://example.test/a.zip", std::string("zip")},
      {"HTTPS://EXAMPLE.TEST/A.ZIP", std::string("zip")},
      {"https://example.test/a.tar.gz", std::string("tar.gz")},
      {"https://example.test/a.TGZ", std::string("tar.gz")},
      // Plain http is refused before its archive is looked at: the installer never downloads it.
      {"http://example.test/a.zip", fail(std::string(kScheme))},
      {"  HTTP://example.test/a.tgz", fail(std::string(kScheme))},
      {"http://example.test/a.7z", fail(std::string(kScheme))},
      {"  https://example.test/a.zip?token=1#top  ", std::string("zip")},
      {"https://example.test/a.tgz#frag", std::string("tar.gz")},
      {"https://example.test/get?file=a.zip", fail(std::string(kArchive))},
      {"https://example.test/a.tar", fail(std::string(kArchive))},
      {"https://example.test/a.zip.sig", fail(std::string(kArchive))},
      {"https://example.test/a.7z", fail(std::string(kArchive))},
      {"ftp://example.test/a.zip", fail(std::string(kScheme))},
      {"example.test/a.zip", fail(std::string(kScheme))},
      {"file:///C:/a.zip", fail(std::string(kScheme))},
      {"", fail(std::string(kScheme))},
      {"   ", fail(std::string(kScheme))},
  };
  for (const auto& c : cases) {
    const auto added = add_custom_package(input(ServiceKind::Php, "1.0", std::string(c.url)));
    ASSERT_EQ(added.has_value(), c.archive.has_value()) << c.url << (added ? "" : added.error());
    if (added) {
      EXPECT_EQ(added->archive, *c.archive) << c.url;
      EXPECT_EQ(added->download_url, util::trim(c.url)) << c.url;
    } else {
      EXPECT_EQ(added.error(), c.archive.error()) << c.url;
    }
  }
  EXPECT_EQ(load_custom_catalog().size(), 6u);
}

TEST_F(CustomPackagesTest, OtherChecksInOrder) {
  struct Case {
    AddCustomPackageInput in;
    std::string error;
  };
  const Case cases[] = {
      {input(ServiceKind::Php, "   "), "Version is required."},
      {input(ServiceKind::Php, "", "ftp://x/a.zip"), "Download URL must start with https://."},
      {input(ServiceKind::Php, "", "https://x/a.rar"), "Only .zip and .tar.gz downloads are supported."},
      {input(ServiceKind::Custom, "1", "https://x/a.zip", " "), "Enter the executable's file name (e.g. app.exe)."},
      {input(ServiceKind::Custom, "", "https://x/a.zip", ""), "Version is required."},
      {input(ServiceKind::Php, "8", "https://x/a.zip", "../php.exe"), "\"../php.exe\" must be a path relative to the package folder."},
      {input(ServiceKind::Php, "8", "https://x/a.zip", "./"), "\"\" must be a path relative to the package folder."},
  };
  for (const auto& c : cases) EXPECT_EQ(add_custom_package(c.in).error(), c.error) << c.error;
  EXPECT_FALSE(platform::path_exists(custom_file()));
}

TEST_F(CustomPackagesTest, EntriesMade) {
  struct Case {
    AddCustomPackageInput in;
    std::string id, name, version, bin_path, description;
    std::optional<uint16_t> port;
    bool is_server;
  };
  auto node_port = input(ServiceKind::Node, "21.0.0");
  node_port.default_port = 3000;
  auto redis_port = input(ServiceKind::Redis, "7.2");
  redis_port.default_port = 0;
  const Case cases[] = {
      {input(ServiceKind::Mysql, "10.6.20"), "mysql-10.6.20", "MariaDB", "10.6.20", "bin/mariadbd.exe", "MariaDB 10.6.20 (custom download)", 3306, true},
      {input(ServiceKind::Caddy, "2.9.1"), "caddy-2.9.1", "Caddy", "2.9.1", "caddy.exe", "Caddy 2.9.1 (custom download)", 2019, true},
      {input(ServiceKind::Node, "21.0.0"), "node-21.0.0", "Node.js", "21.0.0", "node.exe", "Node.js 21.0.0 (custom download)", std::nullopt, false},
      {node_port, "node-21.0.0-2", "Node.js", "21.0.0", "node.exe", "Node.js 21.0.0 (custom download)", 3000, true},
      {redis_port, "redis-7.2", "Redis", "7.2", "redis-server.exe", "Redis 7.2 (custom download)", 0, true},
      {input(ServiceKind::Nginx, "1.27.3"), "nginx-1.27.3", "Nginx", "1.27.3", "nginx.exe", "Nginx 1.27.3 (custom download)", std::nullopt, true},
      {input(ServiceKind::Phpmyadmin, "5.2.2"), "phpmyadmin-5.2.2", "phpMyAdmin", "5.2.2", "index.php", "phpMyAdmin 5.2.2 (custom download)", std::nullopt, false},
      {input(ServiceKind::Postgres, " 16.4 ", "https://x/pg.zip", "", "  "), "postgres-16.4", "PostgreSQL", "16.4", "bin/postgres.exe", "PostgreSQL 16.4 (custom download)", 5432, true},
      {input(ServiceKind::Php, "v8.3.12", "https://x/php.zip", " bin\\php.exe ", " My PHP "), "php-v8.3.12", "My PHP", "v8.3.12", "bin/php.exe", "My PHP v8.3.12 (custom download)", std::nullopt, false},
      {input(ServiceKind::Custom, "1.0", "https://x/app.zip", ".\\tools\\app.exe"), "custom-1.0", "Custom", "1.0", "tools/app.exe", "Custom 1.0 (custom download)", std::nullopt, false},
  };
  std::vector<CatalogEntry> made;
  for (const auto& c : cases) {
    const auto added = add_custom_package(c.in);
    ASSERT_TRUE(added) << c.id << ": " << added.error();
    EXPECT_EQ(added->id, c.id);
    EXPECT_EQ(added->name, c.name) << c.id;
    EXPECT_EQ(added->version, c.version) << c.id;
    EXPECT_EQ(added->bin_path, c.bin_path) << c.id;
    EXPECT_EQ(added->description, c.description) << c.id;
    EXPECT_EQ(added->default_port, c.port) << c.id;
    EXPECT_EQ(added->is_server, c.is_server) << c.id;
    EXPECT_EQ(added->source, "url") << c.id;
    EXPECT_EQ(added->platform, "win32") << c.id;
    EXPECT_EQ(added->arch, "x64") << c.id;
    EXPECT_EQ(added->strip_components, 0u) << c.id;
    made.push_back(*added);
  }
  EXPECT_EQ(load_custom_catalog(), made);
  EXPECT_EQ(find_catalog_entry("php-v8.3.12"), made[8]);
}

TEST_F(CustomPackagesTest, CommandAnswer) {
  const auto answer = packages_add_custom(input(ServiceKind::Redis, "7.4.1", "https://x/redis.zip"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer,
            R"({"id":"redis-7.4.1","kind":"redis","name":"Redis","version":"7.4.1",)"
            R"j("description":"Redis 7.4.1 (custom download)","platform":"win32","arch":"x64",)j"
            R"("downloadUrl":"https://x/redis.zip","archive":"zip","stripComponents":0,)"
            R"("binPath":"redis-server.exe","defaultPort":6379,"isServer":true,"source":"url"})");
  EXPECT_EQ(packages_add_custom(input(ServiceKind::Redis, "")).error(), "Version is required.");
}

TEST_F(CustomPackagesTest, VersionSlugs) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"8.3.12", "php-8.3.12"},
      {"RC 1", "php-rc-1"},
      {"1.2_beta+3", "php-1.2-beta-3"},
      {"--2--", "php-2"},
      {"+++", "php-unknown"},
      {"", "php-unknown"},
      {"\xC3\x9C" "2", "php-2"},                  // Ü2
      {"2\xC3\xA9\xC3\xA9" "x", "php-2-x"},       // a run of non-ASCII letters is one hyphen
      {"  V8.3.12-NTS  ", "php-v8.3.12-nts"},
      {"\xE2\x84\xAA" "1", "php-k1"},             // KELVIN SIGN lower-cases to k
      {"\xC4\xB0" "1", "php-i-1"},                // capital I with dot: i and a combining dot
  };
  for (const auto& [version, id] : cases) EXPECT_EQ(id_for(ServiceKind::Php, std::string(version)), id) << version;
}

TEST_F(CustomPackagesTest, IdsAvoidEveryTakenId) {
  // Built-in ids of every platform are taken.
  EXPECT_EQ(id_for(ServiceKind::Caddy, "2"), "caddy-2-2");
  EXPECT_EQ(id_for(ServiceKind::Node, "22"), "node-22-2");
  EXPECT_EQ(id_for(ServiceKind::Caddy, "2", "local"), "caddy-2-local");
  // So are the ids of the system's own builds, whether or not this system has the build.
  EXPECT_EQ(id_for(ServiceKind::Php, "8.2-system"), "php-8.2-system-2");
  EXPECT_EQ(id_for(ServiceKind::Php, " 8.2 SYSTEM ", "release"), "php-8.2-system-2");
  EXPECT_EQ(id_for(ServiceKind::Php, "8.2-system", "local"), "php-8.2-system-local");
  EXPECT_EQ(id_for(ServiceKind::Mysql, "system"), "mysql-system-2");

  ASSERT_TRUE(save_custom_packages({entry("php-8.3.12", ServiceKind::Php, "8.3.12"),
                                    entry("PHP-8.3.13", ServiceKind::Php, "8.3.13")}));
  EXPECT_EQ(id_for(ServiceKind::Php, "8.3.12", "local"), "php-8.3.12-local");
  EXPECT_EQ(id_for(ServiceKind::Php, "8.3.12", "url"), "php-8.3.12-2");
  EXPECT_EQ(id_for(ServiceKind::Php, "8.3.12", "release"), "php-8.3.12-2");
  EXPECT_EQ(id_for(ServiceKind::Php, "8.3.13"), "php-8.3.13");  // ids compare case and all

  // Entries of other platforms in the custom list are taken too.
  auto linux_entry = entry("php-8.3.12-local", ServiceKind::Php, "8.3.12");
  linux_entry.platform = "linux";
  ASSERT_TRUE(save_custom_packages({entry("php-8.3.12", ServiceKind::Php, "8.3.12"), linux_entry,
                                    entry("php-8.3.12-2", ServiceKind::Php, "8.3.12")}));
  EXPECT_EQ(id_for(ServiceKind::Php, "8.3.12", "local"), "php-8.3.12-local-2");
  EXPECT_EQ(id_for(ServiceKind::Php, "8.3.12", "url"), "php-8.3.12-3");
}

TEST_F(CustomPackagesTest, TheSameAddressTwiceMakesTwoEntries) {
  const auto in = input(ServiceKind::Php, "8.4.2", "https://x/php-8.4.2.zip");
  EXPECT_EQ(add_custom_package(in)->id, "php-8.4.2");
  EXPECT_EQ(add_custom_package(in)->id, "php-8.4.2-2");
  const auto list = load_custom_catalog();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].download_url, list[1].download_url);
}

TEST_F(CustomPackagesTest, FailedSavesAndDamagedListsChangeNothing) {
  ASSERT_TRUE(add_custom_package(input(ServiceKind::Php, "8.4.2")));
  const std::string before = read_text(custom_file());

  // The temporary file can't be written.
  std::filesystem::create_directory(platform::pid_temp_path(custom_file()));
  EXPECT_EQ(packages_add_custom(input(ServiceKind::Php, "8.4.3")).error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_text(custom_file()), before);
  std::filesystem::remove(platform::pid_temp_path(custom_file()));

  // A list that can't be read is not replaced.
  const std::string damaged = before.substr(0, before.size() - 1);
  write_text(custom_file(), damaged);
  const auto refused = packages_add_custom(input(ServiceKind::Php, "8.4.3"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Couldn't read catalog.custom.json (")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with("); nothing was changed.")) << refused.error();
  EXPECT_EQ(read_text(custom_file()), damaged);
}

TEST_F(CustomPackagesTest, ConcurrentAddsOfOneVersionKeepEveryEntry) {
  constexpr int kThreads = 2;
  constexpr int kAddsEach = 10;
  std::latch start(kThreads);
  std::vector<std::vector<std::string>> answered(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kAddsEach; ++i) {
        auto added = add_custom_package(input(ServiceKind::Php, "8.3.12", "https://x/same.zip"));
        EXPECT_TRUE(added);
        if (added) answered[t].push_back(added->id);
      }
    });
  }
  for (auto& t : threads) t.join();

  std::set<std::string> ids;
  for (const auto& list : answered) ids.insert(list.begin(), list.end());
  EXPECT_EQ(ids.size(), size_t{kThreads * kAddsEach});
  EXPECT_TRUE(ids.contains("php-8.3.12"));
  EXPECT_TRUE(ids.contains("php-8.3.12-2"));
  EXPECT_TRUE(ids.contains("php-8.3.12-20"));
  std::set<std::string> stored;
  for (const auto& e : load_custom_catalog()) stored.insert(e.id);
  EXPECT_EQ(stored, ids);
}

}  // namespace
}  // namespace quarvo::packages
