#include <gtest/gtest.h>

#include "json/value.hpp"
#include "packages/release_indexes.hpp"
#include "packages/releases.hpp"
#include "releases_fixture.hpp"

namespace quarvo::packages {
namespace {

using namespace std::chrono_literals;
using std::nullopt;
using testing::kReleaseFixtures;
using testing::Reply;
using testing::wait;

ReleaseRow row(std::string version, std::string url, std::optional<std::string> label = nullopt,
               std::optional<std::string> date = nullopt, std::optional<std::string> php = nullopt) {
  return {std::move(version), std::move(url), std::move(label), std::move(date), std::move(php)};
}

class ReleaseReaders : public testing::ReleasesTest {};

TEST_F(ReleaseReaders, NodeKeepsWindowsZipBuilds) {
  serve_fixture("/dist/index.json", "node-index.json");
  const auto zip = [this](std::string_view v) {
    return url("/dist/v" + std::string(v) + "/node-v" + std::string(v) + "-win-x64.zip");
  };
  EXPECT_EQ(list(ServiceKind::Node), (ReleaseRows{
                                         row("23.1.0", zip("23.1.0"), nullopt, "2024-10-24"),
                                         row("22.11.0", zip("22.11.0"), "LTS", "2024-10-29"),
                                         row("22.1.0", zip("22.1.0"), "LTS", "2024-04-24"),
                                         row("20.0.0", zip("20.0.0")),
                                     }));
}

TEST_F(ReleaseReaders, PhpPrefersTheCurrentPageThenTheBetterToolset) {
  serve_fixture("/downloads/releases/", "php-current.html");
  serve_fixture("/downloads/releases/archives/", "php-archives.html");
  const std::string current = url("/downloads/releases/");
  const std::string archive = url("/downloads/releases/archives/");
  const ReleaseRows from_archive = {
      row("8.2.9", archive + "php-8.2.9-nts-Win32-vs16-x64.zip"),
      row("8.1.0", archive + "PHP-8.1.0-NTS-WIN32-VS16-X64.ZIP"),
      row("7.4.33", archive + "php-7.4.33-nts-Win32-vc15-x64.zip"),
  };
  ReleaseRows both = {
      row("8.3.12", current + "php-8.3.12-nts-Win32-vs17-x64.zip", "Latest"),
      row("8.2.24", current + "php-8.2.24-nts-Win32-vs16-x64.zip", "Latest"),
  };
  both.insert(both.end(), from_archive.begin(), from_archive.end());
  EXPECT_EQ(list(ServiceKind::Php), both);

  // Without the current page the archive page alone, none of it "Latest"; no error.
  forget_release_lists();
  server_.serve("/downloads/releases/", Reply(503));
  ReleaseRows archive_only = {row("8.2.24", archive + "php-8.2.24-nts-Win32-vs17-x64.zip")};
  archive_only.insert(archive_only.end(), from_archive.begin(), from_archive.end());
  EXPECT_EQ(list(ServiceKind::Php), archive_only);

  forget_release_lists();
  server_.serve("/downloads/releases/archives/", Reply(404));
  EXPECT_EQ(list(ServiceKind::Php).error(),
            "Couldn't load " + current + " (HTTP 503); Couldn't load " + archive + " (HTTP 404)");
}

TEST_F(ReleaseReaders, PythonAndMariadbListingsAboveTheirMinimum) {
  serve_fixture("/ftp/python/", "python-ftp.html");
  serve_fixture("/", "mariadb-root.html");
  const auto python = [this](std::string_view v) {
    const std::string s(v);
    return row(s, url("/ftp/python/" + s + "/python-" + s + "-embed-amd64.zip"));
  };
  const auto mariadb = [this](std::string_view v) {
    const std::string s(v);
    return row(s, url("/mariadb-" + s + "/winx64-packages/mariadb-" + s + "-winx64.zip"));
  };
  EXPECT_EQ(list(ServiceKind::Python), (ReleaseRows{python("3.13.0"), python("3.12.7"), python("3.5.0")}));
  EXPECT_EQ(list(ServiceKind::Mysql), (ReleaseRows{mariadb("11.4.3"), mariadb("10.6.20"), mariadb("10.5.0")}));
}

TEST_F(ReleaseReaders, NginxStableAndMainline) {
  serve_fixture("/download/", "nginx-download.html");
  const auto zip = [this](std::string_view v) { return url("/download/nginx-" + std::string(v) + ".zip"); };
  EXPECT_EQ(list(ServiceKind::Nginx), (ReleaseRows{
                                          row("1.27.3", zip("1.27.3"), "Mainline", "26-Nov-2024"),
                                          row("1.26.2", zip("1.26.2"), "Stable", "12-Aug-2024"),
                                          row("1.21.0", zip("1.21.0"), "Mainline", "25-May-2021"),
                                          row("1.20.0", zip("1.20.0"), "Stable"),
                                      }));

  forget_release_lists();
  server_.serve("/download/", Reply().with_body(R"(<a href="nginx-1.19.10.zip">nginx-1.19.10.zip</a> 13-Apr-2021)"));
  EXPECT_EQ(list(ServiceKind::Nginx).error(), "Unexpected 127.0.0.1 download listing.");
}

TEST_F(ReleaseReaders, ApacheLoungePages) {
  serve_fixture("/download/VS17/", "apache-vs17.html");
  serve_fixture("/download/", "apache-vs18.html");
  const auto zip = [this](std::string_view file) { return url("/download/" + std::string(file)); };
  const auto vs17 = row("2.4.62", zip("VS17/binaries/httpd-2.4.62-240904-Win64-VS17.zip"), "VS17 build", "2024-09-04");
  const auto vs17_older = row("2.4.61", zip("VS17/binaries/httpd-2.4.61-240703-Win64-VS17.zip"), "VS17 build", "2024-07-03");
  const auto vs18 = row("2.4.63", zip("VS18/binaries/httpd-2.4.63-250207-Win64-VS18.zip"),
                        "VS18 build (needs the latest VC++ runtime)", "2025-02-07");
  EXPECT_EQ(list(ServiceKind::Apache), (ReleaseRows{vs18, vs17, vs17_older}));

  struct Case {
    Reply vs17_page;
    Reply vs18_page;
    Result<ReleaseRows> expected;
  };
  const std::string vs17_url = url("/download/VS17/");
  const std::string vs18_url = url("/download/");
  const Reply nothing = Reply().with_body("<html>no builds today</html>");
  const Case cases[] = {
      {Reply(500), Reply().with_body(quarvo::testing::read_text(kReleaseFixtures / "apache-vs18.html")),
       ReleaseRows{row("2.4.63", vs18.url, vs18.label, vs18.date),
                   row("2.4.62", zip("VS18/binaries/httpd-2.4.62-241001-Win64-VS18.zip"), vs18.label, "2024-10-01")}},
      {Reply(500), Reply(502),
       fail("Browsing isn't available for Apache right now (Couldn't load " + vs17_url + " (HTTP 500); Couldn't load " +
            vs18_url + " (HTTP 502)). Add a download link instead.")},
      {nothing, Reply(404),
       fail("Browsing isn't available for Apache right now (Couldn't load " + vs18_url +
            " (HTTP 404)). Add a download link instead.")},
      {nothing, nothing, fail(std::string("Browsing isn't available for Apache; add a download link instead."))},
  };
  for (const auto& c : cases) {
    forget_release_lists();
    server_.serve("/download/VS17/", c.vs17_page);
    server_.serve("/download/", c.vs18_page);
    EXPECT_EQ(list(ServiceKind::Apache), c.expected);
  }
}

TEST_F(ReleaseReaders, PhpmyadminAndMailpitLabelTheNewest) {
  serve_fixture("/home_page/version.json", "phpmyadmin-version.json");
  serve_fixture("/repos/axllent/mailpit/releases?per_page=100", "mailpit-releases.json");
  const auto pma = [this](std::string_view v) {
    const std::string s(v);
    return url("/phpMyAdmin/" + s + "/phpMyAdmin-" + s + "-all-languages.zip");
  };
  EXPECT_EQ(list(ServiceKind::Phpmyadmin), (ReleaseRows{
                                               row("5.2.2", pma("5.2.2"), "Latest", "2025-01-21", ">=7.2,<8.5"),
                                               row("5.2.1", pma("5.2.1"), nullopt, "2023-02-07", ">=7.2,<8.4"),
                                               row("4.9.11", pma("4.9.11")),
                                           }));
  EXPECT_EQ(list(ServiceKind::Mailpit),
            (ReleaseRows{
                row("1.21.0", "https://dl.test/v1.21.0/mailpit-windows-amd64.zip", "Latest", "2024-11-23"),
                row("1.20.10", "https://dl.test/1.20.10/mailpit-windows-amd64.zip"),
            }));
  EXPECT_EQ(server_.requests().back().header("User-Agent"), "Quarvo/0.1");
}

TEST_F(ReleaseReaders, GarbledIndexes) {
  struct Case {
    ServiceKind kind;
    std::string target;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {ServiceKind::Node, "/dist/index.json", "<html>",
       "Unexpected Node.js release index: " + json::parse("<html>").error()},
      {ServiceKind::Node, "/dist/index.json", R"([{"version":5}])",
       "Unexpected Node.js release index: element 0: invalid type: integer `5`, expected a string"},
      {ServiceKind::Node, "/dist/index.json", R"([{"version":"v1.0.0","version":"v2.0.0"}])",
       "Unexpected Node.js release index: element 0: duplicate field `version`"},
      {ServiceKind::Node, "/dist/index.json", R"({"version":"v1.0.0"})",
       "Unexpected Node.js release index: invalid type: map, expected a sequence"},
      {ServiceKind::Phpmyadmin, "/home_page/version.json", R"({"releases":[{"date":"2025-01-01"}]})",
       "Unexpected phpMyAdmin release index: element 0: missing field `version`"},
      {ServiceKind::Phpmyadmin, "/home_page/version.json", R"({"releases":null})",
       "Unexpected phpMyAdmin release index: invalid type: null, expected a sequence"},
      {ServiceKind::Mailpit, "/repos/axllent/mailpit/releases?per_page=100",
       R"([{"tag_name":"v1.0.0","assets":[]},{"tag_name":"v1.0.1","assets":[{"name":"x"}]}])",
       "Unexpected Mailpit release index: element 1: element 0: missing field `browser_download_url`"},
      {ServiceKind::Mailpit, "/repos/axllent/mailpit/releases?per_page=100", R"([{"tag_name":"v1","draft":null}])",
       "Unexpected Mailpit release index: element 0: invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    forget_release_lists();
    server_.serve(c.target, Reply().with_body(c.body));
    EXPECT_EQ(list(c.kind).error(), c.error) << c.body;
  }
}

TEST_F(ReleaseReaders, EveryReaderPassesOnTheFetchFailure) {
  struct Case {
    ServiceKind kind;
    std::string path;
  };
  const Case cases[] = {
      {ServiceKind::Node, "/dist/index.json"},
      {ServiceKind::Python, "/ftp/python/"},
      {ServiceKind::Mysql, "/"},
      {ServiceKind::Nginx, "/download/"},
      {ServiceKind::Phpmyadmin, "/home_page/version.json"},
      {ServiceKind::Mailpit, "/repos/axllent/mailpit/releases?per_page=100"},
  };
  for (const auto& c : cases) {
    forget_release_lists();
    EXPECT_EQ(list(c.kind).error(), "Couldn't load " + url(c.path) + " (HTTP 404)") << c.path;
  }
}

TEST(ReleaseScanning, CollectCapturesAndMinimums) {
  const auto re = util::Regex::fixed(R"re(href="(\d+\.\d+\.\d+)/")re");
  const std::string page = R"(href="3.5.0/" href="3.4.10/" href="3.10.1/" href="3.10.1/" href="3.9.0/")";
  EXPECT_EQ(collect_captures(page, re, {3, 5}), (std::vector<std::string>{"3.10.1", "3.5.0", "3.9.0"}));
  const std::pair<std::string_view, bool> minimum_3_5[] = {
      {"3.5.0", true}, {"3.5", true}, {"3.4.10", false}, {"4", true}, {"3", false}, {"", false}};
  for (const auto& [v, ok] : minimum_3_5) EXPECT_EQ(version_at_least(v, {3, 5}), ok) << v;
}

TEST(ReleaseOrder, NewestFirstAndStable) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"8.2.10", "8.3.1", "8.2.9"}, {"8.3.1", "8.2.10", "8.2.9"}},
      {{"1.2", "1.2.0"}, {"1.2.0", "1.2"}},
      {{"1.02", "1.2", "1.10"}, {"1.10", "1.02", "1.2"}},
  };
  for (const auto& c : cases) {
    ReleaseRows rows;
    for (const auto& v : c.in) rows.push_back(row(v, ""));
    sort_release_rows(rows);
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.version);
    EXPECT_EQ(out, c.out);
  }
}

