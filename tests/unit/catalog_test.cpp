/*
 * Checks how versions are ordered, how executable names are adapted to the platform, and how the
 * catalog and the registry of installed packages are combined. The catalog tests write the custom
 * and installed lists to files first, then call the lookups, which have to reflect what was saved.
 * A package counts as usable for a service kind when its id is in the catalog, its registry row is
 * present and its executable exists on disk. Version order then decides which of several usable
 * packages comes first.
 */
#include <gtest/gtest.h>

#include "json/value.hpp"
#include "packages/catalog.hpp"
#include "packages/package_files.hpp"
#include "packages/version.hpp"
#include "packages_fixture.hpp"
#include "platform/executables.hpp"

namespace quarvo::packages {
namespace {

using quarvo::testing::read_text;
using quarvo::testing::write_text;

// Versions compare number by number, and when one list is a prefix of the other, the longer is
// greater. So 1.2 is below 1.2.0, and 8.3.12-rc1 gives 8, 3, 12, 1 and ranks above 8.3.12. Text
// without digits gives no numbers at all, which puts abc below 0.
TEST(VersionOrder, CompareVersions) {
  struct Case {
    std::string_view a, b;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", std::strong_ordering::less},
      {"1.02", "1.2", std::strong_ordering::equal},
      {"v8.3.12", "8.3.12", std::strong_ordering::equal},
      {"8.3.12-rc1", "8.3.12", std::strong_ordering::greater},
      {"8.10", "8.9", std::strong_ordering::greater},
      {"abc", "0", std::strong_ordering::less},
      {"abc", "xyz", std::strong_ordering::equal},
      {"", "abc", std::strong_ordering::equal},
      {"99999999999999999999", "1", std::strong_ordering::less},
      {"18446744073709551615", "18446744073709551614", std::strong_ordering::greater},
      {"2.0", "10.0", std::strong_ordering::less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    // Swapping the arguments must reverse the answer; 0 <=> order turns less into greater and
    // leaves equal alone.
    EXPECT_EQ(compare_versions(c.b, c.a), 0 <=> c.order) << c.b << " vs " << c.a;
  }
}

// Each run of ASCII digits is one number and everything else separates. Leading zeros vanish, so
// 007.1 gives 7, 1. A run above the uint64_t maximum counts as 0 rather than being clamped or
// dropped: 18446744073709551616.5 gives 0, 5.
TEST(VersionOrder, VersionParts) {
  struct Case {
    std::string_view text;
    std::vector<uint64_t> parts;
  };
  const Case cases[] = {
      {"php-8.3.12", {8, 3, 12}},
      {"", {}},
      {"...", {}},
      {"007.1", {7, 1}},
      {"1.2_beta+3 x", {1, 2, 3}},
      {"99999999999999999999", {0}},
      {"18446744073709551615", {18446744073709551615ull}},
      {"18446744073709551616.5", {0, 5}},
      {"\xD9\xA3.4", {4}},  // ARABIC-INDIC DIGIT THREE is a separator
  };
  for (const auto& c : cases) EXPECT_EQ(version_parts(c.text), c.parts) << c.text;
}

// The suffix is removed in any letter case, but only at the very end and only when a file name
// remains before it, so php.exe.bak and bin/.exe stay whole.
TEST(ExecutableNames, ExeIsDroppedOnThisPlatform) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"php.exe", "php"},          {"bin/httpd.exe", "bin/httpd"}, {"App.EXE", "App"},
      {"index.php", "index.php"},  {"mailpit", "mailpit"},         {".exe", ".exe"},
      {"bin/.exe", "bin/.exe"},    {"php.exe.bak", "php.exe.bak"}, {"exe", "exe"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(platform::executable_file_name(name), file) << name;
}

class CatalogTest : public testing::PackagesTest {
 protected:
  // An installed package: its folder (with the given files) and its registry row.
  std::filesystem::path install(std::vector<InstalledPackage>& rows, const std::string& id,
                                std::initializer_list<std::string_view> files) {
    const auto dir = root() / "packages" / id;
    std::filesystem::create_directories(dir);
    for (auto f : files) write_text(dir / f, "");
    rows.push_back({id, "?", dir.string(), "2026-01-01T00:00:00.000Z"});
    return dir;
  }
  static std::vector<std::string> ids(const std::vector<CatalogEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.id);
    return out;
  }
};

TEST_F(CatalogTest, BuiltInsOfThisPlatformThenTheUsersEntries) {
  auto linux_entry = entry("php-9.0", ServiceKind::Php, "9.0");
  linux_entry.platform = "linux";
  auto arm_entry = entry("php-9.1", ServiceKind::Php, "9.1");
  arm_entry.arch = "arm64";
  auto twin = entry("php-8.3", ServiceKind::Php, "8.3.99");
  auto own = entry("php-8.4.1", ServiceKind::Php, "8.4.1");
  auto own_again = entry("php-8.4.1", ServiceKind::Php, "8.4.1-second");
  // Five entries are saved but three survive, since the linux and arm64 ones do not fit this
  // platform. With the 16 built-ins that makes 19.
  ASSERT_TRUE(save_custom_packages({linux_entry, twin, arm_entry, own, own_again}));

  const auto list = list_catalog();
  ASSERT_EQ(list.size(), 19u);
  // The size was asserted above, so stepping 16 elements past the start stays in range. Repeated
  // ids are kept in saved order.
  EXPECT_EQ(ids({list.begin() + 16, list.end()}),
            (std::vector<std::string>{"php-8.3", "php-8.4.1", "php-8.4.1"}));
  // A lookup takes the first match in list order, so the built-in 8.3.12 hides the user's 8.3.99,
  // and 8.4.1 hides its second copy. Ids are case-sensitive.
  EXPECT_EQ(find_catalog_entry("php-8.3")->version, "8.3.12");
  EXPECT_EQ(find_catalog_entry("php-8.4.1")->version, "8.4.1");
  EXPECT_EQ(find_catalog_entry("php-9.0"), std::nullopt);
  EXPECT_EQ(find_catalog_entry("php-9.1"), std::nullopt);
  EXPECT_EQ(find_catalog_entry("PHP-8.3"), std::nullopt);
  EXPECT_EQ(find_catalog_entry("caddy-2")->bin_path, "caddy.exe");

  const auto answer = json::parse(packages_catalog()).value();
  ASSERT_EQ(answer.as_array().size(), 19u);
  EXPECT_EQ(answer.as_array()[16].find("version")->as_string(), "8.3.99");
}

TEST_F(CatalogTest, InstalledPackagesAndTheirExecutables) {
  std::vector<InstalledPackage> rows;
  const auto php = install(rows, "php-8.3", {"php"});  // this platform's name of php.exe
  const auto nginx = install(rows, "nginx-1.30", {"conf"});  // no nginx executable
  const auto gone = install(rows, "redis-5", {"redis-server"});
  // Points at the existing php folder, so the row passes the folder check although its id has no
  // catalog entry.
  rows.push_back({"not-in-catalog", "1", php.string(), "t"});
  ASSERT_TRUE(save_installed(rows));
  // Deleted after saving, so the registry still names a folder that is gone.
  std::filesystem::remove_all(gone);

  // Listing needs only an existing folder: nginx-1.30 appears without its executable, while
  // redis-5 is left out. That is why rows[2] is skipped in the expected JSON.
  const auto listed = list_installed();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].catalog_id, "php-8.3");
  EXPECT_EQ(listed[1].catalog_id, "nginx-1.30");
  EXPECT_EQ(listed[2].catalog_id, "not-in-catalog");
  EXPECT_EQ(packages_installed(),
            "[" + installed_package_json(rows[0]) + "," + installed_package_json(rows[1]) + "," +
                installed_package_json(rows[3]) + "]");
  EXPECT_EQ(load_installed().size(), 4u);  // the deleted package's row stays in the file

  // Finding an executable asks for more than listing does, and each nullopt below misses something
  // different: the file, the folder, the catalog entry, and for node-22 the registry row.
  EXPECT_EQ(package_bin_path("php-8.3"), php / "php");
  EXPECT_EQ(package_bin_path("nginx-1.30"), std::nullopt);
  EXPECT_EQ(package_bin_path("redis-5"), std::nullopt);
  EXPECT_EQ(package_bin_path("not-in-catalog"), std::nullopt);
  EXPECT_EQ(package_bin_path("node-22"), std::nullopt);

  EXPECT_EQ(installed_for_kind(ServiceKind::Nginx).size(), 0u);
  EXPECT_EQ(installed_for_kind(ServiceKind::Redis).size(), 0u);
  const auto phps = installed_for_kind(ServiceKind::Php);
  ASSERT_EQ(phps.size(), 1u);
  EXPECT_EQ(phps[0].entry.id, "php-8.3");
  EXPECT_EQ(phps[0].path, php / "php");
}

