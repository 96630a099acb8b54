/*
 * Adds packages by version number against canned HTTP replies, then compares the returned entry,
 * the stored custom packages and the requests that reached the server. An add checks the version,
 * works out a download address from a pattern or from a vendor's release list, probes that address
 * and saves the entry; a release already held is answered without the probe. Release lists are
 * cached between calls, so a test that changes a list has to forget the cached ones before adding
 * again. The request log also builds up within a test and is cleared where just the later requests
 * matter.
 */
#include <gtest/gtest.h>

#include "packages/catalog.hpp"
#include "packages/custom.hpp"
#include "packages/package_files.hpp"
#include "packages/release_entries.hpp"
#include "platform/files.hpp"
#include "releases_fixture.hpp"

namespace quarvo::packages {
namespace {

using testing::Reply;
using testing::wait;
using quarvo::testing::read_text;

// Wraps the asynchronous add so that a test reads as plain calls, with the fixture's server
// standing behind each of them.
class ReleaseEntries : public testing::ReleasesTest {
 protected:
  Result<CatalogEntry> add(ServiceKind kind, std::string version) {
    return wait(add_release_package(kind, std::move(version), source()));
  }
  // The archive of nginx 1.27.3 answers HEAD with `head` and a GET with `get`.
  void nginx_archive(int head, int get) {
    // HEAD and GET get separate statuses because the download check may use both. Calling this
    // again has to replace the earlier reply, as TheDownloadCheck does for each row.
    server_.serve("/download/nginx-1.27.3.zip", Reply(get).with_body("zip").with_head_status(head));
  }
  // One text per request: method, target and Range header, separated by spaces. A request without
  // a range therefore ends in a space, which the expected texts have to include.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.method + " " + r.target + " " + r.header("Range"));
    return out;
  }
};

TEST_F(ReleaseEntries, ANewEntryAfterTheDownloadCheck) {
  nginx_archive(200, 200);
  const auto added = add(ServiceKind::Nginx, "1.27.3");
  ASSERT_TRUE(added) << added.error();
  // Starts from the same constructor for new entries and sets what is particular to this release,
  // so the comparison covers each remaining field at its default.
  CatalogEntry expected = new_package_entry(ServiceKind::Nginx, "Nginx", "1.27.3", "release");
  expected.id = "nginx-1.27.3";
  expected.description = "Nginx 1.27.3 web server";
  expected.download_url = url("/download/nginx-1.27.3.zip");
  expected.strip_components = 1;
  expected.bin_path = "nginx.exe";
  expected.is_server = true;
  EXPECT_EQ(*added, expected);
  EXPECT_EQ(load_custom_catalog(), std::vector<CatalogEntry>{expected});
  // A HEAD answered with 200 is enough; no GET follows.
  EXPECT_EQ(methods(), std::vector<std::string>{"HEAD /download/nginx-1.27.3.zip "});

  // The same release again: the stored entry, without a check. Spellings of one version too.
  for (const char* typed : {"1.27.3", "v1.27.3", " \t1.27.3\xE2\x80\x83", "vv1.27.3"}) {
    // White space around the version is trimmed, the three-byte em space included, and then
    // leading v's are dropped, even two of them: "vv1.27.3" becomes "1.27.3".
    EXPECT_EQ(add(ServiceKind::Nginx, typed), expected) << typed;
  }
  // Still the one HEAD of the first add, so none of the spellings caused another check.
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(wait(packages_add_release(ServiceKind::Nginx, "1.27.3", source())), package_record_json(expected));
}

TEST_F(ReleaseEntries, TheDownloadCheck) {
  const std::string title = "Nginx 1.27.3";
  const std::string head = "HEAD /download/nginx-1.27.3.zip ";
  const std::string ranged = "GET /download/nginx-1.27.3.zip bytes=0-0";
  struct Case {
    int head;
    int get;
    std::optional<std::string> error;
    std::vector<std::string> requests;
  };
  // A HEAD refused with 403 or 405 isn't final: a GET for the first byte alone decides, and both
  // 206 and 200 pass. With 404, 410 or 500 the HEAD settles it, and the GET status of 200 in those
  // rows would expose a fallback that shouldn't happen. A 404 means there is no such build,
  // whichever request gets it; 403 and 500 are reported as a failed check with their number.
  const Case cases[] = {
      {405, 206, std::nullopt, {head, ranged}},
      {403, 200, std::nullopt, {head, ranged}},
      {403, 403, "Couldn't verify the download for " + title + " (HTTP 403).", {head, ranged}},
      {405, 404, "No build for this platform was published for " + title + ". Pick another version.", {head, ranged}},
      {404, 200, "No build for this platform was published for " + title + ". Pick another version.", {head}},
      {410, 200, "No build for this platform was published for " + title + ". Pick another version.", {head}},
      {500, 200, "Couldn't verify the download for " + title + " (HTTP 500).", {head}},
  };
  for (const auto& c : cases) {
    // Without this, the entry saved by the first row would answer the later ones and no request
    // would be made.
    std::filesystem::remove(custom_file());
    server_.clear_log();
    nginx_archive(c.head, c.get);
    const auto added = add(ServiceKind::Nginx, "1.27.3");
    if (c.error) {
      EXPECT_EQ(added, fail(*c.error)) << c.head << " " << c.get;
      // A failed check must not even create the file.
      EXPECT_FALSE(std::filesystem::exists(custom_file()));
    } else {
      EXPECT_TRUE(added) << c.head << " " << c.get << ": " << added.error();
    }
    EXPECT_EQ(methods(), c.requests) << c.head << " " << c.get;
  }
}

TEST_F(ReleaseEntries, NoResponseFromTheServer) {
  // Replaces nginx's base address until the end of the test, so it has to be alive while the add
  // runs.
  quarvo::testing::ScopedEnv nginx("QUARVO_ENDPOINT_NGINX", testing::closed_base());
  const auto added = add(ServiceKind::Nginx, "1.27.3");
  ASSERT_FALSE(added);
  // Just the start is compared, because the rest describes the connection failure itself.
  EXPECT_TRUE(added.error().starts_with("Couldn't check the download for Nginx 1.27.3: ")) << added.error();
}

TEST_F(ReleaseEntries, VersionsThatArentThreeNumbers) {
  // The second text is what the message quotes: the input after trimming and after dropping
  // lowercase v's. " v 8.3.1" is trimmed to "v 8.3.1" and loses its v, and the space that then
  // leads is kept and makes it invalid. A capital V isn't dropped, and a lone "v" leaves nothing
  // to quote.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"V8.3.12", "V8.3.12"}, {"8.3", "8.3"}, {"8.3.12.1", "8.3.12.1"}, {"v", ""}, {"8.3.x", "8.3.x"},
      {" v 8.3.1", " 8.3.1"}, {"８.3.1a", "８.3.1a"},
  };
  for (const auto& [typed, shown] : cases) {
    const auto added = add(ServiceKind::Php, std::string(typed));
    EXPECT_EQ(added, fail("\"" + std::string(shown) + "\" isn't a valid version (expected e.g. 8.1.30).")) << typed;
  }
  // Digits of another script pass this step; no vendor has such a build, so a later step refuses.
  const auto arabic = add(ServiceKind::Nginx, "\xD9\xA1.\xD9\xA2.\xD9\xA3");
  ASSERT_FALSE(arabic);
  EXPECT_FALSE(arabic.error().ends_with("(expected e.g. 8.1.30).")) << arabic.error();
  // The version is well formed here; it is the kind that has no releases to look up.
  EXPECT_EQ(add(ServiceKind::Caddy, "2.8.4").error(),
            "Browsing releases isn't supported for Caddy. Use a download URL instead.");
  EXPECT_FALSE(std::filesystem::exists(custom_file()));
}

