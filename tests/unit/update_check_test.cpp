#include <gtest/gtest.h>

#include <list>

#include "app/commands.hpp"
#include "app/context.hpp"
#include "app/update_check.hpp"
#include "fake_shell.hpp"
#include "http_fixture.hpp"
#include "ipc/command_table.hpp"
#include "json/value.hpp"
#include "packages/endpoints.hpp"
#include "packages/releases.hpp"
#include "test_support.hpp"

namespace quarvo::app {
namespace {

using namespace std::chrono_literals;
using quarvo::testing::FixtureServer;
using quarvo::testing::read_text;
using quarvo::testing::Reply;
using quarvo::testing::ScopedEnv;

const std::filesystem::path kFixtures = std::filesystem::path(QUARVO_FIXTURES) / "releases";

std::string closed_base() {
  FixtureServer gone;
  return gone.base();
}

class UpdateCheck : public quarvo::testing::DataRootTest {
 protected:
  UpdateCheck() { point_at(server_.base(), server_.base()); }

  void point_at(const std::string& updates, const std::string& api) {
    env_.clear();
    env_.emplace_back("QUARVO_ENDPOINT_UPDATES", updates);
    env_.emplace_back("QUARVO_ENDPOINT_GITHUB_API", api);
  }
  UpdateInfo check(std::string current = "1.3.0", std::chrono::milliseconds limit = 5s) {
    return runtime::spawn_future(check_for_update(std::move(current), {limit, ""})).get();
  }
  void manifest(Reply reply) { server_.serve("/latest.json", std::move(reply)); }
  void release(Reply reply) { server_.serve("/repos/quarvo-app/quarvo/releases/latest", std::move(reply)); }
  // The answer of a failed check: nothing but the running version and the failure.
  static UpdateInfo failed() {
    UpdateInfo info;
    info.current = "1.3.0";
    return info;
  }
  static UpdateInfo without_failure(UpdateInfo info) {
    info.error.reset();
    return info;
  }
  static std::optional<std::string> sentence(const UpdateInfo& info) {
    if (!info.error) return std::nullopt;
    return update_failure_sentence(*info.error);
  }

