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

// The descriptors a process has open.
size_t open_descriptors(int pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A download of `size` bytes: the head, then the body in 64 KiB pieces until it is all sent or
// a write fails (the other end closed the connection). Records "sent <n>".
Upstream::Serve endless_download(uint64_t size) {
  return [size](testing::BlockingSocket& s, std::string& recorded) {
    (void)s.read_until("\r\n\r\n");
    uint64_t sent = 0;
    try {
      s.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
      const std::string piece(65536, 'x');
      while (sent < size) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - sent));
        s.send(std::string_view(piece).substr(0, n));
        sent += n;
      }
    } catch (const std::exception&) {
      // the proxy closed its connection: what the test looks for
    }
    recorded = "sent " + std::to_string(sent);
  };
}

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
  // Starts the environment's proxied service through the product, as the user would, and waits
  // until it runs.
  static void start_service(LiveProcess& quarvo, const records::Environment& env) {
    const std::string& id = env.services.front().id;
    const Json started = call(quarvo, "services_start", "{\"envId\":\"" + env.id + "\",\"serviceId\":\"" + id + "\"}");
    EXPECT_TRUE(started.is_null()) << started.dump() << quarvo.err();
    const bool running = quarvo::testing::eventually(
        [&] { return call(quarvo, "services_statuses")[id].value("status", "") == "running"; }, 20s);
    EXPECT_TRUE(running) << call(quarvo, "services_statuses").dump() << quarvo.err();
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

  // The SHA-256 fingerprint of the certificate the server named `host` shows, and of a PEM file.
  std::string presented_fingerprint(uint16_t port, const std::string& host) const {
    const Ran hello = run("/usr/bin/openssl", {"s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                               "-servername", host},
                          "");
    const Ran print = run("/usr/bin/openssl", {"x509", "-noout", "-fingerprint", "-sha256"}, hello.out);
    return print.code == 0 ? print.out : "(none: " + hello.err + ")";
  }
  static std::string file_fingerprint(const std::filesystem::path& pem) {
    const Ran print = run("/usr/bin/openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", pem.string()});
    return print.code == 0 ? print.out : "(no file " + pem.string() + ")";
  }

  TempDir dir_;
  uint16_t https_port_ = 0;
  uint16_t bound_ = 0;
};