class ReleaseService : public testing::ReleasesTest {};

TEST_F(ReleaseService, KindsThatCantBeBrowsed) {
  const std::pair<ServiceKind, std::string_view> cases[] = {
      {ServiceKind::Postgres, "PostgreSQL"}, {ServiceKind::Redis, "Redis"}, {ServiceKind::Mongodb, "MongoDB"},
      {ServiceKind::Caddy, "Caddy"},         {ServiceKind::Custom, "Custom"},
  };
  for (const auto& [kind, name] : cases) {
    EXPECT_EQ(list(kind).error(),
              "Browsing releases isn't supported for " + std::string(name) + ". Use a download URL instead.");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ReleaseService, AListIsReusedFor600Seconds) {
  serve_fixture("/download/", "nginx-download.html");
  const auto first = list(ServiceKind::Nginx);
  ASSERT_TRUE(first) << first.error();
  advance(599);
  EXPECT_EQ(list(ServiceKind::Nginx), first);
  EXPECT_EQ(server_.count("/download/"), 1u);
  advance(1);
  EXPECT_EQ(list(ServiceKind::Nginx), first);
  EXPECT_EQ(server_.count("/download/"), 2u);
}

TEST_F(ReleaseService, FailuresAreNotCachedAndStaleRowsAreNeverServed) {
  serve_fixture("/ftp/python/", "python-ftp.html");
  ASSERT_TRUE(list(ServiceKind::Python));
  advance(600);
  server_.serve("/ftp/python/", Reply(500));
  const std::string failed = "Couldn't load " + url("/ftp/python/") + " (HTTP 500)";
  EXPECT_EQ(list(ServiceKind::Python).error(), failed);
  EXPECT_EQ(list(ServiceKind::Python).error(), failed);
  EXPECT_EQ(server_.count("/ftp/python/"), 3u);

  // An empty list is a list like any other.
  server_.serve("/ftp/python/", Reply().with_body("<html></html>"));
  EXPECT_EQ(list(ServiceKind::Python), ReleaseRows{});
  EXPECT_EQ(list(ServiceKind::Python), ReleaseRows{});
  EXPECT_EQ(server_.count("/ftp/python/"), 4u);
}

TEST_F(ReleaseService, RepeatedVersionsAndIndependentCopies) {
  server_.serve("/download/", Reply().with_body(R"(<a href="nginx-1.27.3.zip">a</a> 26-Nov-2024
<a href="nginx-1.26.2.zip">b</a>
<a href="nginx-1.27.3.zip">c</a>)"));
  auto rows = list(ServiceKind::Nginx);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].date, "26-Nov-2024");  // the first of the two 1.27.3 rows
  (*rows)[0].version = "changed";
  rows->pop_back();
  const auto again = list(ServiceKind::Nginx);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].version, "1.27.3");
}

