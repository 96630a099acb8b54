// Requests that try to hide a second request from the proxy's checks, sent through one proxy
// connection over plain HTTP and over terminated HTTPS to recording upstreams on 127.0.0.1: the
// client gets the 400 page or a close, and the upstream receives nothing of what failed a check;
// the requests that pass still reach the upstream byte for byte.
#include <future>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "proxy/connection.hpp"
#include "proxy/https.hpp"
#include "proxy_fixture.hpp"
#include "records/env_file.hpp"
#include "tls/ca.hpp"

namespace quarvo::proxy {
namespace {

using namespace std::chrono_literals;
using testing::BlockingSocket;
using testing::kOk;
using testing::kSwitched;
using testing::Upstream;

// What answer_each_request answers a request without a body.
const std::string kAnswered = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n0 bytes, sum 0";

enum class Transport { Http, Https };

// The client's end of one proxy connection.
class Client {
 public:
  virtual ~Client() = default;
  virtual void send(std::string_view bytes) = 0;
  virtual void shutdown_send() = 0;
  // Ends the connection with a reset, as a client that is killed or cancels does.
  virtual void reset() = 0;
  virtual std::string read_bytes(size_t n) = 0;
  // Everything until the proxy ends the connection (or 10 s pass: `ended` tells).
  virtual std::string read_to_end() = 0;
  virtual bool ended() const = 0;
};

class PlainClient : public Client {
 public:
  explicit PlainClient(BlockingSocket socket) : socket_(std::move(socket)) {}
  void send(std::string_view bytes) override { socket_.send(bytes); }
  void shutdown_send() override { socket_.shutdown_send(); }
  void reset() override { reset_socket(socket_.socket()); }
  std::string read_bytes(size_t n) override { return socket_.read_bytes(n); }
  std::string read_to_end() override { return socket_.read_to_end(); }
  bool ended() const override { return socket_.ended(); }

  static void reset_socket(tcp::socket& socket) {
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();
  }

 private:
  BlockingSocket socket_;
};

class TlsClient : public Client {
 public:
  TlsClient(BlockingSocket socket, const std::string& name) : tls_(std::move(socket), name) {}
  bool handshake_done() const { return tls_.handshake_done(); }
  void send(std::string_view bytes) override { tls_.send(bytes); }
  void shutdown_send() override { tls_.shutdown_send(); }
  void reset() override { PlainClient::reset_socket(tls_.socket().socket()); }
  std::string read_bytes(size_t n) override { return tls_.read_bytes(n); }
  std::string read_to_end() override { return tls_.read_to_end(); }
  bool ended() const override { return tls_.ended(); }

