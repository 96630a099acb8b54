/*
 * Compares the built-in package catalog with expected values written out here or held in a golden
 * file. The whole list is checked first for order, then each entry for another platform is checked
 * against the win32-x64 entry of the same id, so only the fields that differ need spelling out.
 * The lookups by id answer as win32-x64 here, which is why the expected URLs name Windows
 * archives. The last test sets environment variables before it asks for any entry, because
 * download URLs are built from the server addresses that those variables can replace.
 */
#include <map>

#include <gtest/gtest.h>

#include "packages/builtin.hpp"
#include "packages/catalog.hpp"
#include "packages/endpoints.hpp"
#include "packages_fixture.hpp"

namespace quarvo::packages {
namespace {

using quarvo::testing::read_text;
using quarvo::testing::ScopedEnv;

// QUARVO_FIXTURES must expand at compile time to something a path can be built from, such as a
// string literal.
const std::filesystem::path kFixtures = QUARVO_FIXTURES;

// Adds nothing to PackagesTest; the separate name groups these tests in gtest's output and
// filters.
class BuiltinCatalogTest : public testing::PackagesTest {};

// The comparison is on the exact text, so a change in key order, spacing or a trailing newline
// fails it just as a changed value does.
TEST_F(BuiltinCatalogTest, CatalogAnswerMatchesTheGoldenFile) {
  EXPECT_EQ(packages_catalog(), read_text(kFixtures / "packages" / "catalog.json"));
}

// The two tables must be kept in step: 16 win32-x64 entries plus the 20 rows of others make the 36
// lines of order. A new built-in needs a line in order, and also a row in others if it is for
// another platform.
TEST_F(BuiltinCatalogTest, WholeListOrderAndOtherPlatforms) {
  // The entries beside the 16 of win32-x64: what differs from the win32-x64 sibling.
  struct Other {
    // Views are enough because the rows are built from string literals, which outlive the table.
    std::string_view id, platform, arch, archive;
    uint32_t strip;
    std::string_view bin_path, url;
  };
  const Other others[] = {
      {"node-22", "linux", "x64", "tar.gz", 1, "bin/node", "https://nodejs.org/dist/v22.9.0/node-v22.9.0-linux-x64.tar.gz"},
      {"node-22", "darwin", "arm64", "tar.gz", 1, "bin/node", "https://nodejs.org/dist/v22.9.0/node-v22.9.0-darwin-arm64.tar.gz"},
      {"node-22", "darwin", "x64", "tar.gz", 1, "bin/node", "https://nodejs.org/dist/v22.9.0/node-v22.9.0-darwin-x64.tar.gz"},
      {"node-20", "linux", "x64", "tar.gz", 1, "bin/node", "https://nodejs.org/dist/v20.17.0/node-v20.17.0-linux-x64.tar.gz"},
      {"node-20", "darwin", "arm64", "tar.gz", 1, "bin/node", "https://nodejs.org/dist/v20.17.0/node-v20.17.0-darwin-arm64.tar.gz"},
      {"node-20", "darwin", "x64", "tar.gz", 1, "bin/node", "https://nodejs.org/dist/v20.17.0/node-v20.17.0-darwin-x64.tar.gz"},
      {"node-18", "linux", "x64", "tar.gz", 1, "bin/node", "https://nodejs.org/dist/v18.20.4/node-v18.20.4-linux-x64.tar.gz"},
      {"node-18", "darwin", "arm64", "tar.gz", 1, "bin/node", "https://nodejs.org/dist/v18.20.4/node-v18.20.4-darwin-arm64.tar.gz"},
      {"node-18", "darwin", "x64", "tar.gz", 1, "bin/node", "https://nodejs.org/dist/v18.20.4/node-v18.20.4-darwin-x64.tar.gz"},
      {"phpmyadmin-5.2", "win32", "arm64", "zip", 1, "index.php", "https://files.phpmyadmin.net/phpMyAdmin/5.2.3/phpMyAdmin-5.2.3-all-languages.zip"},
      {"phpmyadmin-5.2", "linux", "x64", "zip", 1, "index.php", "https://files.phpmyadmin.net/phpMyAdmin/5.2.3/phpMyAdmin-5.2.3-all-languages.zip"},
      {"phpmyadmin-5.2", "linux", "arm64", "zip", 1, "index.php", "https://files.phpmyadmin.net/phpMyAdmin/5.2.3/phpMyAdmin-5.2.3-all-languages.zip"},
      {"phpmyadmin-5.2", "darwin", "x64", "zip", 1, "index.php", "https://files.phpmyadmin.net/phpMyAdmin/5.2.3/phpMyAdmin-5.2.3-all-languages.zip"},
      {"phpmyadmin-5.2", "darwin", "arm64", "zip", 1, "index.php", "https://files.phpmyadmin.net/phpMyAdmin/5.2.3/phpMyAdmin-5.2.3-all-languages.zip"},
      {"mailpit-1", "win32", "arm64", "zip", 0, "mailpit.exe", "https://github.com/axllent/mailpit/releases/download/v1.31.4/mailpit-windows-arm64.zip"},
      {"mailpit-1", "linux", "x64", "tar.gz", 0, "mailpit", "https://github.com/axllent/mailpit/releases/download/v1.31.4/mailpit-linux-amd64.tar.gz"},
      {"mailpit-1", "linux", "arm64", "tar.gz", 0, "mailpit", "https://github.com/axllent/mailpit/releases/download/v1.31.4/mailpit-linux-arm64.tar.gz"},
      {"mailpit-1", "darwin", "x64", "tar.gz", 0, "mailpit", "https://github.com/axllent/mailpit/releases/download/v1.31.4/mailpit-darwin-amd64.tar.gz"},
      {"mailpit-1", "darwin", "arm64", "tar.gz", 0, "mailpit", "https://github.com/axllent/mailpit/releases/download/v1.31.4/mailpit-darwin-arm64.tar.gz"},
      {"caddy-2", "linux", "x64", "tar.gz", 0, "caddy", "https://github.com/caddyserver/caddy/releases/download/v2.8.4/caddy_2.8.4_linux_amd64.tar.gz"},
  };
  // Every entry as (id, platform, arch), in list order.
  const std::vector<std::string> order = {
      "node-22 win32 x64", "node-22 linux x64", "node-22 darwin arm64", "node-22 darwin x64",
      "node-20 win32 x64", "node-20 linux x64", "node-20 darwin arm64", "node-20 darwin x64",
      "node-18 win32 x64", "node-18 linux x64", "node-18 darwin arm64", "node-18 darwin x64",
      "python-3.12 win32 x64", "python-3.11 win32 x64", "php-8.3 win32 x64", "php-8.2 win32 x64",
      "redis-5 win32 x64", "postgres-16 win32 x64", "mariadb-11 win32 x64", "mongodb-7 win32 x64",
      "nginx-1.30 win32 x64", "apache-2.4 win32 x64", "caddy-2 win32 x64",
      "phpmyadmin-5.2 win32 x64", "phpmyadmin-5.2 win32 arm64", "phpmyadmin-5.2 linux x64",
      "phpmyadmin-5.2 linux arm64", "phpmyadmin-5.2 darwin x64", "phpmyadmin-5.2 darwin arm64",
      "mailpit-1 win32 x64", "mailpit-1 win32 arm64", "mailpit-1 linux x64",
      "mailpit-1 linux arm64", "mailpit-1 darwin x64", "mailpit-1 darwin arm64",
      "caddy-2 linux x64",
  };

  const auto all = builtin_catalog();
  std::vector<std::string> got;
  // Holds a copy of each win32-x64 entry by id. emplace keeps the first entry for an id, so a
  // duplicate would not replace it; it would show up as an extra line in got instead.
  std::map<std::string, CatalogEntry> siblings;
  for (const auto& e : all) {
    got.push_back(e.id + " " + e.platform + " " + e.arch);
    EXPECT_EQ(e.source, "builtin") << e.id;
    if (e.platform == "win32" && e.arch == "x64") siblings.emplace(e.id, e);
  }
  // Comparing whole vectors catches a missing, extra, repeated or moved entry at once. Position
  // matters: caddy-2 for linux comes last, far from its win32 sibling.
  EXPECT_EQ(got, order);
  // Stops the test here if the count is off, since at() below throws for an id that has no
  // sibling.
  ASSERT_EQ(siblings.size(), 16u);

  for (const auto& o : others) {
    // All three fields are needed for a match, as one id can stand for several entries: mailpit-1
    // has six.
    const auto it = std::find_if(all.begin(), all.end(), [&](const CatalogEntry& e) {
      return e.id == o.id && e.platform == o.platform && e.arch == o.arch;
    });
    // Must be fatal, because the iterator is dereferenced below.
    ASSERT_NE(it, all.end()) << o.id << " " << o.platform << " " << o.arch;
    // Starts from the sibling and overwrites six fields, so everything left alone has to be equal
    // on both platforms. For mailpit-1 on linux x64, the archive becomes tar.gz and the path
    // mailpit, while strip stays 0. The explicit std::string is needed because the map's key
    // lookup takes no string_view.
    CatalogEntry expected = siblings.at(std::string(o.id));
    expected.platform = o.platform;
    expected.arch = o.arch;
    expected.archive = o.archive;
    expected.strip_components = o.strip;
    expected.bin_path = o.bin_path;
    expected.download_url = o.url;
    EXPECT_EQ(*it, expected) << o.id << " " << o.platform << " " << o.arch;
  }
}

// Release file names use other words than the catalog: win32 becomes windows and x64 becomes
// amd64, while arm64 stays. Matching is exact, so X64 and Linux give nullopt just like the
// unlisted ia32 and freebsd.
TEST_F(BuiltinCatalogTest, MailpitFileNames) {
  struct Case {
    std::string_view platform, arch;
    std::optional<MailpitFile> file;
  };
  const Case cases[] = {
      {"win32", "x64", MailpitFile{"mailpit-windows-amd64.zip", "zip"}},
      {"win32", "arm64", MailpitFile{"mailpit-windows-arm64.zip", "zip"}},
      {"linux", "x64", MailpitFile{"mailpit-linux-amd64.tar.gz", "tar.gz"}},
      {"darwin", "arm64", MailpitFile{"mailpit-darwin-arm64.tar.gz", "tar.gz"}},
      {"win32", "ia32", std::nullopt},
      {"win32", "X64", std::nullopt},
      {"freebsd", "x64", std::nullopt},
      {"Linux", "x64", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform_names(c.platform, c.arch), c.file) << c.platform << " " << c.arch;
  }
}

TEST_F(BuiltinCatalogTest, VendorServersAreConfigurable) {
  ScopedEnv node("QUARVO_ENDPOINT_NODEJS", "http://127.0.0.1:4567/");
  // Spaces around the address are trimmed before the path is appended. One variable serves both
  // redis-5 and mailpit-1, whose archives come from the same server.
  ScopedEnv github("QUARVO_ENDPOINT_GITHUB", "  http://127.0.0.1:4568  ");
  ScopedEnv blank("QUARVO_ENDPOINT_NGINX", "");
  const auto node22 = find_catalog_entry("node-22");
  ASSERT_TRUE(node22);
  EXPECT_EQ(node22->download_url, "http://127.0.0.1:4567/dist/v22.9.0/node-v22.9.0-win-x64.zip");
  EXPECT_EQ(find_catalog_entry("redis-5")->download_url,
            "http://127.0.0.1:4568/tporadowski/redis/releases/download/v5.0.14.1/Redis-x64-5.0.14.1.zip");
  EXPECT_EQ(find_catalog_entry("mailpit-1")->download_url,
            "http://127.0.0.1:4568/axllent/mailpit/releases/download/v1.31.4/mailpit-windows-amd64.zip");
  EXPECT_EQ(find_catalog_entry("nginx-1.30")->download_url, "https://nginx.org/download/nginx-1.30.5.zip");

  // The host comes back without scheme, port or slash, and it follows the override.
  EXPECT_EQ(endpoint_host(Endpoint::NodeDist), "127.0.0.1");
  EXPECT_EQ(endpoint_host(Endpoint::NginxDownloads), "nginx.org");
  // The API address is a separate endpoint: overriding the GitHub download server leaves it
  // unchanged.
  EXPECT_EQ(endpoint_url(Endpoint::GithubApi, "/repos/axllent/mailpit/releases?per_page=100"),
            "https://api.github.com/repos/axllent/mailpit/releases?per_page=100");
}

}  // namespace
}  // namespace quarvo::packages
