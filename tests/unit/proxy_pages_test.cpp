// The proxy's own pages and where a request is routed, from the Host to the page or port.
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "proxy/pages.hpp"
#include "proxy/routing.hpp"
#include "proxy_fixture.hpp"
#include "records/env_file.hpp"

namespace quarvo::proxy {
namespace {

using testing::golden_page;
using testing::make_env;

std::vector<records::Environment> page_envs() {
  return {make_env("Caf\xC3\xA9 Ol\xC3\xA9 \xE2\x98\x95", "caf\xC3\xA9-ol\xC3\xA9.localhost", 3000),
          make_env("Shop & \"Blog\"", "shop-blog.localhost", 3001)};
}

TEST(ProxyPages, PagesMatchTheirGoldenFilesByteForByte) {
  const auto envs = page_envs();
  EXPECT_EQ(not_found_page("<b>\"x\"&'y'</b>.localhost", 8080, "http", envs), golden_page("not-found.html", 8080));
  EXPECT_EQ(not_found_page("nobody.localhost", 8080, "http", {}), golden_page("not-found-empty.html"));
  EXPECT_EQ(not_found_page("unknown", 8080, "http", envs), golden_page("not-found-plain.html"));
  EXPECT_EQ(not_running_page(envs[0]), golden_page("not-running.html"));
  EXPECT_EQ(no_web_service_page(envs[1]), golden_page("no-web-service.html"));
  EXPECT_EQ(tool_unavailable_page("phpMyAdmin", "phpMyAdmin isn't responding. Try again."),
            golden_page("tool-not-responding.html"));
  EXPECT_EQ(bad_request_page(), golden_page("bad-request.html"));
  EXPECT_EQ(head_too_large_page(), golden_page("head-too-large.html"));
  EXPECT_EQ(plain_http_page(), golden_page("plain-http.html"));
  EXPECT_EQ(misdirected_page(), golden_page("misdirected.html"));
  EXPECT_EQ(not_http_page(), golden_page("not-http.html"));
}

// Only a name this machine alone answers for lists the environments: a page on any site can make
// its own name point at 127.0.0.1 and then read what the proxy answers for that name.
TEST(ProxyPages, OnlyLocalNamesListTheEnvironments) {
  const auto envs = page_envs();
  const std::pair<std::string_view, bool> cases[] = {
      {"localhost", true},
      {"nobody.localhost:8080", true},
      {"NoBody.LocalHost", true},
      {"a.b.localhost.", true},
      {"evil.example", false},
      {"evil.example:8080", false},
      {"localhost.evil.example", false},
      {"evillocalhost", false},
      {"127.0.0.1:8080", false},
      {"[::1]:8080", false},
      {"unknown", false},
  };
  for (const auto& [host, listed] : cases) {
    const std::string page = not_found_page(host, 8080, "http", envs);
    EXPECT_EQ(page.find("shop-blog.localhost") != std::string::npos, listed) << host;
    EXPECT_EQ(page.find("Known environments") != std::string::npos, listed) << host;
    EXPECT_NE(page.find("No environment for <code>"), std::string::npos) << host;
  }
}

TEST(ProxyPages, LinksFollowTheListenerThatServedThePage) {
  const auto env = make_env("A", "a.localhost", 3000);
  EXPECT_EQ(env_list_item(8444, "https", env), "<li><a href=\"https://a.localhost:8444\">a.localhost</a><span>A</span></li>");
  EXPECT_EQ(env_list_item(8080, "http", env), "<li><a href=\"http://a.localhost:8080\">a.localhost</a><span>A</span></li>");
}

TEST(ProxyPages, EscapingLeavesNoMarkupAndKeepsOtherText) {
  EXPECT_EQ(html_escape("<script>alert(\"x\" & 'y')</script>"),
            "&lt;script&gt;alert(&quot;x&quot; &amp; &#39;y&#39;)&lt;/script&gt;");
  EXPECT_EQ(html_escape("caf\xC3\xA9 &amp;"), "caf\xC3\xA9 &amp;amp;");
  // The title is escaped too.
  const std::string page = tool_unavailable_page("<i>", "m");
  EXPECT_NE(page.find("<title>&lt;i&gt; unavailable</title>"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
}

TEST(ProxyPages, ResponseCountsTheBodyInBytes) {
  const std::string body = "caf\xC3\xA9 \xE2\x98\x95";  // 6 characters, 9 bytes
  EXPECT_EQ(simple_response(502, "Bad Gateway", body),
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\n" + body);
}

TEST(ProxyRouting, HostsRouteToToolsEnvironmentsOrPages) {
  auto envs = page_envs();
  envs.push_back(make_env("Upper", "UPPER.Localhost", 3002));
  envs.push_back(make_env("Portless", "portless.localhost", std::nullopt));
  auto unset = make_env("Unset", "unset.localhost", 3003);
  unset.proxy_service_id.reset();
  envs.push_back(unset);
  auto dangling = make_env("Dangling", "dangling.localhost", 3004);
  dangling.proxy_service_id = "no-such-service";
  envs.push_back(dangling);
  // An environment that claims a tool's name never gets its requests.
  envs.push_back(make_env("Mail", "mail.localhost", 3005));
  envs.push_back(make_env("Second shop", "shop-blog.localhost", 3006));
  // One with a port whose service the supervisor doesn't have running (stopped, starting or
  // failed): its port may be anyone's, and is never connected to.
  const auto idle = make_env("Idle", "idle.localhost", 3007);
  envs.push_back(idle);
  // One of databases and caches only names no proxied service: nothing there answers a browser.
  auto data = make_env("Data box", "data-box.localhost", 5432);
  data.services.front().kind = records::ServiceKind::Postgres;
  data.proxy_service_id.reset();
  envs.push_back(data);
  const EnvsSnapshot snapshot = make_snapshot(envs);
  const ServiceRunning running = [&idle](const std::string& id) { return id != idle.services.front().id; };

  enum class To { Mailpit, PhpMyAdmin, Port, NotRunning, NoWebService, NotFound };
  struct Case {
    std::optional<RequestHost> host;
    To to;
    std::string detail;  // the port, the environment's name or the shown host
  };
  const auto host = [](const char* value) { return parse_request_head(std::string("GET / HTTP/1.1\r\nHost: ") + value + "\r\n\r\n"); };
  const Case cases[] = {
      {host("mail.localhost"), To::Mailpit, ""},
      {host("MAIL.localhost:8080"), To::Mailpit, ""},
      {host("phpmyadmin.localhost"), To::PhpMyAdmin, ""},
      {host("Shop-Blog.LOCALHOST:8080"), To::Port, "3001"},  // the first of two with that domain
      {host("CAF\xC3\x89-OL\xC3\x89.localhost"), To::Port, "3000"},
      {host("upper.localhost"), To::Port, "3002"},
      {host("portless.localhost"), To::NoWebService, "Portless"},
      {host("unset.localhost"), To::NoWebService, "Unset"},
      {host("dangling.localhost"), To::NoWebService, "Dangling"},
      {host("data-box.localhost"), To::NoWebService, "Data box"},
      {host("idle.localhost"), To::NotRunning, "Idle"},
      {host("nobody.localhost:8080"), To::NotFound, "nobody.localhost:8080"},
      {host("[::1]:8080"), To::NotFound, "[::1]:8080"},
      {host(""), To::NotFound, "unknown"},
      {std::nullopt, To::NotFound, "unknown"},
  };
  for (const auto& c : cases) {
    const Route route = route_request(c.host, snapshot, running);
    const std::string label = c.host ? c.host->host_value : "(no Host)";
    switch (c.to) {
      case To::Mailpit:
      case To::PhpMyAdmin: {
        ASSERT_TRUE(std::holds_alternative<ToolRoute>(route)) << label;
        EXPECT_EQ(std::get<ToolRoute>(route).tool, c.to == To::Mailpit ? SharedTool::Mailpit : SharedTool::PhpMyAdmin);
        break;
      }
      case To::Port:
        ASSERT_TRUE(std::holds_alternative<ServiceRoute>(route)) << label;
        EXPECT_EQ(std::to_string(std::get<ServiceRoute>(route).port), c.detail) << label;
        break;
      case To::NotRunning:
        ASSERT_TRUE(std::holds_alternative<NotRunningRoute>(route)) << label;
        EXPECT_EQ(std::get<NotRunningRoute>(route).env->name, c.detail) << label;
        break;
      case To::NoWebService:
        ASSERT_TRUE(std::holds_alternative<NoWebServiceRoute>(route)) << label;
        EXPECT_EQ(std::get<NoWebServiceRoute>(route).env->name, c.detail) << label;
        break;
      case To::NotFound:
        ASSERT_TRUE(std::holds_alternative<NotFoundRoute>(route)) << label;
        EXPECT_EQ(std::get<NotFoundRoute>(route).shown_host, c.detail) << label;
        break;
    }
  }
}

class ProxyEnvsCache : public quarvo::testing::DataRootTest {
 protected:
  void save(const std::vector<records::Environment>& envs) {
    ASSERT_TRUE(records::write_envs_json(records::envs_path(), envs));
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& env : cache_.load(records::envs_path())->envs) out.push_back(env.name);
    return out;
  }
  // Moves the file's modification time an hour back, so that its version has long settled.
  void settle() {
    std::filesystem::last_write_time(records::envs_path(),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  EnvsCache cache_;
};

TEST_F(ProxyEnvsCache, ASettledFileIsReadOnceAndEveryChangeIsSeenAtOnce) {
  EXPECT_TRUE(names().empty());  // no file yet
  save({make_env("One", "one.localhost", 3000)});
  settle();
  EXPECT_EQ(names(), std::vector<std::string>{"One"});
  EXPECT_EQ(names(), std::vector<std::string>{"One"});
  EXPECT_EQ(cache_.reads(), 1u);

  // Replaced whole (a rename): a new file.
  save({make_env("Two", "two.localhost", 3000)});
  EXPECT_EQ(names(), std::vector<std::string>{"Two"});

  // Rewritten in place with the same size straight away, within the file system's clock tick.
  const std::string before = quarvo::testing::read_text(records::envs_path());
  std::string after = before;
  after.replace(after.find("\"Two\""), 5, "\"Six\"");
  quarvo::testing::write_text(records::envs_path(), after);
  EXPECT_EQ(names(), std::vector<std::string>{"Six"});

  // A file that doesn't parse is no environments, until it is mended.
  quarvo::testing::write_text(records::envs_path(), "[{");
  EXPECT_TRUE(names().empty());
  save({make_env("Three", "three.localhost", 3000)});
  EXPECT_EQ(names(), std::vector<std::string>{"Three"});
  std::filesystem::remove(records::envs_path());
  EXPECT_TRUE(names().empty());
}

TEST_F(ProxyEnvsCache, AFreshVersionIsReadAgainUntilItHasSettled) {
  save({make_env("One", "one.localhost", 3000)});
  const uint64_t start = cache_.reads();
  (void)names();
  (void)names();
  EXPECT_EQ(cache_.reads(), start + 2);  // modified just now: not trusted yet
  settle();
  (void)names();
  (void)names();
  EXPECT_EQ(cache_.reads(), start + 3);
}

}  // namespace
}  // namespace quarvo::proxy