TEST_F(ReleaseEntries, AReleaseTheCatalogueHoldsIsAnsweredWithoutARequest) {
  // The catalogue's own ids needn't contain the full version: 22.9.0 is answered by node-22, so
  // the match can't rest on the id.
  const auto node = add(ServiceKind::Node, "22.9.0");
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(*node, find_catalog_entry("node-22"));
  // The MySQL kind covers MariaDB, so a MariaDB version finds the MariaDB entry.
  const auto mariadb = add(ServiceKind::Mysql, "11.4.3");
  EXPECT_EQ(*mariadb, find_catalog_entry("mariadb-11"));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(custom_file()));
}

TEST_F(ReleaseEntries, IdsAreNumberedWhenTaken) {
  // An entry of this kind and version is already stored, yet it isn't taken for the release
  // itself. The add therefore makes a second entry, and as the id mysql-10.6.20 is in use, it gets
  // the suffix -2.
  ASSERT_TRUE(save_custom_packages({entry("mysql-10.6.20", ServiceKind::Mysql, "10.6.20")}));
  server_.serve("/mariadb-10.6.20/winx64-packages/mariadb-10.6.20-winx64.zip", Reply());
  const auto added = add(ServiceKind::Mysql, "10.6.20");
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->id, "mysql-10.6.20-2");
  EXPECT_EQ(added->description, "MariaDB 10.6.20 (MySQL compatible)");
  EXPECT_EQ(added->bin_path, "bin/mariadbd.exe");
  EXPECT_EQ(added->default_port, 3306);
  // The earlier entry stays beside the new one.
  EXPECT_EQ(load_custom_catalog().size(), 2u);
}

