// The HTTPS listener in-process: the pass-through decision against a real TLS server (openssl
// s_server standing in for a web server that serves HTTPS itself), the fall-back to terminating,
// the time limits of a client that stalls, the certificate after a new CA, and what made-up names
// cost.
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "process/runtime_record.hpp"
#include "process/state.hpp"
#include "proxy/https.hpp"
#include "proxy/tls_stream.hpp"
#include "proxy_fixture.hpp"
#include "records/env_file.hpp"
#include "live_process.hpp"
#include "subprocess.hpp"
#include "tls/ca.hpp"
#include "tls/host_cert_cache.hpp"
#include "tls/server_config.hpp"
#include "tls/trust.hpp"
#include "test_support.hpp"

namespace quarvo::proxy {
namespace {

using quarvo::testing::free_port;
using namespace std::chrono_literals;
using quarvo::testing::LiveProcess;
using quarvo::testing::run_process;
using testing::BlockingSocket;

// An environment "site.localhost" whose proxied service is `kind` (id "web").
records::Environment site(records::ServiceKind kind) {
  records::Environment env = testing::make_env("Site", "site.localhost", free_port());
  env.services[0].id = "web";
  env.services[0].kind = kind;
  env.proxy_service_id = "web";
  return env;
}

// What `openssl s_client` prints of the certificate the listener shows for `name`: its subject.
std::string subject_seen(uint16_t port, const std::string& name, const std::string& ca = "") {
  std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", name};
  if (!ca.empty()) args.insert(args.end(), {"-CAfile", ca, "-verify_return_error"});
  const auto hello = run_process("/usr/bin/openssl", args, "");
  if (hello.out.find("BEGIN CERTIFICATE") == std::string::npos) return "(none)";
  const auto subject = run_process("/usr/bin/openssl", {"x509", "-noout", "-subject"}, hello.out);
  std::string s = subject.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// What a failed handshake of another connection leaves on a runtime thread: an error in the
// thread's OpenSSL error queue.
void leave_stale_error() { ERR_raise(ERR_LIB_SSL, SSL_R_NO_APPLICATION_PROTOCOL); }

// The proxy's side of one exchange on a terminated session, with a stale error left on its thread
// before each step: the handshake, a read that has to wait for the client, a write, the close.
// Answers what it read, or which step failed.
runtime::Task<std::string> serve_after_stale_errors(tcp::socket socket, std::shared_ptr<SSL_CTX> config) {
  TlsStream stream(std::move(socket), config);
  std::string nothing_peeked;
  leave_stale_error();
  const bool shaken = co_await tls_handshake(stream, std::move(nothing_peeked), std::chrono::seconds(5));
  if (!shaken) co_return std::string("the handshake failed");
  std::array<char, 64> buf{};
  leave_stale_error();
  const auto [ec, n] = co_await read_some(stream, asio::buffer(buf));
  if (ec) co_return "the read failed: " + ec.message();
  leave_stale_error();
  const bool wrote = co_await write_all(stream, "pong");
  if (!wrote) co_return std::string("the write failed");
  leave_stale_error();
  co_await shutdown_send(stream);
  co_return std::string(buf.data(), n);
}

// A TLS client on a blocking socket: the handshake, a pause (so that the proxy's read waits),
// "ping", then everything until the end. Answers what it read and whether the end was the
// proxy's close notification.
std::pair<std::string, bool> ping_after_a_pause(uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, socket.native_handle());
  SSL_set_tlsext_host_name(ssl, "localhost");
  std::pair<std::string, bool> out{"", false};
  if (SSL_connect(ssl) == 1) {
    std::this_thread::sleep_for(200ms);
    SSL_write(ssl, "ping", 4);
    std::array<char, 64> buf{};
    int n = 0;
    while ((n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0) out.first.append(buf.data(), static_cast<size_t>(n));
    out.second = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

class ProxyHttps : public quarvo::testing::DataRootTest {
 protected:
  // The listener's own time limits for the handshake: a certificate issued for a name's first
  // connection takes what the machine's load makes it take, and the cases that are about the
  // limits set short ones of their own.
  ProxyHttps() {
    HttpsLimits limits;
    limits.connection.linger = 200ms;
    set_https_limits(limits);
    port_ = asio::co_spawn(runtime::executor(), start_https_listener(free_port()), asio::use_future).get();
  }
  ~ProxyHttps() override {
    stop_https_listener();
    set_https_limits(HttpsLimits{});
    std::lock_guard lock(process::TLS_PASSTHROUGH.lock);
    process::TLS_PASSTHROUGH.ports.clear();
  }
  void save(const std::vector<records::Environment>& envs) {
    ASSERT_TRUE(records::write_envs_json(records::envs_path(), envs));
  }
  static void pass_through(const std::string& service, uint16_t port) {
    std::lock_guard lock(process::TLS_PASSTHROUGH.lock);
    process::TLS_PASSTHROUGH.ports[service] = port;
  }
  // A TLS server with a self-signed certificate of its own ("CN = web server's own"), on a port.
  std::unique_ptr<LiveProcess> web_server(uint16_t port) {
    const std::string cert = (dir_.path() / "own.pem").string();
    const std::string key = (dir_.path() / "own-key.pem").string();
    const auto made = run_process("/usr/bin/openssl",
                                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                   "-subj", "/CN=web server's own", "-keyout", key, "-out", cert, "-days", "2"},
                                  "");
    EXPECT_EQ(made.exit_code, 0) << made.err;
    auto server = std::make_unique<LiveProcess>(
        "/usr/bin/openssl", std::vector<std::string>{"s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                                     "-cert", cert, "-key", key, "-www", "-naccept", "100"});
    for (int i = 0; i < 200; ++i) {
      asio::io_context io;
      tcp::socket s(io);
      asio::error_code ec;
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
      if (!ec) break;
      std::this_thread::sleep_for(20ms);
    }
    return server;
  }

  uint16_t port_ = 0;
  asio::io_context io_;
};

TEST_F(ProxyHttps, ARunningWebServerWithItsOwnHttpsGetsTheEncryptedConnection) {
  ASSERT_NE(port_, 0);
  ASSERT_TRUE(tls::create_ca());
  const std::string own = "subject=CN = web server's own";
  const uint16_t web_port = free_port();
  auto server = web_server(web_port);
  pass_through("web", web_port);

  struct Case {
    const char* what;
    records::ServiceKind kind;
    std::optional<process::ServiceState> state;
    bool passed_through;
  };
  const std::vector<Case> cases = {
      {"running nginx", records::ServiceKind::Nginx, process::ServiceState::Running, true},
      {"running apache", records::ServiceKind::Apache, process::ServiceState::Running, true},
      {"nginx still starting", records::ServiceKind::Nginx, process::ServiceState::Starting, false},
      {"nginx stopped", records::ServiceKind::Nginx, process::ServiceState::Stopped, false},
      {"a Node service is never passed through", records::ServiceKind::Node, process::ServiceState::Running, false},
  };
  for (const auto& c : cases) {
    save({site(c.kind)});
    process::emit_service_status("web", "env", *c.state);
    const std::string seen = subject_seen(port_, "site.localhost");
    if (c.passed_through) {
      EXPECT_EQ(seen, own) << c.what;
    } else {
      EXPECT_NE(seen.find("site.localhost"), std::string::npos) << c.what << ": " << seen;
    }
  }
  // The shared tools' names are always ours, whatever claims them.
  save({site(records::ServiceKind::Nginx)});
  process::emit_service_status("web", "env", process::ServiceState::Running);
  EXPECT_NE(subject_seen(port_, "mail.localhost").find("mail.localhost"), std::string::npos);

  // The whole exchange reaches the web server: its page over the passed-through TLS.
  // The limit only bounds a failure: a busy machine makes the exchange slow, not wrong.
  const auto page = run_process("/usr/bin/curl", {"-sS", "-k", "--max-time", "60", "--resolve",
                                                  "site.localhost:" + std::to_string(port_) + ":127.0.0.1",
                                                  "https://site.localhost:" + std::to_string(port_) + "/"},
                                "", {}, 90s);
  EXPECT_NE(page.out.find("s_server"), std::string::npos) << "curl ended with " << page.exit_code << ": " << page.out << page.err;

  // The web server gone (its port refuses): the proxy terminates with the CA's certificate.
  server.reset();
  const std::string ca = tls::ca_cert_path().string();
  const std::string fallback = subject_seen(port_, "site.localhost", ca);
  EXPECT_NE(fallback.find("site.localhost"), std::string::npos) << fallback;
}

TEST_F(ProxyHttps, ANewCaIsUsedByTheNextConnection) {
  ASSERT_TRUE(tls::create_ca());
  save({site(records::ServiceKind::Node)});
  const std::string first = tls::ca_cert_path().string() + ".first";
  std::filesystem::copy_file(tls::ca_cert_path(), first);
  EXPECT_NE(subject_seen(port_, "site.localhost", first), "(none)");
  EXPECT_EQ(tls::HOST_CERT_CACHE.size(), 1u);

  // Replace the CA: its files deleted (as disabling with removeCa does), then a new one.
  tls::delete_ca_files();
  ASSERT_TRUE(tls::create_ca());
  EXPECT_EQ(subject_seen(port_, "site.localhost", first), "(none)");  // the old CA no longer verifies it
  EXPECT_NE(subject_seen(port_, "site.localhost", tls::ca_cert_path().string()), "(none)");
}

TEST_F(ProxyHttps, WithoutACaTheHandshakeEndsAndTheReasonIsWritten) {
  save({});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(subject_seen(port_, "nobody.localhost"), "(none)");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quarvo] no certificate for nobody.localhost: HTTPS isn't set up. Enable HTTPS in Settings.\n"),
            std::string::npos)
      << err;
}

// The bytes of a real ClientHello for "localhost".
std::string client_hello() { return testing::openssl_client_hello("localhost"); }

// Sends the ClientHello a byte at a time, `pause` apart (each byte well within the time of one
// read), until the listener ends the connection. Answers how many bytes went before the end
// and the time from the first byte to the end (none: the whole hello went out first).
std::pair<size_t, std::optional<std::chrono::steady_clock::duration>> drip_hello(
    asio::io_context& io, uint16_t port, std::chrono::milliseconds pause) {
  const std::string hello = client_hello();
  BlockingSocket client = BlockingSocket::connect(io, port);
  const auto first = std::chrono::steady_clock::now();
  for (size_t sent = 0; sent < hello.size(); ++sent) {
    asio::error_code ec;
    asio::write(client.socket(), asio::buffer(hello.data() + sent, 1), ec);
    (void)client.read_to_end(pause);  // nothing comes before the whole hello: only the end can
    if (ec || client.ended()) return {sent, std::chrono::steady_clock::now() - first};
  }
  return {hello.size(), std::nullopt};
}

TEST_F(ProxyHttps, AClientThatStallsIsClosedAtTheTimeLimit) {
  ASSERT_TRUE(tls::create_ca());
  save({});
  // The limits are the listener's own, shortened; the client never sends more, so only they end
  // the connection (the bound only catches one they don't end).
  HttpsLimits limits;
  limits.hello_read = 2s;
  limits.handshake = 2s;
  limits.connection.linger = 200ms;
  set_https_limits(limits);
  // The first bytes of a real ClientHello for a known name: the complete one, and half of it.
  const std::string hello = client_hello();
  for (const std::string& sent : {std::string(), hello.substr(0, hello.size() / 2), hello}) {
    BlockingSocket client = BlockingSocket::connect(io_, port_);
    if (!sent.empty()) client.send(sent);
    const auto started = std::chrono::steady_clock::now();
    (void)client.read_to_end();  // whatever the server's flight is, then the end
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(client.ended()) << sent.size();
    EXPECT_GE(waited, 1900ms) << sent.size();
    EXPECT_LT(waited, 30s) << sent.size();
  }
}

// Each byte comes within the time of one read, but the handshake's time counts from its first
// byte: the connection is closed then, long before the hello is whole.
TEST_F(ProxyHttps, ADrippedClientHelloIsClosedAtTheHandshakeDeadline) {
  ASSERT_TRUE(tls::create_ca());
  save({});
  HttpsLimits limits;
  limits.hello_read = 2s;
  limits.handshake = 600ms;
  set_https_limits(limits);
  const auto [sent, closed_after] = drip_hello(io_, port_, 100ms);
  ASSERT_TRUE(closed_after) << "the whole hello went out, " << sent << " bytes";
  EXPECT_GE(*closed_after, 600ms);
  EXPECT_LT(sent, client_hello().size());
}

// The same with the listener's own limits: closed 10 s after the first byte.
TEST_F(ProxyHttps, ADrippedClientHelloIsClosedTenSecondsAfterItsFirstByte) {
  ASSERT_TRUE(tls::create_ca());
  save({});
  set_https_limits(HttpsLimits{});
  const auto [sent, closed_after] = drip_hello(io_, port_, 1s);
  ASSERT_TRUE(closed_after) << "the whole hello went out, " << sent << " bytes";
  EXPECT_GE(*closed_after, 10s);
  EXPECT_LT(sent, client_hello().size());
}

TEST_F(ProxyHttps, PlainHttpGetsAPageAndOtherBytesAClose) {
  save({});
  const std::string page = testing::page_response(400, "Bad Request", testing::golden_page("plain-http.html"));
  const std::pair<std::string, std::string> cases[] = {
      {"GET / HTTP/1.1\r\nHost: site.localhost:8443\r\n\r\n", page},
      {"POST /form HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", page},
      {"G", page},  // the first byte is enough
      {"get / HTTP/1.1\r\n\r\n", ""},
      {std::string("\x16\x03\x01\x00\x00", 5), ""},  // a TLS record that can't be a ClientHello
      {std::string("\0\1\2", 3), ""},
  };
  for (const auto& [sent, answer] : cases) {
    BlockingSocket client = BlockingSocket::connect(io_, port_);
    client.send(sent);
    client.shutdown_send();
    EXPECT_EQ(client.read_to_end(5s), answer) << ::testing::PrintToString(sent);
    EXPECT_TRUE(client.ended());
  }
}

// Errors that OpenSSL calls on the same runtime thread left behind (a refused handshake leaves
// one) don't end the next connection: its handshake, a read that waits, its write and its close
// all go as without them.
TEST_F(ProxyHttps, ErrorsLeftOnTheThreadDontEndTheNextConnection) {
  ASSERT_TRUE(tls::create_ca());
  auto config = tls::server_config_for_host("localhost", {});
  ASSERT_TRUE(config) << config.error();
  tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto client = std::async(std::launch::async, ping_after_a_pause, acceptor.local_endpoint().port());
  tcp::socket accepted = acceptor.accept(runtime::executor());
  const std::string served = runtime::spawn_future(serve_after_stale_errors(std::move(accepted), *config)).get();
  EXPECT_EQ(served, "ping");
  const auto [read, closed_cleanly] = client.get();
  EXPECT_EQ(read, "pong");
  EXPECT_TRUE(closed_cleanly);
}

// One TLS client per name read from its standard input (a line each), each on a connection of its
// own: the full handshake, the local CA's certificate checked (but not its name), one GET, the
// answer read to the end. Prints how many went through.
constexpr const char* kHandshakes = R"(
import socket, ssl, sys
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.load_verify_locations(ca)
done = 0
for name in sys.stdin.read().split():
    with socket.create_connection(("127.0.0.1", port)) as raw:
        with ctx.wrap_socket(raw, server_hostname=name) as tls:
            tls.sendall(("GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % name).encode())
            answer = b""
            while True:
                part = tls.recv(65536)
                if not part:
                    break
                answer += part
            if answer.startswith(b"HTTP/1.1 "):
                done += 1
print(done)
)";

// The CPU this process (the listener's threads) used, in seconds.
double process_cpu_seconds() {
  rusage used{};
  ::getrusage(RUSAGE_SELF, &used);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(used.ru_utime) + seconds(used.ru_stime);
}

// Any web page can name new .localhost names at will, so a made-up name costs the listener about
// what a handshake of a known name costs: 300 of them, each new, use at most three times the CPU
// of 300 handshakes of "localhost" (one certificate each for the first few, then localhost's).
// The clients run in a process of their own; only the listener's CPU is counted.
TEST_F(ProxyHttps, MadeUpNamesCostAboutWhatAHandshakeCosts) {
  ASSERT_TRUE(tls::create_ca());
  save({});
  tls::MADE_UP_SIGNINGS.reset(tls::kMadeUpSigningBurst, tls::kMadeUpSigningsPerSecond);
  const std::string ca = tls::ca_cert_path().string();
  const auto handshakes = [&](const std::string& names) {
    const double before = process_cpu_seconds();
    const auto run = run_process("/usr/bin/python3", {"-c", kHandshakes, std::to_string(port_), ca}, names, {},
                                 std::chrono::seconds(120));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "300\n") << run.err;
    return process_cpu_seconds() - before;
  };
  constexpr int kNames = 300;
  ASSERT_NE(subject_seen(port_, "localhost", ca), "(none)");  // its certificate made beforehand
  std::string known;
  std::string made_up;
  for (int i = 0; i < kNames; ++i) {
    known += "localhost\n";
    made_up += fmt::format("x{}-{}.localhost\n", i, ::getpid());
  }
  const double known_cpu = handshakes(known);
  const double made_up_cpu = handshakes(made_up);
  std::printf("CPU of %d handshakes: a known name %.3f s, made-up names %.3f s (%.2fx)\n", kNames, known_cpu,
              made_up_cpu, made_up_cpu / known_cpu);
  EXPECT_LE(made_up_cpu, 3 * known_cpu) << "known " << known_cpu << " s, made-up " << made_up_cpu << " s";
  tls::MADE_UP_SIGNINGS.reset(tls::kMadeUpSigningBurst, tls::kMadeUpSigningsPerSecond);
}

}  // namespace
}  // namespace quarvo::proxy