  FixtureServer server_;
  std::list<ScopedEnv> env_;
};

TEST_F(UpdateCheck, TheManifestAnswers) {
  manifest(Reply().with_body(read_text(kFixtures / "update-manifest.json")));
  UpdateInfo expected;
  expected.current = "1.3.0";
  expected.latest = "1.4.0";
  expected.available = true;
  expected.url = "https://downloads.test/Quarvo_x64_1.4.0.exe";
  expected.notes = "Faster start-up.\nFixed the tray menu.";
  expected.published_at = "2025-02-01T12:00:00Z";
  expected.sha256 = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  expected.size = 12345678;
  expected.source = "r2";
  EXPECT_EQ(check(), expected);
  const auto log = server_.requests();
  ASSERT_EQ(log.size(), 1u);  // the release record isn't asked
  EXPECT_EQ(log[0].header("User-Agent"), "Quarvo/1.3.0");
  EXPECT_EQ(log[0].header("Cache-Control"), "no-cache");
  EXPECT_EQ(log[0].header("Accept"), "*/*");
  EXPECT_EQ(update_info_json(expected),
            R"({"current":"1.3.0","latest":"1.4.0","available":true,"url":"https://downloads.test/Quarvo_x64_1.4.0.exe",)"
            R"("notes":"Faster start-up.\nFixed the tray menu.","publishedAt":"2025-02-01T12:00:00Z",)"
            R"("sha256":"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789","size":12345678,)"
            R"("source":"r2","error":null})");
}

TEST_F(UpdateCheck, ManifestFields) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string manifest;
    std::optional<std::string> url;
    std::optional<std::string> sha256;
    std::optional<std::string> latest = "1.4.0";
  };
  const Case cases[] = {
      {R"({"version":"1.4.0","path":"/files/Quarvo.exe"})", server_.url("/files/Quarvo.exe"), {}},
      {R"({"version":"1.4.0","path":"//files/Quarvo.exe","url":"ftp://x/y"})", server_.url("/files/Quarvo.exe"), {}},
      {R"({"version":"1.4.0","url":"ftp://x/y"})", {}, {}},
      {R"({"version":"1.4.0","url":" http://x/y ","path":"/p"})", "http://x/y", {}},
      {R"({"version":"1.4.0","path":"  "})", {}, {}},
      {R"({"version":"1.4.0","sha256":")" + hex64 + R"( "})", {}, hex64},
      {R"({"version":"1.4.0","sha256":")" + hex64.substr(1) + R"("})", {}, {}},
      {R"({"version":"1.4.0","sha256":")" + hex64 + R"(a"})", {}, {}},
      {R"({"version":"1.4.0","sha256":"g)" + hex64.substr(1) + R"("})", {}, {}},
      {R"({"version":"Vv1.4.0","notes":null,"size":null,"other":[1]})", {}, {}},
  };
  for (const auto& c : cases) {
    manifest(Reply().with_body(c.manifest));
    const UpdateInfo info = check();
    EXPECT_EQ(info.source, "r2") << c.manifest;
    EXPECT_EQ(info.latest, c.latest) << c.manifest;
    EXPECT_EQ(info.url, c.url) << c.manifest;
    EXPECT_EQ(info.sha256, c.sha256) << c.manifest;
  }
}

TEST_F(UpdateCheck, AManifestThatCantBeUsedSendsTheCheckToTheReleaseRecord) {
  release(Reply().with_body(read_text(kFixtures / "latest-release.json")));
  UpdateInfo from_release;
  from_release.current = "1.3.0";
  from_release.latest = "1.5.0";
  from_release.available = true;
  from_release.url = "https://code.test/dl/Quarvo_x64.exe";
  from_release.notes = "## What's new\n\n- Release browsing";
  from_release.published_at = "2025-03-01T09:30:00Z";
  from_release.sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  from_release.size = 23456789;
  from_release.source = "github";

  const Reply manifests[] = {
      Reply(404),
      Reply(500),
      Reply().with_body("not json"),
      Reply().with_body(R"({"version":"  "})"),
      Reply().with_body(R"({"version":null})"),
      Reply().with_body(R"({"version":"1.4.0","size":-1})"),
      Reply().with_body(R"({"version":"1.4.0","size":1.5})"),
      Reply().with_body(R"({"version":"1.4.0","version":"1.4.1"})"),
      Reply().with_body(R"(["1.4.0"])"),
  };
  for (const auto& m : manifests) {
    manifest(m);
    server_.clear_log();
    EXPECT_EQ(check(), from_release) << m.body;
    ASSERT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(server_.requests()[1].header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(server_.requests()[1].header("Cache-Control"), "no-cache");
  }
}

TEST_F(UpdateCheck, ReleaseRecordFields) {
  manifest(Reply(404));
  const std::string digits(64, 'A');
  struct Case {
    std::string record;
    std::optional<std::string> url;
    std::optional<std::string> sha256;
    std::optional<uint64_t> size;
  };
  const Case cases[] = {
      {R"({"tag_name":"v1.5.0","html_url":"https://code.test/r","assets":[{"name":"Quarvo_x64.msi"}]})",
       "https://code.test/r", {}, {}},
      {R"({"tag_name":"v1.5.0","assets":[{"name":"Quarvo_x64.exe","browser_download_url":"file:///x",)"
       R"("digest":"sha256:)" + digits + R"(","size":-5}]})",
       {}, std::string(64, 'a'), {}},
      {R"({"tag_name":"v1.5.0","html_url":"https://code.test/r","assets":[{"name":"Quarvo_x64.exe",)"
       R"("digest":"sha512:)" + digits + R"(","size":7}]})",
       "https://code.test/r", {}, 7},
      {R"({"tag_name":"v1.5.0","assets":[{"name":"Quarvo_x64.exe","digest":"sha256:abc","size":"7"}]})", {}, {}, {}},
  };
  for (const auto& c : cases) {
    release(Reply().with_body(c.record));
    const UpdateInfo info = check();
    EXPECT_EQ(info.source, "github") << c.record;
    EXPECT_EQ(info.url, c.url) << c.record;
    EXPECT_EQ(info.sha256, c.sha256) << c.record;
    EXPECT_EQ(info.size, c.size) << c.record;
  }
}

TEST_F(UpdateCheck, WhenNeitherSourceCanBeUsed) {
  const std::string closed = closed_base();
  struct Case {
    bool manifest_reachable;
    bool release_reachable;
    Reply manifest;
    Reply release;
    std::string error;
  };
  const std::string no_release = "No release has been published yet, so there is nothing newer to install.";
  const std::string offline = "Couldn't reach the update server. Check your internet connection and try again.";
  const auto answered = [](std::string what) {
    return "The update server answered with an error (" + what + "). Try again in a few minutes.";
  };
  const Case cases[] = {
      {true, true, Reply(404), Reply(404), no_release},
      {false, false, {}, {}, offline},
      {false, true, {}, Reply(404), answered("not-found")},
      {true, false, Reply(404), {}, answered("unreachable")},
      {true, true, Reply(500), Reply(404), answered("not-found")},
      {true, true, Reply(404), Reply(503), answered("status 503 Service Unavailable")},
      {true, true, Reply(404), Reply(599), answered("status 599 <unknown status code>")},
      {true, true, Reply(404), Reply().with_body("{\"tag_name\":").with_cut_after(5), answered("")},
      {true, true, Reply(404), Reply().with_body("<html>"),
       "The latest release could not be read: " + json::parse("<html>").error()},
      {true, true, Reply(404), Reply().with_body(R"({"tag_name":" "})"),
       "The latest release could not be read: the release has no tag"},
      {true, true, Reply(404), Reply().with_body(R"({"tag_name":5})"),
       "The latest release could not be read: the release has no tag"},
      {true, true, Reply(404), Reply().with_body(R"(["v1.5.0"])"),
       "The latest release could not be read: the release has no tag"},
      // Read with the strict reader: a member given twice is not guessed at.
      {true, true, Reply(404), Reply().with_body(R"({"tag_name":"v1.5.0","tag_name":"v1.6.0"})"),
       "The latest release could not be read: duplicate field `tag_name`"},
      {true, true, Reply(404), Reply().with_body(R"({"tag_name":"v1.5.0","assets":[{},{"name":"a","name":"b"}]})"),
       "The latest release could not be read: element 1: duplicate field `name`"},
  };
  for (const auto& c : cases) {
    point_at(c.manifest_reachable ? server_.base() : closed, c.release_reachable ? server_.base() : closed);
    manifest(c.manifest);
    release(c.release);
    const UpdateInfo info = check();
    EXPECT_EQ(without_failure(info), failed()) << c.error;
    ASSERT_TRUE(info.error) << c.error;
    if (c.error == answered("")) {
      // A body that broke off: the client's own description in the sentence.
      EXPECT_EQ(info.error->release.kind, FetchFailure::Kind::Body);
      EXPECT_FALSE(info.error->release.detail.empty());
      EXPECT_EQ(sentence(info), answered(info.error->release.detail));
      continue;
    }
    EXPECT_EQ(sentence(info), c.error);
  }
  point_at(closed, closed);
  EXPECT_EQ(update_info_json(check()),
            R"({"current":"1.3.0","latest":null,"available":false,"url":null,"notes":null,"publishedAt":null,)"
            R"("sha256":null,"size":null,"source":"","error":")" + offline + R"("})");
}

TEST_F(UpdateCheck, TheClientCantBeBuilt) {
  const UpdateInfo info = check("1.3.0", 0ms);
  EXPECT_EQ(without_failure(info), failed());
  EXPECT_EQ(sentence(info), "The HTTP client needs a time limit above zero.");
  EXPECT_TRUE(server_.requests().empty());
}

// The manifest's request ends at its limit, well before the stall it must beat, and the check
// goes on to the release record.
TEST_F(UpdateCheck, EachRequestHasATimeLimit) {
  manifest(Reply().with_body(R"({"version":"1.4.0"})").with_stall(20s));
  release(Reply(404));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sentence(check("1.3.0", 2s)),
            "The update server answered with an error (not-found). Try again in a few minutes.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(UpdateCheck, TheManifestIsGivenTwelveSeconds) {
  manifest(Reply().with_body(R"({"version":"1.4.0"})").with_stall(20s));
  release(Reply(404));
  const auto start = std::chrono::steady_clock::now();
  const UpdateInfo info = runtime::spawn_future(check_for_update("1.3.0")).get();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sentence(info), "The update server answered with an error (not-found). Try again in a few minutes.");
  EXPECT_GE(took, 12s);
  EXPECT_LT(took, 16s);
}

TEST(UpdateVersions, Newer) {
  struct Case {
    std::string_view latest;
    std::string_view current;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.10", "1.2.9", true},      {"1.2.9", "1.2.10", false},    {"1.2", "1.2.0", false},
      {"1.2.3", "1.2.3-beta", true},  {"1.2.3-beta", "1.2.3", false}, {"1.2.3-rc.2", "1.2.3-rc.1", false},
      {"1.2.3+5", "1.2.3", false},    {"1.2.3.0", "1.2.3", true},     {"V2.0.0", "1.9.9", true},
      {"release", "0.0.0", false},    {"0.0.1", "release", true},     {" v1.3.0 ", "1.2.99", true},
      {"1.x.0", "1.0.0", false},      {"99999999999999999999.0.0", "1.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_newer(c.latest, c.current), c.newer) << c.latest << " " << c.current;
  EXPECT_EQ(parse_release_version("v1.2-rc.1+build.5"), (ReleaseVersion{{1, 2, 0}, true}));
  EXPECT_EQ(parse_release_version("1. 2 .+3"), (ReleaseVersion{{1, 2, 0}, false}));
}

TEST(UpdateNotes, CommentsAndTheCut) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const std::string line(99, 'x');  // 100 characters with its line feed
  std::string long_notes;
  for (int i = 0; i < 50; ++i) long_notes += line + "\n";
  std::string kept_notes;  // the whole lines within the first 4000 characters
  for (int i = 0; i < 39; ++i) kept_notes += line + "\n";
  kept_notes += line;
  const std::string wide(4001, 'y');
  std::string accents;  // 4001 characters of two bytes each, then more
  for (int i = 0; i < 4001; ++i) accents += "\xC3\xA9";
  std::string accents_cut;
  for (int i = 0; i < 4000; ++i) accents_cut += "\xC3\xA9";
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  \n\t", std::nullopt},
      {"<!-- only -->\n<!--\nstill\n-->", std::nullopt},
      {"<!-- opened\nhidden\n  closed -->\nshown", "shown"},
      {"<!-- opened\nhidden --> not the end\nstill inside", std::nullopt},
      {"a <!-- inline --> b\r\nc\r\n", "a <!-- inline --> b\nc"},
      {"  indented\n<!---->\nnext", "indented\nnext"},
      {"<!-- -->\nkept\n<!-- never closed\nlost", "kept"},
      {long_notes, kept_notes + "\n\n\u2026"},
      {wide, std::string(4000, 'y') + "\n\n\u2026"},
      {accents, accents_cut + "\n\n\u2026"},
      {std::string(4000, 'z'), std::string(4000, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_release_notes(c.in), c.out) << c.in.value_or("(none)").substr(0, 40);
}

TEST(UpdateUrls, OnlyHttpAndHttps) {
  EXPECT_EQ(is_http_url(" https://a/b "), "https://a/b");
  EXPECT_EQ(is_http_url("http://a"), "http://a");
  EXPECT_EQ(is_http_url("HTTPS://a"), std::nullopt);
  EXPECT_EQ(is_http_url("javascript:alert(1)"), std::nullopt);
  EXPECT_EQ(is_http_url(std::nullopt), std::nullopt);
}

// The three commands through the command table, as the interface calls them.
class ReleaseCommands : public UpdateCheck {
 protected:
  ReleaseCommands() {
    packages::forget_release_lists();
    for (auto e : packages::kAllEndpoints) env_.emplace_back(std::string(packages::endpoint_variable(e)), server_.base());
    bind_commands(table_, shell_);
  }
  ~ReleaseCommands() override { packages::forget_release_lists(); }
  std::string call(const std::string& name, std::string_view payload) {
    auto responder = std::make_shared<quarvo::testing::CapturingResponder>();
    EXPECT_TRUE(table_.invoke({name, json::parse(payload).value(), responder}));
    return responder->wait();
  }
  quarvo::testing::FakeShell shell_;
  ipc::CommandTable table_;
};

TEST_F(ReleaseCommands, AreBound) {
  server_.serve_file("/download/", kFixtures / "nginx-download.html");
  server_.serve("/download/nginx-1.26.2.zip", Reply(200).with_head_status(405));
  manifest(Reply().with_body(R"({"version":"0.0.1"})"));

  const auto releases = call("packages_releases", R"({"kind":"nginx"})");
  EXPECT_TRUE(releases.starts_with(R"(ok [{"version":"1.27.3","label":"Mainline","date":"26-Nov-2024"},)")) << releases;
  const auto added = call("packages_add_release", R"({"kind":"nginx","version":"v1.26.2"})");
  EXPECT_TRUE(added.starts_with(R"(ok {"id":"nginx-1.26.2","kind":"nginx","name":"Nginx","version":"1.26.2",)")) << added;
  EXPECT_EQ(call("packages_add_release", R"({"kind":"redis","version":"1.0.0"})"),
            "err Browsing releases isn't supported for Redis. Use a download URL instead.");
  EXPECT_EQ(call("system_check_update", R"({"ignored":true})"),
            std::string(R"(ok {"current":")") + app_version() +
                R"(","latest":"0.0.1","available":false,"url":null,"notes":null,"publishedAt":null,)"
                R"("sha256":null,"size":null,"source":"r2","error":null})");
  EXPECT_EQ(server_.requests().back().header("User-Agent"), std::string("Quarvo/") + app_version());
}

}  // namespace
}  // namespace quarvo::app