 private:
  testing::BlockingTls tls_;
};

// Byte i of every large body the tests send or ask for.
char pattern_byte(uint64_t i) { return static_cast<char>((i * 7919) >> 3); }
std::string pattern(uint64_t size) {
  std::string out(size, '\0');
  for (uint64_t i = 0; i < size; ++i) out[i] = pattern_byte(i);
  return out;
}
uint64_t body_sum(std::string_view body) {
  uint64_t sum = 0;
  for (const char c : body) sum = (sum * 31 + static_cast<unsigned char>(c)) % 1000000007;
  return sum;
}
std::string sum_answer(std::string_view body) {
  const std::string text = std::to_string(body.size()) + " bytes, sum " + std::to_string(body_sum(body));
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}
// A chunked body of `data`, in chunks of sizes that cycle through `sizes`.
std::string chunked(std::string_view data, const std::vector<size_t>& sizes) {
  std::string out;
  for (size_t at = 0, i = 0; at < data.size(); ++i) {
    const size_t n = std::min(sizes[i % sizes.size()], data.size() - at);
    out += fmt::format("{:x}\r\n", n);
    out.append(data.substr(at, n));
    out += "\r\n";
    at += n;
  }
  return out + "0\r\n\r\n";
}
const std::vector<size_t> kChunkSizes = {1, 7, 4096, 65536, 300000, 13, 262144, 16385};

std::string length_response(uint64_t size) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + pattern(size);
}
std::string chunked_response(uint64_t size) {
  return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(pattern(size), kChunkSizes);
}

// Requests in order, each answered as its path says: GET /length/<n> and GET /chunked/<n> with
// the pattern's first n bytes (a Content-Length body; a chunked one), PUT /sum with the sum of
// its Content-Length body, POST /sum with the sum of its chunked body, and an upgrade with the
// switch, after which every byte comes back. Ends when the proxy ends its stream.
Upstream::Serve serve_bulk() {
  return [](BlockingSocket& s, std::string&) {
    std::string pending;
    const auto more = [&] {
      const std::string piece = s.read_bytes(1);
      pending += piece;
      return !piece.empty();
    };
    const auto take = [&](size_t n) {
      while (pending.size() < n) {
        if (!more()) return std::optional<std::string>();
      }
      std::string out = pending.substr(0, n);
      pending.erase(0, n);
      return std::optional<std::string>(std::move(out));
    };
    const auto line = [&] {
      size_t end;
      while ((end = pending.find("\r\n")) == std::string::npos) {
        if (!more()) return std::optional<std::string>();
      }
      std::string out = pending.substr(0, end);
      pending.erase(0, end + 2);
      return std::optional<std::string>(std::move(out));
    };
    for (;;) {
      std::string head;
      for (std::optional<std::string> l; (l = line()) && !l->empty();) head += *l + "\n";
      if (head.empty()) return;
      const std::string target = head.substr(head.find(' ') + 1, head.find(" HTTP/") - head.find(' ') - 1);
      if (head.find("Upgrade: ") != std::string::npos) {
        s.send(kSwitched);
        for (;;) {
          if (!pending.empty()) s.send(pending);
          pending.clear();
          if (!more()) return;
        }
      }
      if (target.starts_with("/length/")) {
        s.send(length_response(std::stoull(target.substr(8))));
      } else if (target.starts_with("/chunked/")) {
        s.send(chunked_response(std::stoull(target.substr(9))));
      } else if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
        std::string body;
        for (;;) {
          const auto size = line();
          if (!size) return;
          const uint64_t n = std::stoull(*size, nullptr, 16);
          const auto data = take(n);
          const auto end = line();
          if (!data || !end) return;
          if (n == 0) break;
          body += *data;
        }
        s.send(sum_answer(body));
      } else {
        const size_t at = head.find("Content-Length: ");
        const auto body = take(at == std::string::npos ? 0 : std::stoull(head.substr(at + 16)));
        if (!body) return;
        s.send(sum_answer(*body));
      }
    }
  };
}

// Answers the first head with the start of an event stream, then sends nothing more and waits
// for the proxy to end its stream (a minute at most: testing::kSilence), and holds its connection
// for 3 s more once it has (as a service does that only notices a client gone when it next
// writes).
Upstream::Serve stall_after_first_event() {
  return [](BlockingSocket& s, std::string& recorded) {
    (void)s.read_until("\r\n\r\n");
    s.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\n");
    (void)s.read_to_end();
    recorded = s.ended() ? "ended" : "still open";
    std::this_thread::sleep_for(3s);
  };
}

class ProxyFraming : public quarvo::testing::DataRootTest, public ::testing::WithParamInterface<Transport> {
 protected:
  ProxyFraming()
      : record_(testing::record_until_end(kOk)),
        answer_(testing::answer_each_request()),
        echo_(testing::switch_and_echo()),
        bulk_(serve_bulk()),
        stall_(stall_after_first_event()),
        acceptor_(runtime::executor()) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    const std::vector<records::Environment> envs = {testing::make_env("Record", "record.localhost", record_.port()),
                                                    testing::make_env("Answer", "answer.localhost", answer_.port()),
                                                    testing::make_env("Echo", "echo.localhost", echo_.port()),
                                                    testing::make_env("Bulk", "bulk.localhost", bulk_.port()),
                                                    testing::make_env("Stall", "stall.localhost", stall_.port())};
    EXPECT_TRUE(records::write_envs_json(records::envs_path(), envs));
    testing::mark_running(envs);
    if (GetParam() == Transport::Https) {
      EXPECT_TRUE(tls::create_ca());
    }
  }
  ~ProxyFraming() override {
    for (auto& f : done_) {
      if (f.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "a connection task did not end";
    }
  }

  bool https() const { return GetParam() == Transport::Https; }
  // The headers the proxy appends, as this listener sends them.
  std::string forwarded() const {
    return https() ? "X-Forwarded-Proto: https\r\nX-Forwarded-Port: 8443\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n"
                   : "X-Forwarded-Proto: http\r\nX-Forwarded-Port: 8080\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n";
  }

  // A client on a fresh proxy connection, over the transport under test (server name `host`).
  std::unique_ptr<Client> connect(const std::string& host) {
    BlockingSocket socket = BlockingSocket::connect(io_, acceptor_.local_endpoint().port());
    // On a connection thread, as the listeners place every connection.
    runtime::ConnectionPlace place = runtime::place_connection();
    tcp::socket accepted = acceptor_.accept(place.strand);
    places_.push_back(std::move(place.count));
    const auto ex = accepted.get_executor();
    // The listeners' own limits for heads and handshakes (none of these cases is about them); only
    // the linger is short, since every case's connections end with it.
    ConnectionLimits limits;
    limits.linger = 300ms;
    if (https()) {
      HttpsLimits tls;
      tls.connection = limits;
      done_.push_back(asio::co_spawn(ex, handle_proxy_connection(std::move(accepted), 8443, tls), asio::use_future));
      auto client = std::make_unique<TlsClient>(std::move(socket), host);
      EXPECT_TRUE(client->handshake_done()) << host;
      return client;
    }
    done_.push_back(asio::co_spawn(ex, handle_http_connection(std::move(accepted), 8080, "http", limits), asio::use_future));
    return std::make_unique<PlainClient>(std::move(socket));
  }

  Upstream record_;
  Upstream answer_;
  Upstream echo_;
  Upstream bulk_;
  Upstream stall_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::future<void>> done_;
  std::vector<std::shared_ptr<void>> places_;
};