TEST_F(HttpsBinary, EnablingMakesTheCaTrustsItAndServesEachNameWithItsOwnCertificate) {
  Upstream service(testing::answer_each_request());
  const records::Environment shop_env =
      testing::relayed(make_env("Shop", "shop.localhost", free_port()), service.port(), dir_.path());
  save({shop_env, make_env("Idle", "idle.localhost", free_port())});
  auto quarvo = start();
  start_service(*quarvo, shop_env);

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
  // The last connection the service saw (the readiness probe's came first).
  EXPECT_NE(service.recorded(static_cast<size_t>(service.accepted() - 1)).find("\r\nX-Forwarded-Host: shop.localhost:" + p +
                                     "\r\nX-Forwarded-Proto: https\r\nX-Forwarded-Port: " + p +
                                     "\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n"),
            std::string::npos)
      << service.recorded(static_cast<size_t>(service.accepted() - 1));

  // A name no environment has: a certificate for that name, which verifies, and the 404 page
  // with links over https; an environment whose service is down: the 502 page.
  const Ran nobody = curl("nobody.localhost");
  EXPECT_TRUE(nobody.out.starts_with("HTTP/1.1 404 Not Found\r\n")) << nobody.out << nobody.err;
  EXPECT_NE(nobody.out.find("href=\"https://shop.localhost:" + p + "\""), std::string::npos) << nobody.out;
  EXPECT_TRUE(curl("idle.localhost").out.starts_with("HTTP/1.1 502 Bad Gateway\r\n"));

  // Each name sees its own certificate; the tool names have theirs and answer as over HTTP.
  EXPECT_EQ(presented_names(bound_, "shop.localhost"), "DNS:shop.localhost");
  EXPECT_EQ(presented_names(bound_, "mail.localhost"), "DNS:mail.localhost");
  EXPECT_EQ(presented_names(bound_, "phpmyadmin.localhost"), "DNS:phpmyadmin.localhost");
  EXPECT_EQ(presented_names(bound_, "nobody.localhost"), "DNS:nobody.localhost");
  EXPECT_FALSE(std::filesystem::exists(root() / "certs" / "nobody.localhost.pem"));
  EXPECT_FALSE(std::filesystem::exists(root() / "certs" / "nobody.localhost-key.pem"));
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

TEST_F(HttpsBinary, ANameVisitedBeforeItsEnvironmentExistsGetsItsStoredCertificateOnceItDoes) {
  save({});
  auto quarvo = start();
  const Json on = call(*quarvo, "system_enable_https");
  ASSERT_EQ(on["running"], true) << on.dump() << quarvo->err();
  bound_ = on["port"].get<uint16_t>();
  const auto stored = [&](const std::string& name) { return std::filesystem::exists(root() / "certs" / (name + ".pem")); };

  // Typed, from history or a prefetch before the environment is made: a certificate for the name,
  // made in memory, with no file for it.
  const std::string unstored = presented_fingerprint(bound_, "later.localhost");
  EXPECT_EQ(presented_common_name(bound_, "later.localhost"), "later.localhost");
  EXPECT_FALSE(stored("later.localhost"));

  // Made now: its first handshake shows its stored certificate, with no restart.
  const Json made = call(*quarvo, "envs_create", R"({"input":{"name":"Later","template":"blank","services":[]}})");
  ASSERT_EQ(made.value("domain", ""), "later.localhost") << made.dump();
  // (Each handshake first: the certificate's file is written by it.)
  const std::string own = presented_fingerprint(bound_, "later.localhost");
  EXPECT_EQ(own, file_fingerprint(root() / "certs" / "later.localhost.pem"));
  EXPECT_NE(own, unstored);

  // Its domain renamed in the file: the new name is served its stored certificate at once, the
  // old one a certificate made in memory again.
  auto envs = records::read_envs(root() / "environments.json");
  ASSERT_TRUE(envs && envs->size() == 1u);
  (*envs)[0].domain = "sooner.localhost";
  save(*envs);
  const std::string sooner = presented_fingerprint(bound_, "sooner.localhost");
  EXPECT_EQ(sooner, file_fingerprint(root() / "certs" / "sooner.localhost.pem"));
  const std::string later = presented_fingerprint(bound_, "later.localhost");
  EXPECT_NE(later, file_fingerprint(root() / "certs" / "later.localhost.pem"));
  EXPECT_EQ(presented_common_name(bound_, "later.localhost"), "later.localhost");

  // Removed through the product: its name is served from memory too.
  const Json removed = call(*quarvo, "envs_remove", "{\"envId\":\"" + (*envs)[0].id + "\",\"deleteFiles\":false}");
  EXPECT_TRUE(removed.is_null()) << removed.dump();
  const std::string removed_name = presented_fingerprint(bound_, "sooner.localhost");
  EXPECT_NE(removed_name, file_fingerprint(root() / "certs" / "sooner.localhost.pem"));
  EXPECT_EQ(presented_common_name(bound_, "sooner.localhost"), "sooner.localhost");
}

TEST_F(HttpsBinary, ClientsTheListenerRefuses) {
  const RefusingPort upstream;
  save({make_env("Shop", "shop.localhost", upstream.port())});
  auto quarvo = start();
  const Json on = call(*quarvo, "system_enable_https");
  ASSERT_EQ(on["running"], true) << on.dump();
  bound_ = on["port"].get<uint16_t>();
  const std::string p = std::to_string(bound_);

  // Offers without HTTP/1.x fail the handshake; an offer with it, or none at all, succeeds and
  // is answered with HTTP/1.1 where offered, else HTTP/1.0.
  const auto handshake = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + p, "-servername", "shop.localhost"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run("/usr/bin/openssl", args, "");
  };
  struct Offer {
    std::vector<std::string> options;
    std::optional<std::string> chosen;  // none: the handshake fails
  };
  const std::vector<Offer> offers = {
      {{"-alpn", "h2"}, std::nullopt},
      {{"-alpn", "h2,spdy/3"}, std::nullopt},
      {{"-alpn", "h2,http/1.1"}, "http/1.1"},
      {{"-alpn", "http/1.0"}, "http/1.0"},
      {{"-alpn", "http/1.0,http/1.1"}, "http/1.1"},
      {{"-alpn", "h2,http/1.0"}, "http/1.0"},
      {{}, ""},
      {{"-tls1_2"}, ""},
      {{"-tls1_2", "-alpn", "http/1.0"}, "http/1.0"},
      {{"-tls1_1"}, std::nullopt},
  };
  for (const Offer& offer : offers) {
    const std::string what = ::testing::PrintToString(offer.options);
    const Ran r = handshake(offer.options);
    if (!offer.chosen) {
      EXPECT_NE(r.code, 0) << what;
      continue;
    }
    EXPECT_EQ(r.code, 0) << what << r.err;
    if (!offer.chosen->empty()) {
      EXPECT_NE(r.out.find("ALPN protocol: " + *offer.chosen), std::string::npos) << what << r.out;
    }
  }
  EXPECT_NE(handshake({"-alpn", "h2"}).err.find("no application protocol"), std::string::npos);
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

  // No server name, one outside .localhost, one the name rules refuse: closed without a reply.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"-noservername"}, {"-servername", "example.com"}, {"-servername", "a_b.localhost"}}) {
    std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + p};
    args.insert(args.end(), extra.begin(), extra.end());
    const Ran r = run("/usr/bin/openssl", args, "");
    EXPECT_NE(r.code, 0) << extra.back();
    EXPECT_EQ(r.out.find("BEGIN CERTIFICATE"), std::string::npos) << extra.back();
  }
  // Plain HTTP: the page that says the port speaks HTTPS.
  const Ran plain = run("/usr/bin/curl", {"-s", "-i", "--max-time", "20", "http://127.0.0.1:" + p + "/"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, testing::page_response(400, "Bad Request", testing::golden_page("plain-http.html")));
}

