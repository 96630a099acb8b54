// The proxy inside the real binary (`quarvo --ipc-stdio`), reached with curl as a user would.
#include <regex>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "live_process.hpp"
#include "proxy_fixture.hpp"
#include "records/env_file.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo::proxy {
namespace {

using quarvo::testing::free_port;
using quarvo::testing::listening;
using namespace std::chrono_literals;
using quarvo::testing::LiveProcess;
using quarvo::testing::TempDir;
using quarvo::testing::write_text;
using testing::golden_page;
using testing::make_env;
using testing::page_response;
using testing::Upstream;
using tcp = asio::ip::tcp;

const std::filesystem::path kQuarvo = QUARVO_BINARY;

struct Curl {
  std::string out;   // what curl wrote: with -i the response as received
  std::string sent;  // the request head curl reports having sent (-v), CR LF line ends
};

// curl -s -i -v with a Host header, against 127.0.0.1 at `port`.
Curl curl(uint16_t port, const std::string& host, const std::string& path = "/") {
  const auto r = quarvo::testing::run_process(
      "/usr/bin/curl", {"-s", "-i", "-v", "--max-time", "20", "-H", "Host: " + host,
                        "http://127.0.0.1:" + std::to_string(port) + path},
      "");
  Curl c{r.out, ""};
  for (const auto& line : quarvo::testing::lines(r.err)) {
    if (!line.starts_with("> ")) continue;
    std::string text = line.substr(2);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    c.sent += text + "\r\n";
    if (text.empty()) break;
  }
  return c;
}

class ProxyBinary : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return dir_ / "data" / "quarvo"; }

  void write_settings(uint16_t proxy_port) {
    std::filesystem::create_directories(root());
    write_text(root() / "settings.json", "{\"proxyPort\":" + std::to_string(proxy_port) + "}");
  }
  void save(const std::vector<records::Environment>& envs) {
    ASSERT_TRUE(records::write_envs_json(root() / "environments.json", envs));
  }
  std::unique_ptr<LiveProcess> start() {
    return std::make_unique<LiveProcess>(
        kQuarvo, std::vector<std::string>{"--ipc-stdio"},
        std::map<std::string, std::optional<std::string>>{{"XDG_DATA_HOME", (dir_ / "data").string()},
                                                           {"XDG_CONFIG_HOME", (dir_ / "config").string()}});
  }
  // The port system_info reports once the start-up task has the proxy running (0: it never did).
  // Starts the environment's proxied service through the product, as the user would, and waits
  // until it runs.
  static void start_service(LiveProcess& quarvo, const records::Environment& env) {
    const std::string& id = env.services.front().id;
    const std::string answer = quarvo.call("services_start", "{\"envId\":\"" + env.id + "\",\"serviceId\":\"" + id + "\"}", 30s);
    EXPECT_NE(answer.find("\"ok\":null"), std::string::npos) << answer << quarvo.err();
    const bool running = quarvo::testing::eventually([&] {
      return quarvo.call("services_statuses")
                 .find("\"serviceId\":\"" + id + "\",\"envId\":\"" + env.id + "\",\"status\":\"running\"") !=
             std::string::npos;
    }, 20s);
    EXPECT_TRUE(running) << quarvo.call("services_statuses") << quarvo.err();
  }
  static uint16_t listener_port(LiveProcess& quarvo) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string answer = quarvo.call("system_info");
      std::smatch m;
      if (std::regex_search(answer, m, std::regex(R"re("proxyPort":(\d+),"proxyRunning":true)re"))) {
        return static_cast<uint16_t>(std::stoi(m[1]));
      }
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  TempDir dir_;
};