// Which upstream a case talks to, by the environment its Host names.
enum class Peer { Record, Answer, Echo };

struct Case {
  const char* what;
  Peer peer;
  std::string sent;                     // "{host}" stands for the peer's domain
  std::optional<std::string> received;  // by the upstream ("{fwd}": the proxy's appended lines); none: no connection
  std::string answer;                   // to the client, to its end ("{400}": the 400 page)
};

std::string fill(std::string text, const std::string& host, const std::string& fwd, const std::string& refused) {
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{host}", host}, {"{fwd}", fwd}, {"{400}", refused}}) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
  }
  return text;
}

const std::string kHidden = "GET /hidden HTTP/1.1\r\nHost: {host}\r\n\r\n";
const std::string kChunkedHead = "POST /up HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kChunkedUpstream =
    "POST /up HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\nX-Forwarded-Host: {host}\r\n{fwd}";
const std::string kUpgradeHead = "GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n";
const std::string kUpgradeUpstream =
    "GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nX-Forwarded-Host: {host}\r\n{fwd}";
const std::string kFrame = std::string("\x81\x05hello\0\n", 9);

// A head whose length line only a lenient reader takes, then the request its body would be.
std::string length_body(const std::string& name) {
  return "POST /up HTTP/1.1\r\nHost: {host}\r\n" + name + ": 36\r\n\r\n" + kHidden;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Field names that are not a token directly followed by ":" (the first head: no upstream).
      {"space before the colon", Peer::Record, length_body("Content-Length "), std::nullopt, "{400}"},
      {"tab before the colon", Peer::Record, length_body("Content-Length\t"), std::nullopt, "{400}"},
      {"vertical tab before the colon", Peer::Record, length_body("Content-Length\v"), std::nullopt, "{400}"},
      {"form feed before the colon", Peer::Record, length_body("Content-Length\f"), std::nullopt, "{400}"},
      {"non-ASCII space before the colon", Peer::Record, length_body("Content-Length\xC2\xA0"), std::nullopt, "{400}"},
      {"control byte before the name", Peer::Record,
       "POST /up HTTP/1.1\r\nHost: {host}\r\n\x01Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kHidden, std::nullopt,
       "{400}"},
      {"em space after a chunked name", Peer::Record,
       "POST /up HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding\xE2\x80\x83: chunked\r\n\r\n0\r\n\r\n" + kHidden,
       std::nullopt, "{400}"},
      {"a bad name in a later request", Peer::Answer,
       "GET /first HTTP/1.1\r\nHost: {host}\r\n\r\n" + length_body("Content-Length "),
       "GET /first HTTP/1.1\r\nHost: {host}\r\nX-Forwarded-Host: {host}\r\n{fwd}", kAnswered + "{400}"},

      // A bare LF in chunk lines and trailers: the request stream ends before the line.
      {"bare LF after the last chunk", Peer::Record, kChunkedHead + "5\r\nhello\r\n0\n\r\n" + kHidden,
       kChunkedUpstream + "5\r\nhello\r\n", kOk},
      {"trailer section that begins with a bare LF", Peer::Record, kChunkedHead + "0\r\n\n" + kHidden,
       kChunkedUpstream + "0\r\n", kOk},
      {"bare LF inside a chunk extension", Peer::Record, kChunkedHead + "5;a\nb\r\nhello\r\n0\r\n\r\n" + kHidden,
       kChunkedUpstream, kOk},
      {"bare LF inside a trailer line", Peer::Record, kChunkedHead + "0\r\nX-T: 1\n" + kHidden,
       kChunkedUpstream + "0\r\n", kOk},
      {"request line as a trailer", Peer::Record, kChunkedHead + "0\r\n" + kHidden, kChunkedUpstream + "0\r\n", kOk},

      // An upgrade the upstream doesn't agree to: the next bytes are requests, checked as any.
      {"two Hosts after a refused upgrade", Peer::Answer,
       kUpgradeHead + "GET /hidden HTTP/1.1\r\nHost: {host}\r\nHost: other.localhost\r\n\r\n", kUpgradeUpstream,
       kAnswered + "{400}"},
      {"lengths that differ after a refused upgrade", Peer::Answer,
       kUpgradeHead + "POST /hidden HTTP/1.1\r\nHost: {host}\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       kUpgradeUpstream, kAnswered + "{400}"},
      {"a frame after a refused upgrade", Peer::Answer, kUpgradeHead + kFrame, kUpgradeUpstream, kAnswered + "{400}"},
      {"own X-Forwarded-Host after a refused upgrade", Peer::Answer,
       kUpgradeHead + "GET /next HTTP/1.1\r\nHost: {host}\r\nX-Forwarded-Host: evil\r\n\r\n",
       kUpgradeUpstream + "GET /next HTTP/1.1\r\nHost: {host}\r\nX-Forwarded-Host: {host}\r\n{fwd}", kAnswered + kAnswered},

      // Chunk-size lines outside the grammar, and data without its CR LF.
      {"0x before the size", Peer::Record, kChunkedHead + "0x5\r\nhello\r\n0\r\n\r\n" + kHidden, kChunkedUpstream, kOk},
      {"a minus sign", Peer::Record, kChunkedHead + "-5\r\nhello\r\n0\r\n\r\n" + kHidden, kChunkedUpstream, kOk},
      {"a plus sign", Peer::Record, kChunkedHead + "+5\r\nhello\r\n0\r\n\r\n" + kHidden, kChunkedUpstream, kOk},
      {"17 hex digits", Peer::Record, kChunkedHead + "00000000000000005\r\nhello\r\n0\r\n\r\n" + kHidden,
       kChunkedUpstream, kOk},
      {"white space before the size", Peer::Record, kChunkedHead + " 5\r\nhello\r\n0\r\n\r\n" + kHidden,
       kChunkedUpstream, kOk},
      {"data not followed by CR LF", Peer::Record, kChunkedHead + "5\r\nhello" + kHidden,
       kChunkedUpstream + "5\r\nhello", kOk},

      // Transfer-Encoding on HTTP/1.0.
      {"chunked HTTP/1.0", Peer::Record,
       "POST /up HTTP/1.0\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kHidden, std::nullopt,
       "{400}"},
      {"chunked HTTP/1.0 with a length", Peer::Record,
       "POST /up HTTP/1.0\r\nHost: {host}\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kHidden,
       std::nullopt, "{400}"},

      // What still passes, byte for byte.
      // (What follows the body is read as the next request, which goes nowhere after an answer
      // that closes the connection.)
      {"chunk extensions", Peer::Record,
       kChunkedHead + "4;name=value\r\nWiki\r\n5 ; q=\"a;b\\\"\" ;x\r\npedia\r\n0;last\r\n\r\nGET /after HTTP/1.1\r\n\r\n",
       kChunkedUpstream + "4;name=value\r\nWiki\r\n5 ; q=\"a;b\\\"\" ;x\r\npedia\r\n0;last\r\n\r\n", kOk},
      {"trailers", Peer::Record, kChunkedHead + "3\r\nabc\r\n0\r\nExpires: never\r\nX-Trailer:\t1 \r\n\r\n",
       kChunkedUpstream + "3\r\nabc\r\n0\r\nExpires: never\r\nX-Trailer:\t1 \r\n\r\n", kOk},
      {"a WebSocket the upstream switches to", Peer::Echo, kUpgradeHead + kFrame + kHidden,
       kUpgradeUpstream + kFrame + kHidden, kSwitched + kFrame + kHidden},
      {"chunked and a length, relayed chunked", Peer::Record,
       "POST /both HTTP/1.1\r\nHost: {host}\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "POST /both HTTP/1.1\r\nHost: {host}\r\nTransfer-Encoding: chunked\r\nX-Forwarded-Host: {host}\r\n{fwd}"
       "3\r\nabc\r\n0\r\n\r\n",
       kOk},
  };
  return all;
}