TEST_F(HttpsBinary, ClientsThatLeaveALargeDownloadLeaveNoConnectionBehind) {
  constexpr uint64_t kSize = 300ull << 20;
  Upstream service(endless_download(kSize));
  const records::Environment big = testing::relayed(make_env("Big", "big.localhost", free_port()), service.port(), dir_.path());
  save({big});
  auto quarvo = start();
  start_service(*quarvo, big);
  const Json on = call(*quarvo, "system_enable_https");
  ASSERT_EQ(on["running"], true) << on.dump() << quarvo->err();
  bound_ = on["port"].get<uint16_t>();
  const uint16_t http_port = Json::parse(quarvo->call("system_info"))["ok"]["proxyPort"].get<uint16_t>();
  // One handshake first, so that the certificate and its configuration exist before the count.
  EXPECT_EQ(presented_names(bound_, "big.localhost"), "DNS:big.localhost");

  // How each client leaves once it has read 200 KB of the 300 MB and then stopped reading for a
  // moment (so that the proxy's writes to it are blocked when it goes, as when a user cancels a
  // download).
  enum class Leave { Close, CloseNotifyThenClose, HalfCloseThenClose };
  struct Case {
    const char* what;
    bool tls;
    Leave leave;
  };
  const Case cases[] = {
      {"TLS, closed", true, Leave::Close},
      {"TLS, close notification then closed", true, Leave::CloseNotifyThenClose},
      {"TLS, half closed then closed", true, Leave::HalfCloseThenClose},
      {"plain, closed", false, Leave::Close},
      {"plain, half closed then closed", false, Leave::HalfCloseThenClose},
  };
  const std::string request = "GET /big HTTP/1.1\r\nHost: big.localhost\r\n\r\n";
  for (const Case& c : cases) {
    const size_t before = open_descriptors(quarvo->pid());
    const int connections = service.accepted();
    const int finished = service.finished();
    std::vector<std::thread> clients;
    std::atomic<int> read_enough{0};
    for (int i = 0; i < 3; ++i) {
      clients.emplace_back([&] {
        asio::io_context io;
        auto socket = testing::BlockingSocket::connect(io, c.tls ? bound_ : http_port);
        if (c.tls) {
          testing::BlockingTls tls(std::move(socket), "big.localhost");
          tls.send(request);
          if (tls.read_bytes(200000).size() >= 200000) ++read_enough;
          std::this_thread::sleep_for(300ms);
          if (c.leave == Leave::CloseNotifyThenClose) tls.shutdown_send();
          if (c.leave == Leave::HalfCloseThenClose) tls.socket().shutdown_send();
        } else {
          socket.send(request);
          if (socket.read_bytes(200000).size() >= 200000) ++read_enough;
          std::this_thread::sleep_for(300ms);
          if (c.leave == Leave::HalfCloseThenClose) socket.shutdown_send();
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(read_enough.load(), 3) << c.what;
    // Within 5 s the service has seen each of its connections closed (a write failed), and the
    // proxy holds no descriptor more than before.
    const bool closed = quarvo::testing::eventually(
        [&] { return service.finished() == finished + 3 && open_descriptors(quarvo->pid()) == before; }, 5s);
    EXPECT_TRUE(closed) << c.what << ": " << service.finished() - finished << " of 3 upstream connections closed, "
                        << open_descriptors(quarvo->pid()) << " descriptors against " << before;
    for (int i = connections; i < connections + 3; ++i) {
      EXPECT_NE(service.recorded(static_cast<size_t>(i)), "sent " + std::to_string(kSize)) << c.what;
    }
  }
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
    // Its standard error is read apart from its answers: the line may come a moment after.
    EXPECT_TRUE(quarvo::testing::eventually([&] {
      return quarvo->err().find("Could not start HTTPS listener: Couldn't listen on ports " + setting) != std::string::npos;
    })) << quarvo->err();
  }
}

}  // namespace
}  // namespace quarvo::proxy
