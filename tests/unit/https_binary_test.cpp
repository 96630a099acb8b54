// HTTPS in the real binary (`quarvo --ipc-stdio`): the commands of the settings screen, a trust
// store in a temporary NSS database (HOME points into the test's folder), and curl and
// `openssl s_client` as the clients.
#include <regex>

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "live_process.hpp"
#include "proxy_fixture.hpp"
#include "records/env_file.hpp"
#include "subprocess.hpp"
#include "test_support.hpp"

namespace quarvo::proxy {
namespace {

using quarvo::testing::free_port;
using namespace std::chrono_literals;
using quarvo::testing::LiveProcess;
using quarvo::testing::TempDir;
using quarvo::testing::write_text;
using testing::make_env;
using testing::Upstream;
using tcp = asio::ip::tcp;
using Json = json::Ordered;

const std::filesystem::path kQuarvo = QUARVO_BINARY;

// A port that refuses connections for as long as the object lives: bound, never listening, so
// neither another program nor one of our own outgoing connections (as its source port) can take it.
class RefusingPort {
 public:
  RefusingPort() : socket_(io_) {
    socket_.open(tcp::v4());
    socket_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  uint16_t port() const { return socket_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

struct Ran {
  int code = 0;
  std::string out;
  std::string err;
};

Ran run(const std::string& program, const std::vector<std::string>& args, const std::string& input = "") {
  const auto r = quarvo::testing::run_process(program, args, input);
  return Ran{r.exit_code, r.out, r.err};
}

class HttpsBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(root());
    // The listener may take any of its eleven ports (one test holds them all): all are the test's.
    https_port_ = quarvo::testing::free_ports(11);
    write_settings(false);
  }
  std::filesystem::path root() const { return dir_ / "data" / "quarvo"; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::string nssdb() const { return "sql:" + (home() / ".pki" / "nssdb").string(); }
  std::filesystem::path ca_pem() const { return root() / "ca" / "quarvo-ca.pem"; }

  void write_settings(bool https_enabled) {
    write_text(root() / "settings.json", "{\"proxyPort\":" + std::to_string(free_port()) +
                                             ",\"httpsPort\":" + std::to_string(https_port_) +
                                             ",\"httpsEnabled\":" + (https_enabled ? "true" : "false") + "}");
  }
  void save(const std::vector<records::Environment>& envs) {
    ASSERT_TRUE(records::write_envs_json(root() / "environments.json", envs));
  }
  std::unique_ptr<LiveProcess> start() {
    return std::make_unique<LiveProcess>(
        kQuarvo, std::vector<std::string>{"--ipc-stdio"},
        std::map<std::string, std::optional<std::string>>{{"XDG_DATA_HOME", (dir_ / "data").string()},
                                                           {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                                           {"HOME", home().string()}});
  }
  // The command's answer: its "ok" value, or {"error": its "err" text}.
  static Json call(LiveProcess& quarvo, const std::string& cmd, const std::string& args = "{}") {
    const std::string line = quarvo.call(cmd, args, 60s);
    EXPECT_FALSE(line.empty()) << cmd << ": no answer";
    if (line.empty()) return Json::object();
    Json answer = Json::parse(line);
    if (answer.contains("ok")) return answer["ok"];
    return Json{{"error", answer.value("err", std::string("?"))}};
  }
  bool store_lists_ca() const {
    return run("/usr/bin/certutil", {"-L", "-d", nssdb()}).out.find("Quarvo Local CA") != std::string::npos;
  }

  // curl over HTTPS for `host` at the HTTPS listener, trusting only the CA file.
  Ran curl(const std::string& host, const std::vector<std::string>& extra = {}) const {
    const std::string p = std::to_string(bound_);
    std::vector<std::string> args = {"-sS", "-i", "--max-time", "20", "--cacert", ca_pem().string(),
                                     "--resolve", host + ":" + p + ":127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("https://" + host + ":" + p + "/");
    return run("/usr/bin/curl", args);
  }
  // The leaf certificate's subject alternative names as the server named `host` shows them.
  std::string presented_names(uint16_t port, const std::string& host) const {
    const Ran hello = run("/usr/bin/openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                               "-servername", host},
                          "");
    const Ran names = run("/usr/bin/openssl", {"x509", "-noout", "-ext", "subjectAltName"}, hello.out);
    std::smatch m;
    if (!std::regex_search(names.out, m, std::regex(R"(DNS:[^\s,]+)"))) return "(none: " + hello.err + ")";
    return m[0];
  }

  // The common name of the certificate the server named `host` shows.
  std::string presented_common_name(uint16_t port, const std::string& host) const {
    const Ran hello = run("/usr/bin/openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                               "-servername", host},
                          "");
    const Ran subject = run("/usr/bin/openssl", {"x509", "-noout", "-subject"}, hello.out);
    std::smatch m;
    if (!std::regex_search(subject.out, m, std::regex(R"(CN = ([^,\n]+))"))) return "(none: " + hello.err + ")";
    return m[1];
  }

  TempDir dir_;
  uint16_t https_port_ = 0;
  uint16_t bound_ = 0;
};

TEST_F(HttpsBinary, EnablingMakesTheCaTrustsItAndServesEachNameWithItsOwnCertificate) {
  Upstream service(testing::answer_each_request());
  save({make_env("Shop", "shop.localhost", service.port()), make_env("Idle", "idle.localhost", free_port())});
  auto quarvo = start();

  const Json before = call(*quarvo, "system_https_status");
  EXPECT_EQ(json::compact(before), "{\"enabled\":false,\"port\":" + std::to_string(https_port_) +
                                       ",\"running\":false,\"caInstalled\":false}");

  const Json on = call(*quarvo, "system_enable_https");
  ASSERT_FALSE(on.contains("error")) << on.dump() << quarvo->err();
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["running"], true);
  EXPECT_EQ(on["caInstalled"], true);
  EXPECT_EQ(on["caPath"], ca_pem().string());
  EXPECT_TRUE(on["caSubject"].get<std::string>().starts_with("Quarvo")) << on.dump();
  EXPECT_TRUE(std::regex_match(on["caExpires"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  bound_ = on["port"].get<uint16_t>();
  EXPECT_EQ(bound_, https_port_);
  EXPECT_TRUE(store_lists_ca());
  const std::string settings = quarvo::testing::read_text(root() / "settings.json");
  EXPECT_TRUE(std::regex_search(settings, std::regex(R"("httpsEnabled"\s*:\s*true)"))) << settings;

  // The environment's page over TLS, verified against the CA alone; the service is told the
  // client's scheme and the HTTPS listener's port.
  const Ran shop = curl("shop.localhost");
  EXPECT_EQ(shop.code, 0) << shop.err;
  EXPECT_EQ(shop.out, "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n0 bytes, sum 0");
  const std::string p = std::to_string(bound_);
  EXPECT_NE(service.recorded(0).find("\r\nX-Forwarded-Host: shop.localhost:" + p +
                                     "\r\nX-Forwarded-Proto: https\r\nX-Forwarded-Port: " + p + "\r\n\r\n"),
            std::string::npos)
      << service.recorded(0);

  // A name no environment has: its certificate is the localhost one, and the 404 page links over
  // https; an environment whose service is down: the 502 page.
  const Ran nobody = curl("nobody.localhost", {"-k"});
  EXPECT_TRUE(nobody.out.starts_with("HTTP/1.1 404 Not Found\r\n")) << nobody.out << nobody.err;
  EXPECT_NE(nobody.out.find("href=\"https://shop.localhost:" + p + "\""), std::string::npos) << nobody.out;
  EXPECT_TRUE(curl("idle.localhost").out.starts_with("HTTP/1.1 502 Bad Gateway\r\n"));

  // Each name sees its own certificate; the tool names have theirs and answer as over HTTP.
  EXPECT_EQ(presented_names(bound_, "shop.localhost"), "DNS:shop.localhost");
  EXPECT_EQ(presented_names(bound_, "mail.localhost"), "DNS:mail.localhost");
  EXPECT_EQ(presented_names(bound_, "phpmyadmin.localhost"), "DNS:phpmyadmin.localhost");
  EXPECT_EQ(presented_names(bound_, "nobody.localhost"), "DNS:localhost");
  const Json info = Json::parse(quarvo->call("system_info"))["ok"];
  const std::string http_port = std::to_string(info["proxyPort"].get<int>());
  for (const std::string tool : {"mail.localhost", "phpmyadmin.localhost"}) {
    const Ran over_tls = curl(tool);
    const Ran over_http = run("/usr/bin/curl", {"-s", "-i", "--max-time", "20", "-H", "Host: " + tool,
                                                "http://127.0.0.1:" + http_port + "/"});
    EXPECT_EQ(over_tls.code, 0) << over_tls.err;
    EXPECT_EQ(over_tls.out.substr(0, over_tls.out.find("\r\n")), over_http.out.substr(0, over_http.out.find("\r\n")))
        << tool;
  }
}

TEST_F(HttpsBinary, ANameVisitedBeforeItsEnvironmentExistsGetsItsOwnCertificateOnceItDoes) {
  save({});
  auto quarvo = start();
  const Json on = call(*quarvo, "system_enable_https");
  ASSERT_EQ(on["running"], true) << on.dump() << quarvo->err();
  bound_ = on["port"].get<uint16_t>();

  // Typed, from history or a prefetch before the environment is made: the localhost certificate.
  EXPECT_EQ(presented_common_name(bound_, "later.localhost"), "localhost");

  // Made now: its first handshake shows its own name, with no restart.
  const Json made = call(*quarvo, "envs_create", R"({"input":{"name":"Later","template":"blank","services":[]}})");
  ASSERT_EQ(made.value("domain", ""), "later.localhost") << made.dump();
  EXPECT_EQ(presented_common_name(bound_, "later.localhost"), "later.localhost");

  // Its domain renamed in the file: the new name is served its own at once, the old one the
  // localhost certificate again.
  auto envs = records::load_envs(root() / "environments.json");
  ASSERT_TRUE(envs && envs->size() == 1u);
  (*envs)[0].domain = "sooner.localhost";
  save(*envs);
  EXPECT_EQ(presented_common_name(bound_, "sooner.localhost"), "sooner.localhost");
  EXPECT_EQ(presented_common_name(bound_, "later.localhost"), "localhost");

  // Removed through the product: its name falls back too.
  const Json removed = call(*quarvo, "envs_remove", "{\"envId\":\"" + (*envs)[0].id + "\",\"deleteFiles\":false}");
  EXPECT_TRUE(removed.is_null()) << removed.dump();
  EXPECT_EQ(presented_common_name(bound_, "sooner.localhost"), "localhost");
}

TEST_F(HttpsBinary, ClientsTheListenerRefuses) {
  const RefusingPort upstream;
  save({make_env("Shop", "shop.localhost", upstream.port())});
  auto quarvo = start();
  const Json on = call(*quarvo, "system_enable_https");
  ASSERT_EQ(on["running"], true) << on.dump();
  bound_ = on["port"].get<uint16_t>();
  const std::string p = std::to_string(bound_);

  // Offers without "http/1.1" fail the handshake; an offer with it, or none at all, succeeds.
  const auto handshake = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + p, "-servername", "shop.localhost"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run("/usr/bin/openssl", args, "");
  };
  const Ran h2 = handshake({"-alpn", "h2"});
  EXPECT_NE(h2.code, 0);
  EXPECT_NE(h2.err.find("no application protocol"), std::string::npos) << h2.err;
  EXPECT_NE(handshake({"-alpn", "h2,spdy/3"}).code, 0);
  const Ran both = handshake({"-alpn", "h2,http/1.1"});
  EXPECT_EQ(both.code, 0) << both.err;
  EXPECT_NE(both.out.find("ALPN protocol: http/1.1"), std::string::npos) << both.out;
  EXPECT_EQ(handshake({}).code, 0);
  EXPECT_EQ(handshake({"-tls1_2"}).code, 0);
  EXPECT_NE(handshake({"-tls1_1"}).code, 0);
  // curl asking for HTTP/2 (it offers h2 and http/1.1) is answered in HTTP/1.1.
  // Under a heavy load the page was seen lost now and then (curl: "Recv failure: Connection reset
  // by peer" or "Empty reply from server") while a refusal fails every time; up to two more tries
  // tell the two apart.
  const auto lost = [](const Ran& r) {
    return r.out.empty() && (r.err.find("(56)") != std::string::npos || r.err.find("(52)") != std::string::npos);
  };
  Ran http2 = curl("shop.localhost", {"--http2"});
  for (int again = 0; again < 2 && lost(http2); ++again) {
    http2 = curl("shop.localhost", {"--http2"});
  }
  EXPECT_TRUE(http2.out.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << http2.out << http2.err;

  // No server name, one outside .localhost, one the name rules refuse, plain HTTP: closed
  // without a reply.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"-noservername"}, {"-servername", "example.com"}, {"-servername", "a_b.localhost"}}) {
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + p};
    args.insert(args.end(), extra.begin(), extra.end());
    const Ran r = run("/usr/bin/openssl", args, "");
    EXPECT_NE(r.code, 0) << extra.back();
    EXPECT_EQ(r.out.find("BEGIN CERTIFICATE"), std::string::npos) << extra.back();
  }
  const Ran plain = run("/usr/bin/curl", {"-s", "-i", "--max-time", "20", "http://127.0.0.1:" + p + "/"});
  EXPECT_EQ(plain.code, 52) << plain.out;  // curl: empty reply from server
  EXPECT_EQ(plain.out, "");
}

TEST_F(HttpsBinary, TheStatusRowsAndDisabling) {
  save({});
  auto quarvo = start();
  const std::string setting = std::to_string(https_port_);

  // A missing or ill-typed removeCa is refused before the command runs.
  EXPECT_EQ(call(*quarvo, "system_disable_https")["error"],
            "invalid args `removeCa` for command `system_disable_https`: command system_disable_https missing "
            "required key removeCa");
  EXPECT_TRUE(call(*quarvo, "system_disable_https", "{\"removeCa\":\"yes\"}")["error"].get<std::string>().starts_with(
      "invalid args `removeCa` for command `system_disable_https`"));

  const Json on = call(*quarvo, "system_enable_https");
  ASSERT_EQ(on["running"], true) << on.dump();
  EXPECT_EQ(json::compact(call(*quarvo, "system_https_status")), json::compact(on));

  // Enabling again reuses the CA and rebinds the same port.
  const Json again = call(*quarvo, "system_enable_https");
  EXPECT_EQ(json::compact(again), json::compact(on));

  // Disabling without removing the CA: it stays, trusted, with its files.
  const Json off = call(*quarvo, "system_disable_https", "{\"removeCa\":false}");
  Json expected = on;
  expected["enabled"] = false;
  expected["running"] = false;
  expected["port"] = https_port_;
  EXPECT_EQ(json::compact(off), json::compact(expected));
  EXPECT_TRUE(store_lists_ca());
  EXPECT_TRUE(std::filesystem::exists(ca_pem()));

  // A damaged key: the status says so, enabled or not.
  const std::filesystem::path key = root() / "ca" / "quarvo-ca-key.pem";
  const std::string good_key = quarvo::testing::read_text(key);
  write_text(key, "-----BEGIN PRIVATE KEY-----\r\nAAAA\r\n-----END PRIVATE KEY-----\r\n");
  const Json damaged = call(*quarvo, "system_https_status");
  EXPECT_TRUE(damaged["error"].get<std::string>().starts_with("Bad CA key: ")) << damaged.dump();
  EXPECT_EQ(damaged["caInstalled"], false);
  EXPECT_FALSE(damaged.contains("caPath"));
  write_text(key, good_key);

  // Disabling with removeCa: out of the store, files gone, no CA keys in the answer.
  const Json removed = call(*quarvo, "system_disable_https", "{\"removeCa\":true}");
  EXPECT_EQ(json::compact(removed), "{\"enabled\":false,\"port\":" + setting + ",\"running\":false,\"caInstalled\":false}");
  EXPECT_FALSE(store_lists_ca());
  EXPECT_FALSE(std::filesystem::exists(root() / "ca"));
  EXPECT_FALSE(std::filesystem::exists(root() / "certs"));

  // Enabled in the settings with no CA and no listener.
  write_settings(true);
  EXPECT_EQ(call(*quarvo, "system_https_status")["error"], "The HTTPS listener isn't running.");

  // Enabled, with the whole port range taken: the command succeeds and tells why nothing runs.
  {
    asio::io_context io;
    std::vector<tcp::acceptor> held;
    for (int i = 0; i <= 10 && https_port_ + i <= 65535; ++i) {
      // The stopped listener may still be leaving its port for a moment.
      asio::error_code ec;
      for (int attempt = 0; attempt < 100; ++attempt) {
        tcp::acceptor a(io);
        a.open(tcp::v4(), ec);
        a.set_option(tcp::acceptor::reuse_address(true), ec);
        a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(https_port_ + i)), ec);
        if (!ec) a.listen(4, ec);
        if (!ec) {
          held.push_back(std::move(a));
          break;
        }
        std::this_thread::sleep_for(30ms);
      }
      if (ec) GTEST_SKIP() << "port " << https_port_ + i << " is taken by another program";
    }
    const Json blocked = call(*quarvo, "system_enable_https");
    EXPECT_EQ(blocked["running"], false);
    EXPECT_EQ(blocked["enabled"], true);
    EXPECT_EQ(blocked["port"], https_port_);
    EXPECT_EQ(blocked["error"], "Couldn't listen on ports " + setting + "\u2013" + std::to_string(https_port_ + 10) +
                                    ": Address already in use (os error 98)")
        << blocked.dump();
    EXPECT_EQ(json::compact(call(*quarvo, "system_https_status")), json::compact(blocked));
    EXPECT_NE(quarvo->err().find("Could not start HTTPS listener: Couldn't listen on ports " + setting), std::string::npos);
  }
}

}  // namespace
}  // namespace quarvo::proxy