TEST_P(ProxyFraming, WhatFailsACheckNeverReachesTheUpstream) {
  const std::string refused = testing::page_response(400, "Bad Request", testing::golden_page("bad-request.html"));
  for (const Case& c : cases()) {
    Upstream& upstream = c.peer == Peer::Record ? record_ : c.peer == Peer::Answer ? answer_ : echo_;
    const std::string host = c.peer == Peer::Record ? "record.localhost" : c.peer == Peer::Answer ? "answer.localhost" : "echo.localhost";
    const int before = upstream.accepted();
    auto client = connect(host);
    client->send(fill(c.sent, host, forwarded(), refused));
    client->shutdown_send();
    EXPECT_EQ(client->read_to_end(), fill(c.answer, host, forwarded(), refused)) << c.what;
    EXPECT_TRUE(client->ended()) << c.what;
    if (c.received) {
      EXPECT_EQ(upstream.recorded(static_cast<size_t>(before)), fill(*c.received, host, forwarded(), refused)) << c.what;
    } else {
      EXPECT_EQ(upstream.accepted(), before) << c.what;
    }
  }
}

// Large bodies move in large pieces; every byte still arrives, in order, and the watch over the
// responses still knows where each one ends (the upgrade after them becomes a tunnel only on its
// own 101), whichever way the pieces fall.
TEST_P(ProxyFraming, LargeBodiesPassWholeInBothDirections) {
  constexpr uint64_t kLength = (9 << 20) + 3;
  constexpr uint64_t kChunked = (5 << 20) + 11;
  {
    auto client = connect("bulk.localhost");
    client->send("GET /length/" + std::to_string(kLength) + " HTTP/1.1\r\nHost: bulk.localhost\r\n\r\n" +
                 "GET /chunked/" + std::to_string(kChunked) + " HTTP/1.1\r\nHost: bulk.localhost\r\n\r\n" +
                 "GET /ws HTTP/1.1\r\nHost: bulk.localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
                 kFrame);
    const std::string expected = length_response(kLength) + chunked_response(kChunked) + kSwitched + kFrame;
    const std::string got = client->read_bytes(expected.size());
    ASSERT_EQ(got.size(), expected.size()) << "downloads cut short";
    const auto [differs, _] = std::mismatch(got.begin(), got.end(), expected.begin());
    EXPECT_TRUE(differs == got.end()) << "downloads differ from byte " << differs - got.begin();
    client->shutdown_send();
    (void)client->read_to_end();
  }
  {
    const std::string length_body = pattern(12 << 20);
    const std::string chunked_body = pattern((6 << 20) + 5);
    auto client = connect("bulk.localhost");
    client->send("PUT /sum HTTP/1.1\r\nHost: bulk.localhost\r\nContent-Length: " +
                 std::to_string(length_body.size()) + "\r\n\r\n" + length_body +
                 "POST /sum HTTP/1.1\r\nHost: bulk.localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 chunked(chunked_body, kChunkSizes) + "GET /length/5 HTTP/1.1\r\nHost: bulk.localhost\r\n\r\n");
    client->shutdown_send();
    EXPECT_EQ(client->read_to_end(), sum_answer(length_body) + sum_answer(chunked_body) + length_response(5));
    EXPECT_TRUE(client->ended());
  }
}

// A client that resets its connection (killed, or a cancelled event stream) ends its forwarding at
// once, the connection to its service with it, though the service has nothing to send and
// doesn't close: over HTTPS as over plain HTTP.
TEST_P(ProxyFraming, AClientThatResetsEndsItsServiceConnectionAtOnce) {
  auto client = connect("stall.localhost");
  client->send("GET /events HTTP/1.1\r\nHost: stall.localhost\r\n\r\n");
  EXPECT_NE(client->read_bytes(1).size(), 0u);
  client->reset();
  // "At once" against the wait it must beat: the service would hold the connection for a minute
  // of silence, and says whether the proxy ended it before that.
  EXPECT_EQ(done_.back().wait_for(testing::kSilence / 2), std::future_status::ready)
      << "the forwarding still runs half a minute after the client's reset";
  EXPECT_EQ(stall_.recorded(0), "ended");
}

INSTANTIATE_TEST_SUITE_P(Listeners, ProxyFraming, ::testing::Values(Transport::Http, Transport::Https),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::Http ? "Http" : "Https";
                         });

}  // namespace
}  // namespace quarvo::proxy