TEST_F(ReleaseEntries, PhpAndApacheComeFromTheirLists) {
  serve_fixture("/downloads/releases/", "php-current.html");
  serve_fixture("/downloads/releases/archives/", "php-archives.html");
  serve_fixture("/download/VS17/", "apache-vs17.html");
  serve_fixture("/download/", "apache-vs18.html");
  // The lists only supply addresses; the archives have to answer too, or the download check would
  // refuse both adds.
  server_.serve("/downloads/releases/php-8.3.12-nts-Win32-vs17-x64.zip", Reply());
  server_.serve("/download/VS18/binaries/httpd-2.4.63-250207-Win64-VS18.zip", Reply());

  const auto php = add(ServiceKind::Php, "8.3.12");
  ASSERT_TRUE(php) << php.error();
  // The "vs17" in the file name can't be derived from the version, so this address must come from
  // the list. The same goes for the build number 250207 in Apache's.
  EXPECT_EQ(php->download_url, url("/downloads/releases/php-8.3.12-nts-Win32-vs17-x64.zip"));
  EXPECT_EQ(php->description, "PHP 8.3.12 (NTS, x64) with built-in dev server");
  const auto apache = add(ServiceKind::Apache, "2.4.63");
  ASSERT_TRUE(apache) << apache.error();
  EXPECT_EQ(apache->download_url, url("/download/VS18/binaries/httpd-2.4.63-250207-Win64-VS18.zip"));
  EXPECT_EQ(apache->bin_path, "bin/httpd.exe");

  // From here on the log shows just what the two unlisted versions cause.
  server_.clear_log();
  EXPECT_EQ(add(ServiceKind::Php, "8.3.99").error(), "PHP 8.3.99 isn't in the official Windows release list.");
  EXPECT_EQ(add(ServiceKind::Apache, "2.4.99").error(),
            "Apache 2.4.99 isn't on the Apache Lounge download pages. Add a download link instead.");
  EXPECT_TRUE(server_.requests().empty());  // the lists came from the cache; no check was made

  // With the lists still cached, the two replies of 500 would go unnoticed.
  forget_release_lists();
  server_.serve("/download/VS17/", Reply(500));
  server_.serve("/download/", Reply(500));
  // Apache 2.4.63 was stored further up, yet the add fails: its list has to be read before the
  // stored entry could answer.
  EXPECT_TRUE(add(ServiceKind::Apache, "2.4.63").error().starts_with("Browsing isn't available for Apache right now ("));
}

TEST_F(ReleaseEntries, PhpmyadminAndMailpitWithAndWithoutTheirLists) {
  server_.serve("/phpMyAdmin/4.9.11/phpMyAdmin-4.9.11-all-languages.zip", Reply());
  server_.serve("/phpMyAdmin/5.2.2/phpMyAdmin-5.2.2-all-languages.zip", Reply());
  server_.serve("/axllent/mailpit/releases/download/v1.21.0/mailpit-windows-amd64.zip", Reply());
  server_.serve("/dl/mailpit-1.20.10.zip", Reply());

  // The lists can't be fetched: the range by the version, the code-hosting site's address.
  auto pma = add(ServiceKind::Phpmyadmin, "4.9.11");
  ASSERT_TRUE(pma) << pma.error();
  EXPECT_EQ(pma->description, "phpMyAdmin 4.9.11, shared web UI for MariaDB/MySQL (needs PHP >=5.5,<8.0)");
  EXPECT_EQ(pma->bin_path, "index.php");
  auto mailpit = add(ServiceKind::Mailpit, "1.21.0");
  ASSERT_TRUE(mailpit) << mailpit.error();
  // Without a list the address is built from the version, with the v of the tag put back in front.
  EXPECT_EQ(mailpit->download_url, url("/axllent/mailpit/releases/download/v1.21.0/mailpit-windows-amd64.zip"));
  EXPECT_EQ(mailpit->description, "Mailpit 1.21.0, shared mail catcher: SMTP for every environment + web inbox");
  EXPECT_EQ(mailpit->archive, "zip");

  // With the lists: the release's own range and asset.
  serve_fixture("/home_page/version.json", "phpmyadmin-version.json");
  // The asset's address differs on purpose from the one built by pattern, so the last check of
  // this test can tell which was used. The tag carries a v that the requested version lacks.
  server_.serve("/repos/axllent/mailpit/releases?per_page=100",
                Reply().with_body(R"([{"tag_name":"v1.20.10","assets":[{"name":"mailpit-windows-amd64.zip",)"
                              R"("browser_download_url":")" + url("/dl/mailpit-1.20.10.zip") + R"("}]}])"));
  // Makes the next adds fetch the lists that are served by now.
  forget_release_lists();
  pma = add(ServiceKind::Phpmyadmin, "5.2.2");
  ASSERT_TRUE(pma) << pma.error();
  EXPECT_EQ(pma->description, "phpMyAdmin 5.2.2, shared web UI for MariaDB/MySQL (needs PHP >=7.2,<8.5)");
  mailpit = add(ServiceKind::Mailpit, "1.20.10");
  ASSERT_TRUE(mailpit) << mailpit.error();
  EXPECT_EQ(mailpit->download_url, url("/dl/mailpit-1.20.10.zip"));
}