TEST_F(ProxyBinary, ARequestReachesTheEnvironmentsServiceWithItsHeadRewritten) {
  Upstream service(testing::answer_each_request());
  const TempDir project;
  const records::Environment shop_env =
      testing::relayed(make_env("Shop & \"Blog\"", "shop-blog.localhost", free_port()), service.port(), project.path());
  save({make_env("Caf\xC3\xA9 Ol\xC3\xA9 \xE2\x98\x95", "caf\xC3\xA9-ol\xC3\xA9.localhost", free_port()), shop_env});
  const uint16_t first = free_port();
  write_settings(first);
  auto quarvo = start();
  const uint16_t port = listener_port(*quarvo);
  ASSERT_NE(port, 0) << quarvo->err();
  start_service(*quarvo, shop_env);

  const Curl shop = curl(port, "Shop-Blog.localhost:" + std::to_string(port), "/cart?x=1");
  EXPECT_EQ(shop.out, "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n0 bytes, sum 0");
  ASSERT_TRUE(shop.sent.starts_with("GET /cart?x=1 HTTP/1.1\r\n")) << shop.sent;
  const std::string sent_head = shop.sent.substr(0, shop.sent.size() - 2);  // without its empty line
  // The last connection the service saw (the readiness probe's came first).
  EXPECT_EQ(service.recorded(static_cast<size_t>(service.accepted() - 1)), sent_head + "X-Forwarded-Host: Shop-Blog.localhost:" + std::to_string(port) +
                                     "\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Port: " + std::to_string(port) +
                                     "\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n");

  // A host no environment claims: the 404 page with every environment, byte for byte.
  EXPECT_EQ(curl(port, "<b>\"x\"&'y'</b>.localhost").out,
            page_response(404, "Not Found", golden_page("not-found.html", port)));
  // An environment whose service isn't running.
  EXPECT_EQ(curl(port, "CAF\xC3\x89-OL\xC3\x89.localhost").out,
            page_response(502, "Bad Gateway", golden_page("not-running.html")));
}

TEST_F(ProxyBinary, ABusyPortMovesTheListenerOnAndAChangedSettingMovesItAgain) {
  // The first port is held by another program; the next one is free.
  asio::io_context io;
  const uint16_t first = quarvo::testing::free_ports(2);
  ASSERT_NE(first, 0);
  const tcp::acceptor held(io, tcp::endpoint(asio::ip::address_v4::loopback(), first));
  save({});
  write_settings(first);
  auto quarvo = start();
  const uint16_t port = listener_port(*quarvo);
  EXPECT_EQ(port, first + 1) << quarvo->err();
  EXPECT_EQ(curl(port, "nobody.localhost").out.substr(0, 22), "HTTP/1.1 404 Not Found");

  const uint16_t moved = free_port();
  const std::string answer =
      quarvo->call("system_set_settings", "{\"patch\":{\"proxyPort\":" + std::to_string(moved) + "}}");
  EXPECT_TRUE(answer.starts_with("{\"id\":")) << answer;
  EXPECT_EQ(listener_port(*quarvo), moved);
  EXPECT_FALSE(listening(port));
  EXPECT_EQ(curl(moved, "").out, page_response(404, "Not Found", golden_page("not-found-plain.html")));
}

TEST_F(ProxyBinary, AServiceThatListensOnIpv6LoopbackAloneAnswersThroughTheProxy) {
  // Python's own HTTP server bound to [::1] only, as a dev server whose "localhost" is ::1.
  const TempDir www;
  write_text(www.path() / "index.html", "served over IPv6\n");
  const uint16_t service_port = free_port();
  // The environment's own service, started by the product (its readiness is seen at [::1]).
  const std::string program =
      "import functools, http.server, socket, sys\n"
      "class Server(http.server.ThreadingHTTPServer):\n"
      "    address_family = socket.AF_INET6\n"
      "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[2])\n"
      "Server(('::1', int(sys.argv[1])), handler).serve_forever()\n";
  records::Environment vite = make_env("Vite", "vite.localhost", service_port);
  vite.path = www.path().string();
  vite.services.front().kind = records::ServiceKind::Custom;
  vite.services.front().command = "/usr/bin/python3";
  vite.services.front().args = std::vector<std::string>{"-c", program, std::to_string(service_port), www.path().string()};
  save({vite});
  write_settings(free_port());
  auto quarvo = start();
  const uint16_t port = listener_port(*quarvo);
  ASSERT_NE(port, 0) << quarvo->err();
  start_service(*quarvo, vite);
  ASSERT_FALSE(listening(service_port));  // nothing at 127.0.0.1

  const Curl page = curl(port, "vite.localhost", "/index.html");
  EXPECT_TRUE(page.out.starts_with("HTTP/1.0 200 OK\r\n")) << page.out;
  EXPECT_TRUE(page.out.ends_with("\r\n\r\nserved over IPv6\n")) << page.out;
}

}  // namespace
}  // namespace quarvo::proxy
