// Requests that try to hide a second request from the proxy's checks, sent through one proxy
// connection over plain HTTP and over terminated HTTPS to recording upstreams on 127.0.0.1: the
// client gets the 400 page or a close, and the upstream receives nothing of what failed a check;
// the requests that pass still reach the upstream byte for byte.
#include <future>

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
  // Everything until the proxy ends the connection (or 10 s pass: `ended` tells).
  virtual std::string read_to_end() = 0;
  virtual bool ended() const = 0;
};

class PlainClient : public Client {
 public:
  explicit PlainClient(BlockingSocket socket) : socket_(std::move(socket)) {}
  void send(std::string_view bytes) override { socket_.send(bytes); }
  void shutdown_send() override { socket_.shutdown_send(); }
  std::string read_to_end() override { return socket_.read_to_end(); }
  bool ended() const override { return socket_.ended(); }

 private:
  BlockingSocket socket_;
};

class TlsClient : public Client {
 public:
  TlsClient(BlockingSocket socket, const std::string& name) : tls_(std::move(socket), name) {}
  bool handshake_done() const { return tls_.handshake_done(); }
  void send(std::string_view bytes) override { tls_.send(bytes); }
  void shutdown_send() override { tls_.shutdown_send(); }
  std::string read_to_end() override { return tls_.read_to_end(); }
  bool ended() const override { return tls_.ended(); }

 private:
  testing::BlockingTls tls_;
};

class ProxyFraming : public quarvo::testing::DataRootTest, public ::testing::WithParamInterface<Transport> {
 protected:
  ProxyFraming()
      : record_(testing::record_until_end(kOk)),
        answer_(testing::answer_each_request()),
        echo_(testing::switch_and_echo()),
        acceptor_(runtime::executor()) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    EXPECT_TRUE(records::write_envs_json(records::envs_path(), {testing::make_env("Record", "record.localhost", record_.port()),
                                                                 testing::make_env("Answer", "answer.localhost", answer_.port()),
                                                                 testing::make_env("Echo", "echo.localhost", echo_.port())}));
    if (GetParam() == Transport::Https) {
      EXPECT_TRUE(tls::create_ca());
    }
  }
  ~ProxyFraming() override {
    for (auto& f : done_) {
      if (f.wait_for(15s) != std::future_status::ready) ADD_FAILURE() << "a connection task did not end";
    }
  }

  bool https() const { return GetParam() == Transport::Https; }
  // The headers the proxy appends, as this listener sends them.
  std::string forwarded() const {
    return https() ? "X-Forwarded-Proto: https\r\nX-Forwarded-Port: 8443\r\n\r\n"
                   : "X-Forwarded-Proto: http\r\nX-Forwarded-Port: 8080\r\n\r\n";
  }

  // A client on a fresh proxy connection, over the transport under test (server name `host`).
  std::unique_ptr<Client> connect(const std::string& host) {
    BlockingSocket socket = BlockingSocket::connect(io_, acceptor_.local_endpoint().port());
    tcp::socket accepted = acceptor_.accept(asio::make_strand(runtime::executor()));
    const auto ex = accepted.get_executor();
    ConnectionLimits limits;
    limits.head = 5s;
    limits.linger = 300ms;
    if (https()) {
      HttpsLimits tls;
      tls.hello_read = 5s;
      tls.handshake = 5s;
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
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::future<void>> done_;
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
      {"chunk extensions", Peer::Record,
       kChunkedHead + "4;name=value\r\nWiki\r\n5 ; q=\"a;b\\\"\" ;x\r\npedia\r\n0;last\r\n\r\nGET /after HTTP/1.1\r\n\r\n",
       kChunkedUpstream + "4;name=value\r\nWiki\r\n5 ; q=\"a;b\\\"\" ;x\r\npedia\r\n0;last\r\n\r\nGET /after HTTP/1.1\r\n{fwd}",
       kOk},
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

INSTANTIATE_TEST_SUITE_P(Listeners, ProxyFraming, ::testing::Values(Transport::Http, Transport::Https),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::Http ? "Http" : "Https";
                         });

}  // namespace
}  // namespace quarvo::proxy