TEST(PhpmyadminRange, ByTheVersionWhenTheListHasNone) {
  // One row with a range and one without, to tell a range that was listed from one worked out from
  // the version.
  const ReleaseRows rows = {{"5.2.2", "", std::nullopt, std::nullopt, ">=7.2,<8.5"}, {"5.1.4", "", {}, {}, {}}};
  // A listed range wins: 5.2.2 gets <8.5 from its row, while the unlisted 5.2.1 gets <8.4 from its
  // version. 5.1.4 is listed without a range and is treated like an unlisted one. Versions outside
  // the known lines, and the incomplete "5", get >=7.2 with no upper bound.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"5.2.2", ">=7.2,<8.5"}, {"5.1.4", ">=7.1.3,<8.3"}, {"5.2.1", ">=7.2,<8.4"}, {"5.0.4", ">=7.1.3,<8.1"},
      {"4.9.11", ">=5.5,<8.0"}, {"4.8.5", ">=7.2"},     {"6.0.0", ">=7.2"},      {"5", ">=7.2"},
  };
  for (const auto& [v, range] : cases) EXPECT_EQ(phpmyadmin_php_range(v, rows), range) << v;
}

TEST_F(ReleaseEntries, AFailedSaveKeepsTheFile) {
  ASSERT_TRUE(save_custom_packages({entry("nginx-1.0.0", ServiceKind::Nginx, "1.0.0")}));
  const std::string before = read_text(custom_file());
  // The download check passes, so the save is the step that fails.
  nginx_archive(200, 200);
  // A directory in the place of the temporary file makes writing it fail before the real file is
  // touched. The path is that of this very process, so it must be worked out here and not fixed as
  // text.
  std::filesystem::create_directory(platform::pid_temp_path(custom_file()));
  EXPECT_EQ(add(ServiceKind::Nginx, "1.27.3").error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_text(custom_file()), before);
}

TEST_F(ReleaseEntries, ConcurrentAddsOfOneReleaseStoreOneEntry) {
  // The delay keeps one add waiting for its check while the other starts, so that the two overlap.
  server_.serve("/download/nginx-1.27.3.zip", Reply().with_stall(std::chrono::milliseconds(200)));
  auto a = runtime::spawn_future(add_release_package(ServiceKind::Nginx, "1.27.3", source()));
  auto b = runtime::spawn_future(add_release_package(ServiceKind::Nginx, "1.27.3", source()));
  // Both results are collected before any assertion can leave the test, so neither task is still
  // running then.
  const auto first = a.get();
  const auto second = b.get();
  ASSERT_TRUE(first && second);
  // Equal down to the id: a second entry would have had to take the number -2.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(load_custom_catalog().size(), 1u);
}

TEST_F(ReleaseEntries, BrowsingMarksWhatTheCatalogueHolds) {
  serve_fixture("/", "mariadb-root.html");
  // The PHP entry shares its version number with a MariaDB release but not its kind, so 10.5.0
  // must stay unmarked below.
  ASSERT_TRUE(save_custom_packages({entry("mysql-10.6.20-mine", ServiceKind::Mysql, "10.6.20"),
                                    entry("php-10.5.0", ServiceKind::Php, "10.5.0")}));
  // The marks come from the built-in catalogue for 11.4.3 and from the stored packages for
  // 10.6.20, each with the id of the entry found. A release without a match has no inCatalog key
  // at all.
  EXPECT_EQ(wait(packages_releases(ServiceKind::Mysql, source())),
            R"([{"version":"11.4.3","inCatalog":"mariadb-11"},{"version":"10.6.20","inCatalog":"mysql-10.6.20-mine"},)"
            R"({"version":"10.5.0"}])");
  serve_fixture("/download/", "nginx-download.html");
  const auto nginx = wait(packages_releases(ServiceKind::Nginx, source()));
  ASSERT_TRUE(nginx);
  EXPECT_TRUE(nginx->starts_with(R"([{"version":"1.27.3","label":"Mainline","date":"26-Nov-2024"},)")) << *nginx;
  // A page that loads but lists no versions gives an empty list, not an error.
  server_.serve("/ftp/python/", Reply().with_body("empty"));
  EXPECT_EQ(wait(packages_releases(ServiceKind::Python, source())), "[]");
  EXPECT_EQ(wait(packages_releases(ServiceKind::Custom, source())),
            fail(std::string("Browsing releases isn't supported for Custom. Use a download URL instead.")));
}

}  // namespace
}  // namespace quarvo::packages