TEST_F(CatalogTest, InstalledForKindIsNewestFirst) {
  std::vector<InstalledPackage> rows;
  ASSERT_TRUE(save_custom_packages({entry("php-8.3.12-2", ServiceKind::Php, "8.3.12"),
                                    entry("php-8.10.0", ServiceKind::Php, "8.10.0"),
                                    entry("php-8.3.12-3", ServiceKind::Php, "8.3.12")}));
  install(rows, "php-8.3.12-3", {"app"});
  install(rows, "php-8.2", {"php"});
  install(rows, "php-8.3.12-2", {"app"});
  install(rows, "php-8.3", {"php"});
  install(rows, "php-8.10.0", {"app"});
  install(rows, "node-22", {"node"});
  ASSERT_TRUE(save_installed(rows));

  std::vector<std::string> order;
  for (const auto& found : installed_for_kind(ServiceKind::Php)) order.push_back(found.entry.id);
  // php-8.3 (8.3.12) and the two custom 8.3.12 entries keep their registry order.
  EXPECT_EQ(order, (std::vector<std::string>{"php-8.10.0", "php-8.3.12-3", "php-8.3.12-2",
                                             "php-8.3", "php-8.2"}));
  EXPECT_EQ(installed_for_kind(ServiceKind::Node).at(0).path, root() / "packages" / "node-22" / "node");
  EXPECT_TRUE(installed_for_kind(ServiceKind::Mysql).empty());
}

// The registry text is malformed JSON, and the custom list starts with a UTF-8 byte order mark.
// Neither may stop a lookup: the built-ins stay available and nothing counts as installed.
TEST_F(CatalogTest, UnreadableFilesAreEmptyLists) {
  write_text(installed_file(), "[{]");
  write_text(custom_file(), "\xEF\xBB\xBF[]");
  EXPECT_EQ(packages_installed(), "[]");
  EXPECT_EQ(list_catalog().size(), 16u);
  EXPECT_TRUE(installed_for_kind(ServiceKind::Php).empty());
}

}  // namespace
}  // namespace quarvo::packages