class FetchText : public testing::ReleasesTest {
 protected:
  Result<std::string> fetch(std::string_view path) { return wait(fetch_text(url(path), source().http)); }
};

TEST_F(FetchText, Failures) {
  server_.serve_redirect_chain();
  server_.serve("/latin1", Reply().with_body("caf\xE9 \xFF"));
  server_.serve("/cut", Reply().with_body(std::string(50'000, 'x')).with_cut_after(100));
  EXPECT_EQ(fetch("/redirect/8"), "arrived");
  EXPECT_TRUE(fetch("/redirect/9").error().starts_with("Couldn't reach " + url("/redirect/9") + ": "));
  EXPECT_EQ(fetch("/nothing"), fail("Couldn't load " + url("/nothing") + " (HTTP 404)"));
  EXPECT_EQ(fetch("/latin1"), "caf\uFFFD \uFFFD");
  EXPECT_TRUE(fetch("/cut").error().starts_with("Couldn't read " + url("/cut") + ": ")) << fetch("/cut").error();

  const std::string gone = testing::closed_base() + "/x";
  const auto refused = wait(fetch_text(gone, source().http));
  EXPECT_TRUE(refused.error().starts_with("Couldn't reach " + gone + ": ")) << refused.error();
}

TEST_F(FetchText, TheClientCantBeBuilt) {
  net::ClientOptions none = source().http;
  none.time_limit = 0ms;
  EXPECT_EQ(wait(fetch_text(url("/x"), none)), fail(std::string("The HTTP client needs a time limit above zero.")));
}

TEST_F(FetchText, GivesUpAfterThirtySeconds) {
  server_.serve("/slow", Reply().with_body("late").with_stall(40s));
  const auto start = std::chrono::steady_clock::now();
  const auto r = wait(fetch_text(url("/slow")));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Couldn't reach " + url("/slow") + ": ")) << r.error();
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 35s);
}

}  // namespace
}  // namespace quarvo::packages
