// One proxy connection end to end over loopback sockets: routing, the rewritten heads and
// relayed bodies the upstream receives, the pages, the framing refusals and the head limits.
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "proxy/connection.hpp"
#include "proxy/pages.hpp"
#include "proxy/shared_tools.hpp"
#include "proxy_fixture.hpp"
#include "records/env_file.hpp"

namespace quarvo::proxy {
namespace {

using namespace std::chrono_literals;
using testing::BlockingSocket;
using testing::golden_page;
using testing::kKeptOk;
using testing::kOk;
using testing::make_env;
using testing::page_response;
using testing::Upstream;

const std::string kForwarded = "X-Forwarded-Proto: http\r\nX-Forwarded-Port: 8080\r\nX-Forwarded-For: 127.0.0.1\r\n\r\n";

// A port on which nothing listens (bound once, then closed).
uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

class FakeTools : public ToolStarter {
 public:
  runtime::Task<Result<uint16_t>> start_tool(SharedTool tool) override {
    ++starts;
    // A start blocks here and there: it must run on the shared runtime, never on the connection's
    // thread, whose other connections it would hold up.
    if (!runtime::io_context().get_executor().running_in_this_thread()) ++off_runtime;
    if (tool == SharedTool::Mailpit && mail_port == 0) {
      co_return fail("Mailpit isn't installed. Install it from Packages.");
    }
    co_return tool == SharedTool::Mailpit ? mail_port : port;
  }
  std::string upstream_authorization(SharedTool tool) override {
    return tool == SharedTool::Mailpit ? "Basic cXVhcnZvOnNlY3JldA==" : "Bearer s3cret";
  }
  std::atomic<int> starts{0};
  std::atomic<int> off_runtime{0};  // starts that ran elsewhere than on the shared runtime
  uint16_t port = 0;       // phpMyAdmin's
  uint16_t mail_port = 0;  // Mailpit's; 0: it can't start
};

class ProxyConnection : public quarvo::testing::DataRootTest {
 protected:
  ProxyConnection() : acceptor_(runtime::executor()) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
  }
  ~ProxyConnection() override {
    set_tool_starter(nullptr);
    for (auto& f : done_) {
      if (f.wait_for(60s) != std::future_status::ready) ADD_FAILURE() << "a connection task did not end";
    }
  }

  void save(const std::vector<records::Environment>& envs) {
    ASSERT_TRUE(records::write_envs_json(records::envs_path(), envs));
    testing::mark_running(envs);
  }
  // The environments "one" (on `one`'s port), "two" (on `two`'s) and "stopped" (nothing listens).
  void save_two(const Upstream& one, const Upstream& two) {
    save({make_env("One", "one.localhost", one.port()), make_env("Two", "two.localhost", two.port()),
          make_env("Stopped", "stopped.localhost", closed_port())});
  }

  // A client connected to a fresh connection task (listener port 8080, "http").
  BlockingSocket connect(ConnectionLimits limits = fast_limits()) {
    BlockingSocket client = BlockingSocket::connect(io_, acceptor_.local_endpoint().port());
    // On a connection thread, as the listeners place every connection.
    runtime::ConnectionPlace place = runtime::place_connection();
    tcp::socket accepted = acceptor_.accept(place.strand);
    places_.push_back(std::move(place.count));
    const auto ex = accepted.get_executor();
    done_.push_back(asio::co_spawn(ex, handle_http_connection(std::move(accepted), 8080, "http", limits),
                                   asio::use_future));
    return client;
  }
  // The listener's own head time (30 s: only the cases about it shorten it) and a short linger,
  // since every case's connections end with it.
  static ConnectionLimits fast_limits() {
    ConnectionLimits limits;
    limits.linger = 300ms;
    return limits;
  }

  // Sends, ends the request stream, and answers everything that came back.
  std::string exchange(const std::string& request) {
    BlockingSocket client = connect();
    client.send(request);
    client.shutdown_send();
    std::string answer = client.read_to_end();
    EXPECT_TRUE(client.ended());
    return answer;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::future<void>> done_;
  std::vector<std::shared_ptr<void>> places_;
};

TEST_F(ProxyConnection, EveryRequestOfAConnectionReachesTheFirstRequestsUpstreamRewritten) {
  Upstream one(testing::record_each_request());
  Upstream two(testing::record_each_request());
  save_two(one, two);
  const std::string answer = exchange(
      "\r\nGET /a HTTP/1.1\r\nHost: One.LOCALHOST:8080\r\nX-Forwarded-Host: evil\r\nx-forwarded-proto:https\r\n"
      "X-Real-IP: 6.6.6.6\r\nForwarded: for=6.6.6.6;proto=https\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: one.localhost\r\nContent-Length: 5\r\n\r\nhello"
      "GET /c HTTP/1.1\r\nHost: one.localhost\r\nAccept: */*\r\n\r\n");
  EXPECT_EQ(answer, kKeptOk + kKeptOk + kKeptOk);
  EXPECT_EQ(one.recorded(0),
            "GET /a HTTP/1.1\r\nHost: One.LOCALHOST:8080\r\nX-Forwarded-Host: One.LOCALHOST:8080\r\n" + kForwarded +
                "POST /b HTTP/1.1\r\nHost: one.localhost\r\nContent-Length: 5\r\nX-Forwarded-Host: one.localhost\r\n" +
                kForwarded + "hello" + "GET /c HTTP/1.1\r\nHost: one.localhost\r\nAccept: */*\r\nX-Forwarded-Host: one.localhost\r\n" +
                kForwarded);
  EXPECT_EQ(one.accepted(), 1);
  EXPECT_EQ(two.accepted(), 0);
}

// A connection is bound to the upstream its first request chose. A later request whose Host
// names anything else (another environment, a shared tool, a name a web page made point here)
// would reach that upstream with what the proxy adds for it, so it gets 421 once the answers
// before it are through, and the connection closes; one without a Host gets 400 the same way.
// The same name in another case or with another port is the same place.
TEST_F(ProxyConnection, ALaterRequestForAnotherHostGets421AndTheConnectionCloses) {
  Upstream one(testing::answer_each_request());
  Upstream two(testing::answer_each_request());
  save_two(one, two);
  const std::string answered = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n0 bytes, sum 0";
  const std::string misdirected = page_response(421, "Misdirected Request", misdirected_page());
  const std::string refused = page_response(400, "Bad Request", golden_page("bad-request.html"));
  const std::string first = "GET /first HTTP/1.1\r\nHost: one.localhost\r\n\r\n";
  struct Case {
    const char* later_host;  // nullptr: no Host header
    bool passed;
    std::string page;  // for one that isn't passed
  };
  const Case cases[] = {
      {"two.localhost", false, misdirected},
      {"evil.example:8080", false, misdirected},
      {"mail.localhost", false, misdirected},
      {"localhost", false, misdirected},
      {"one.localhost.evil.example", false, misdirected},
      {"", false, misdirected},
      {nullptr, false, refused},
      {"ONE.LocalHost:9999", true, ""},
  };
  for (const auto& c : cases) {
    const std::string later = c.later_host ? "GET /later HTTP/1.1\r\nHost: " + std::string(c.later_host) + "\r\n\r\n"
                                           : "GET /later HTTP/1.1\r\n\r\n";
    const int before = one.accepted();
    BlockingSocket client = connect();
    client.send(first + later + "GET /after HTTP/1.1\r\nHost: one.localhost\r\n\r\n");
    if (c.passed) client.shutdown_send();
    const std::string got = client.read_to_end();
    const char* what = c.later_host ? c.later_host : "no Host";
    EXPECT_TRUE(client.ended()) << what;
    if (c.passed) {
      EXPECT_EQ(got, answered + answered + answered) << what;
    } else {
      EXPECT_EQ(got, answered + c.page) << what;
      EXPECT_EQ(one.recorded(static_cast<size_t>(before)),
                "GET /first HTTP/1.1\r\nHost: one.localhost\r\nX-Forwarded-Host: one.localhost\r\n" + kForwarded)
          << what;
    }
  }
  EXPECT_EQ(two.accepted(), 0);
}

// The answers to what a client asks: each must begin as HTTP/1.x does. One that doesn't (the
// service echoes the request, writes bare HTML, a status of four digits, or ends inside its
// status line) never reaches the client, which gets the 502 page instead, after the answers
// before it; what begins well is passed on as it comes, however it is split.
TEST_F(ProxyConnection, AnAnswerThatIsntHttpGetsThe502Page) {
  const std::string bad_gateway = page_response(502, "Bad Gateway", not_http_page());
  const std::string good = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // the upstream's answer to the first request, written piece by piece
    bool second;                      // a second request is sent, answered by the same pieces again
    std::string client_reads;
  };
  const Case cases[] = {
      {"an echo of the request", {"GET / HTTP/1.1\r\nHost: one.localhost\r\n\r\n"}, false, bad_gateway},
      {"bare HTML", {"<html><body>hi</body></html>"}, false, bad_gateway},
      {"a status of four digits", {"HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n"}, false, bad_gateway},
      {"HTTP/2 on the wire", {"HTTP/2.0 200 OK\r\n\r\n"}, false, bad_gateway},
      {"the end inside the status line", {"HTTP/1.1 20"}, false, bad_gateway},
      {"a status line split byte by byte", {"H", "TTP/1.", "1 2", "00 OK\r\nContent-Length: 2\r\n\r\nok"}, false, good},
      {"a reason-less status line", {"HTTP/1.0 204\r\n\r\n"}, false, "HTTP/1.0 204\r\n\r\n"},
      {"a good answer, then garbage for the next request", {good, "garbage"}, true, good + bad_gateway},
  };
  for (const auto& c : cases) {
    Upstream service([&c](BlockingSocket& s, std::string& recorded) {
      recorded = s.read_until("\r\n\r\n");
      for (size_t i = 0; i < c.pieces.size(); ++i) {
        if (c.second && i == 1) s.read_until("\r\n\r\n");  // the second request first
        s.send(c.pieces[i]);
        std::this_thread::sleep_for(20ms);  // each piece in a read of its own
      }
      if (!c.second) s.shutdown_send();
      s.read_to_end(2s);
    });
    save({make_env("One", "one.localhost", service.port())});
    BlockingSocket client = connect();
    client.send("GET / HTTP/1.1\r\nHost: one.localhost\r\n\r\n");
    if (c.second) {
      EXPECT_EQ(client.read_bytes(good.size()), good) << c.what;
      client.send("GET /next HTTP/1.1\r\nHost: one.localhost\r\n\r\n");
      EXPECT_EQ(client.read_to_end(), bad_gateway) << c.what;
    } else {
      EXPECT_EQ(client.read_to_end(), c.client_reads) << c.what;
    }
    EXPECT_TRUE(client.ended()) << c.what;
  }
}

// A relay whose write to either side takes nothing for the stall time (the peer stopped reading)
// closes both sides: otherwise the connection and the service's would be held for ever. A
// tunnel with nothing to send, as an idle websocket has, stays open however long it is quiet.
TEST_F(ProxyConnection, APeerThatStopsReadingEndsTheRelayButAnIdleTunnelStays) {
  ConnectionLimits limits = fast_limits();
  limits.stall = 300ms;
  const std::string chunk(64 * 1024, 'x');

  // The client stops reading while the service still sends: the service's write fails once the
  // proxy has closed its connection.
  {
    std::atomic<bool> service_cut{false};
    Upstream sender([&](BlockingSocket& s, std::string& recorded) {
      recorded = s.read_until("\r\n\r\n");
      try {
        s.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n");
        for (;;) s.send(chunk);
      } catch (const std::exception&) {
        service_cut = true;
      }
    });
    save({make_env("One", "one.localhost", sender.port())});
    BlockingSocket client = connect(limits);
    client.send("GET /big HTTP/1.1\r\nHost: one.localhost\r\n\r\n");
    EXPECT_FALSE(sender.recorded(0).empty());  // waits until the service's write has failed
    EXPECT_TRUE(service_cut.load());
    client.read_to_end(60s);  // what the buffers held, then the end
    EXPECT_TRUE(client.ended());
  }

  // The service stops reading while the client still sends a body: the client is cut off.
  {
    std::atomic<bool> closed{false};
    Upstream deaf([&](BlockingSocket& s, std::string& recorded) {
      recorded = s.read_until("\r\n\r\n");
      // Never reads again: waits for the proxy to close its side (a hang-up, seen by poll).
      pollfd fd{s.socket().native_handle(), POLLRDHUP, 0};
      while (::poll(&fd, 1, 60000) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) {
      }
      closed = true;
    });
    save({make_env("One", "one.localhost", deaf.port())});
    BlockingSocket client = connect(limits);
    std::atomic<bool> client_cut{false};
    auto uploader = std::async(std::launch::async, [&] {
      try {
        client.send("PUT /up HTTP/1.1\r\nHost: one.localhost\r\nContent-Length: 1000000000000\r\n\r\n");
        for (;;) client.send(chunk);
      } catch (const std::exception&) {
        client_cut = true;
      }
    });
    EXPECT_FALSE(deaf.recorded(0).empty());
    EXPECT_TRUE(closed.load());
    uploader.get();
    EXPECT_TRUE(client_cut.load());
  }

  // A websocket with nothing to say for several stall times is still open, both ways.
  {
    Upstream echo(testing::switch_and_echo());
    save({make_env("One", "one.localhost", echo.port())});
    BlockingSocket client = connect(limits);
    client.send("GET /ws HTTP/1.1\r\nHost: one.localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    EXPECT_EQ(client.read_until("\r\n\r\n"), testing::kSwitched);
    std::this_thread::sleep_for(limits.stall * 4);
    client.send("ping");
    EXPECT_EQ(client.read_bytes(4), "ping");
    EXPECT_FALSE(client.ended());
    client.shutdown_send();
    EXPECT_EQ(client.read_to_end(), "");
  }
}

// Bytes a service sends after a complete answer (a body with the answer to a HEAD, a 204 or a
// 304, an answer nobody asked for) answer nothing: none of them reaches the client, and they end
// that upstream connection, so nothing in them can pass for a later answer (the 101 of an
// upgrade pipelined behind, say). A request the client had already sent goes to a new
// connection; a client that had sent none sees its connection end after the answer.
TEST_F(ProxyConnection, BytesAfterACompleteAnswerNeverReachTheClient) {
  const std::string stray = testing::kSwitched;
  const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: one.localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string refusal = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno";
  struct Case {
    const char* what;
    std::string request;
    std::string answer;  // what the service answers to it, before the stray bytes
  };
  const Case cases[] = {
      {"a HEAD's body", "HEAD / HTTP/1.1\r\nHost: one.localhost\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(stray.size()) + "\r\n\r\n"},
      {"a 204's body", "GET /204 HTTP/1.1\r\nHost: one.localhost\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"a 304's body", "GET /304 HTTP/1.1\r\nHost: one.localhost\r\n\r\n", "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"an answer nobody asked for", "GET / HTTP/1.1\r\nHost: one.localhost\r\n\r\n", kKeptOk},
  };
  for (const Case& c : cases) {
    for (const bool pipelined : {false, true}) {
      const std::string what = std::string(c.what) + (pipelined ? ", an upgrade pipelined behind" : ", alone");
      // Answers the case's request with the stray bytes in the same write, and refuses an upgrade.
      Upstream service([&](BlockingSocket& s, std::string& recorded) {
        std::string pending;
        for (size_t from = 0; testing::read_request(s, pending, recorded); from = recorded.size()) {
          const bool upgrade_asked = recorded.find("Upgrade: websocket", from) != std::string::npos;
          s.send(upgrade_asked ? refusal : c.answer + stray);
        }
      });
      save({make_env("One", "one.localhost", service.port())});
      BlockingSocket client = connect();
      client.send(pipelined ? c.request + upgrade : c.request);
      client.shutdown_send();
      const std::string got = client.read_to_end();
      EXPECT_TRUE(client.ended()) << what;
      EXPECT_EQ(got, pipelined ? c.answer + refusal : c.answer) << what;
      EXPECT_EQ(service.accepted(), pipelined ? 2 : 1) << what;
      if (pipelined) {
        EXPECT_TRUE(service.recorded(1).starts_with("GET /ws HTTP/1.1\r\n")) << what;
      }
    }
  }
}

// A service that takes one request at a time and drops a connection which brings the next
// request before it has answered the one before, as PHP's built-in server does: pipelined
// requests reach it one at a time, each once the answer before it is whole, and every answer
// comes back, in order. One whose answers say it closes after each (as PHP's built-in server's
// do) gets the first alone: the client's connection ends after that answer, as the client
// expects, and the client sends the rest again on a connection of its own; none of them reaches
// the service twice.
TEST_F(ProxyConnection, PipelinedRequestsReachAServiceThatTakesOneAtATime) {
  const auto answer = [](const std::string& path, bool close) {
    return std::string("HTTP/1.1 200 OK\r\n") + (close ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(path.size()) + "\r\n\r\n" + path;
  };
  for (const bool close : {false, true}) {
    const char* what = close ? "answers that close" : "answers that keep the connection";
    std::atomic<int> dropped{0};
    Upstream service([&](BlockingSocket& s, std::string& recorded) {
      std::string pending;
      for (size_t from = 0; testing::read_request(s, pending, recorded); from = recorded.size()) {
        // Whatever follows the request, in this read or within a moment: dropped, unanswered.
        if (!pending.empty() || !s.read_bytes(1, 200ms).empty()) {
          ++dropped;
          return;
        }
        const size_t at = recorded.find(' ', from) + 1;
        s.send(answer(recorded.substr(at, recorded.find(' ', at) - at), close));
        if (close) return;
      }
    });
    save({make_env("One", "one.localhost", service.port())});
    BlockingSocket client = connect();
    client.send("GET /a HTTP/1.1\r\nHost: one.localhost\r\n\r\nGET /bb HTTP/1.1\r\nHost: one.localhost\r\n\r\n"
                "POST /ccc HTTP/1.1\r\nHost: one.localhost\r\nContent-Length: 3\r\n\r\nxyz");
    if (!close) client.shutdown_send();
    const std::string got = client.read_to_end();
    EXPECT_TRUE(client.ended()) << what;
    EXPECT_EQ(dropped.load(), 0) << what;
    EXPECT_EQ(service.accepted(), 1) << what;
    if (close) {
      EXPECT_EQ(got, answer("/a", true)) << what;
      EXPECT_EQ(service.recorded(0).find("/bb"), std::string::npos) << what;
      // The client's retry of the rest, on a new connection.
      EXPECT_EQ(exchange("GET /bb HTTP/1.1\r\nHost: one.localhost\r\n\r\n"), answer("/bb", true)) << what;
      EXPECT_EQ(service.accepted(), 2) << what;
    } else {
      EXPECT_EQ(got, answer("/a", false) + answer("/bb", false) + answer("/ccc", false)) << what;
      EXPECT_TRUE(service.recorded(0).ends_with("\r\n\r\nxyz")) << service.recorded(0);
    }
  }
}

TEST_F(ProxyConnection, ChunkedBodiesPassByteForByteAndWinOverContentLength) {
  Upstream one(testing::record_each_request());
  Upstream two(testing::record_each_request());
  save_two(one, two);
  const std::string body =
      "4;name=value\r\nWiki\r\n5\r\npedia\r\nE ; x\r\n in\r\n\r\nchunks.\r\n0\r\nExpires: never\r\nX-Trailer: 1\r\n\r\n";
  const std::string answer = exchange(
      "POST /up HTTP/1.1\r\nHost: one.localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
      "POST /both HTTP/1.1\r\nHost: one.localhost\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n"
      "GET /after HTTP/1.1\r\nHost: one.localhost\r\n\r\n");
  EXPECT_EQ(answer, kKeptOk + kKeptOk + kKeptOk);
  EXPECT_EQ(one.recorded(0),
            "POST /up HTTP/1.1\r\nHost: one.localhost\r\nTransfer-Encoding: chunked\r\nX-Forwarded-Host: one.localhost\r\n" +
                kForwarded + body +
                "POST /both HTTP/1.1\r\nHost: one.localhost\r\nTransfer-Encoding: chunked\r\nX-Forwarded-Host: one.localhost\r\n" +
                kForwarded + "3\r\nabc\r\n0\r\n\r\n" +
                "GET /after HTTP/1.1\r\nHost: one.localhost\r\nX-Forwarded-Host: one.localhost\r\n" + kForwarded);
}

TEST_F(ProxyConnection, ABrokenChunkedBodyEndsTheRequestStream) {
  Upstream one(testing::record_until_end(kOk));
  Upstream two(testing::record_until_end(kOk));
  save_two(one, two);
  const std::string head = "POST / HTTP/1.1\r\nHost: one.localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string rewritten =
      "POST / HTTP/1.1\r\nHost: one.localhost\r\nTransfer-Encoding: chunked\r\nX-Forwarded-Host: one.localhost\r\n" + kForwarded;
  const std::pair<std::string, std::string> cases[] = {
      // What the client sends after the head; what of it reaches the upstream before its end
      // (never the line that broke the framing).
      {"zz\r\nGET /hidden HTTP/1.1\r\n\r\n", ""},
      {"3\r\nabcGET /hidden HTTP/1.1\r\n\r\n", "3\r\nabc"},  // data not followed by CR LF
      {"3\r\nab", "3\r\nab"},                                // the client ends inside the body
      {std::string(5000, '1'), ""},                          // a size line past its limit
  };
  for (const auto& [sent, relayed] : cases) {
    const int before = one.accepted();
    EXPECT_EQ(exchange(head + sent), kOk);
    EXPECT_EQ(one.recorded(static_cast<size_t>(before)), rewritten + relayed) << sent.substr(0, 40);
  }
}

TEST_F(ProxyConnection, ALargeUploadArrivesWhole) {
  Upstream one(testing::answer_each_request());
  Upstream two(testing::record_until_end(kOk));
  save_two(one, two);
  std::string body(10 * 1024 * 1024, '\0');
  uint64_t sum = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((i * 7919) >> 3);
    sum = (sum * 31 + static_cast<unsigned char>(body[i])) % 1000000007;
  }
  BlockingSocket client = connect();
  auto sender = std::async(std::launch::async, [&] {
    client.send("PUT /big HTTP/1.1\r\nHost: one.localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    client.send(body);
    client.send("GET /next HTTP/1.1\r\nHost: one.localhost\r\n\r\n");
  });
  const std::string expected_body = std::to_string(body.size()) + " bytes, sum " + std::to_string(sum);
  const std::string answers = client.read_until("0 bytes, sum 0", 60s);
  sender.get();
  EXPECT_EQ(answers, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(expected_body.size()) + "\r\n\r\n" +
                         expected_body + "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n0 bytes, sum 0");
  client.shutdown_send();
  EXPECT_EQ(client.read_to_end(), "");
  EXPECT_TRUE(client.ended());
}

TEST_F(ProxyConnection, AnUpgradeTurnsTheConnectionIntoAPipe) {
  // The upstream switches protocols, then sends back every byte it gets.
  Upstream one(testing::switch_and_echo());
  Upstream two(testing::record_until_end(kOk));
  save_two(one, two);
  BlockingSocket client = connect();
  client.send("GET /ws HTTP/1.1\r\nHost: one.localhost\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n");
  EXPECT_EQ(client.read_until("\r\n\r\n"), testing::kSwitched);
  // Bytes that look like a request are not rewritten once the connection is a pipe.
  const std::string frame = std::string("\x81\x05hello\0\n", 9);
  client.send(frame);
  EXPECT_EQ(client.read_bytes(frame.size()), frame);
  client.send("GET / HTTP/1.1\r\nHost: two.localhost\r\n\r\n");
  EXPECT_EQ(client.read_until("\r\n\r\n"), "GET / HTTP/1.1\r\nHost: two.localhost\r\n\r\n");
  client.shutdown_send();
  EXPECT_EQ(client.read_to_end(), "");
  EXPECT_EQ(one.recorded(0), "GET /ws HTTP/1.1\r\nHost: one.localhost\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                             "X-Forwarded-Host: one.localhost\r\n" + kForwarded + frame +
                             "GET / HTTP/1.1\r\nHost: two.localhost\r\n\r\n");
  EXPECT_EQ(two.accepted(), 0);
}

TEST_F(ProxyConnection, AnUpgradeHeaderWithoutTheConnectionTokenIsAnOrdinaryRequest) {
  Upstream one(testing::record_each_request());
  Upstream two(testing::record_each_request());
  save_two(one, two);
  EXPECT_EQ(exchange("GET /ws HTTP/1.1\r\nHost: one.localhost\r\nUpgrade: websocket\r\n\r\n"
                     "GET /next HTTP/1.1\r\nHost: one.localhost\r\n\r\n"),
            kKeptOk + kKeptOk);
  EXPECT_EQ(one.recorded(0), "GET /ws HTTP/1.1\r\nHost: one.localhost\r\nUpgrade: websocket\r\nX-Forwarded-Host: one.localhost\r\n" +
                                 kForwarded + "GET /next HTTP/1.1\r\nHost: one.localhost\r\nX-Forwarded-Host: one.localhost\r\n" +
                                 kForwarded);
}

TEST_F(ProxyConnection, AnUpstreamThatClosesEndsTheClientConnection) {
  // Answers the first request and closes, while the client keeps its side open.
  Upstream one([](BlockingSocket& s, std::string& recorded) {
    recorded = s.read_until("\r\n\r\n");
    s.send(kOk);
  });
  Upstream two(testing::record_until_end(kOk));
  save_two(one, two);
  BlockingSocket client = connect();
  client.send("GET / HTTP/1.1\r\nHost: one.localhost\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), kOk);
  EXPECT_TRUE(client.ended());
}

TEST_F(ProxyConnection, TheLastResponseArrivesWhenTheClientIsStillSending) {
  // The upstream answers the first request (an answer that keeps the connection) and closes
  // while the client is still sending a large second one (without a Host, so it is refused):
  // the client must still read the whole answer and the page, not a reset connection.
  Upstream one([](BlockingSocket& s, std::string& recorded) {
    recorded = s.read_until("\r\n\r\n");
    s.send(testing::kKeptOk);
  });
  Upstream two(testing::record_until_end(kOk));
  save_two(one, two);
  for (int i = 0; i < 2; ++i) {
    BlockingSocket client = connect();
    client.send("GET / HTTP/1.1\r\nHost: one.localhost\r\n\r\nPUT /big HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n");
    auto sender = std::async(std::launch::async, [&client] {
      try {
        client.send(std::string(400000, 'x'));
      } catch (const std::exception&) {
        // the proxy may stop reading: what matters is what the client reads
      }
    });
    sender.get();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the client is slow to read
    EXPECT_EQ(client.read_to_end(), testing::kKeptOk + page_response(400, "Bad Request", golden_page("bad-request.html")))
        << "round " << i;
  }
}

TEST_F(ProxyConnection, FramingThatCouldHideARequestIsRefusedWith400AndClosed) {
  Upstream one(testing::record_until_end(kOk));
  Upstream two(testing::record_until_end(kOk));
  save_two(one, two);
  const std::string refused = page_response(400, "Bad Request", golden_page("bad-request.html"));
  const std::string heads[] = {
      "GET / HTTP/1.1\nHost: one.localhost\n\n",
      "GET / HTTP/1.1\r\nHost: one.localhost\rX: 1\r\n\r\n",
      std::string("GET / HTTP/1.1\r\nHost: one.localhost\0\r\n\r\n", 37),
      "GET / HTTP/1.1\r\nHost: one.localhost\r\nX-A: 1\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: one.localhost\r\nno colon here\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: one.localhost\r\nContent-Length: 1x\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: one.localhost\r\nContent-Length: 3\r\nContent-Length: 30\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: one.localhost\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: one.localhost\r\nHost: two.localhost\r\n\r\n",
  };
  for (const auto& head : heads) {
    // Whatever follows is never read as a request.
    EXPECT_EQ(exchange(head + "GET /hidden HTTP/1.1\r\nHost: one.localhost\r\n\r\n"), refused)
        << ::testing::PrintToString(head);
  }
  EXPECT_EQ(one.accepted(), 0);
  EXPECT_EQ(two.accepted(), 0);
}

TEST_F(ProxyConnection, ALaterRefusedHeadIsAnsweredAfterTheResponsesBeforeIt) {
  Upstream one(testing::answer_each_request());
  Upstream two(testing::record_until_end(kOk));
  save_two(one, two);
  BlockingSocket client = connect();
  client.send("GET /first HTTP/1.1\r\nHost: one.localhost\r\n\r\n"
              "GET /second HTTP/1.1\r\nHost: one.localhost\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n"
              "GET /third HTTP/1.1\r\nHost: one.localhost\r\n\r\n");
  EXPECT_EQ(client.read_to_end(), "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n0 bytes, sum 0" +
                                      page_response(400, "Bad Request", golden_page("bad-request.html")));
  EXPECT_EQ(one.recorded(0), "GET /first HTTP/1.1\r\nHost: one.localhost\r\nX-Forwarded-Host: one.localhost\r\n" + kForwarded);
}

// Mailpit's web interface asks for a login, and phpMyAdmin's server for the secret of its start:
// the proxy gives its own with every request of the connection, never the one a client sent.
TEST_F(ProxyConnection, EveryRequestToASharedToolCarriesTheProxysCredential) {
  Upstream mail(testing::record_each_request());
  Upstream pma(testing::record_each_request());
  FakeTools tools;
  tools.mail_port = mail.port();
  tools.port = pma.port();
  set_tool_starter(&tools);
  const std::string ours = "Authorization: Basic cXVhcnZvOnNlY3JldA==\r\n";
  EXPECT_EQ(exchange("GET /a HTTP/1.1\r\nHost: mail.localhost\r\nAuthorization: Basic Z3Vlc3M=\r\n\r\n"
                     "GET /b HTTP/1.1\r\nHost: mail.localhost\r\n\r\n"),
            kKeptOk + kKeptOk);
  EXPECT_EQ(mail.recorded(0), "GET /a HTTP/1.1\r\nHost: mail.localhost\r\n" + ours +
                                  "X-Forwarded-Host: mail.localhost\r\n" + kForwarded +
                                  "GET /b HTTP/1.1\r\nHost: mail.localhost\r\n" + ours +
                                  "X-Forwarded-Host: mail.localhost\r\n" + kForwarded);
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: phpmyadmin.localhost\r\nAuthorization: Basic Z3Vlc3M=\r\n\r\n"), kKeptOk);
  EXPECT_EQ(pma.recorded(0), "GET / HTTP/1.1\r\nHost: phpmyadmin.localhost\r\nAuthorization: Bearer s3cret\r\n"
                             "X-Forwarded-Host: phpmyadmin.localhost\r\n" + kForwarded);
  set_tool_starter(nullptr);
}

TEST_F(ProxyConnection, HostsWithoutAReachableUpstreamGetTheirPage) {
  auto envs = std::vector<records::Environment>{
      make_env("Caf\xC3\xA9 Ol\xC3\xA9 \xE2\x98\x95", "caf\xC3\xA9-ol\xC3\xA9.localhost", closed_port()),
      make_env("Shop & \"Blog\"", "shop-blog.localhost", std::nullopt)};
  save(envs);
  FakeTools tools;
  tools.port = closed_port();
  set_tool_starter(&tools);
  const std::pair<std::string, std::string> cases[] = {
      {"<b>\"x\"&'y'</b>.localhost",
       page_response(404, "Not Found", golden_page("not-found.html", 8080))},
      {"CAF\xC3\x89-OL\xC3\x89.localhost", page_response(502, "Bad Gateway", golden_page("not-running.html"))},
      {"shop-blog.localhost", page_response(502, "Bad Gateway", golden_page("no-web-service.html"))},
      {"phpmyadmin.localhost", page_response(502, "Bad Gateway", golden_page("tool-not-responding.html"))},
      {"mail.localhost",
       page_response(503, "Service Unavailable",
                     tool_unavailable_page("Mailpit", "Mailpit isn't installed. Install it from Packages."))},
  };
  for (const auto& [host, page] : cases) {
    // A second request behind the first gets no answer: the page closes the connection.
    BlockingSocket client = connect();
    client.send("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\nGET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), page) << host;
    EXPECT_TRUE(client.ended()) << host;
  }
  EXPECT_EQ(tools.starts.load(), 2);
  EXPECT_EQ(tools.off_runtime.load(), 0);
  set_tool_starter(nullptr);

  // A blank environment with a database (running or not): its domain leads to no service.
  envs.push_back(make_env("Data box", "data-box.localhost", closed_port()));
  envs.back().services.front().kind = records::ServiceKind::Postgres;
  envs.back().proxy_service_id.reset();
  save(envs);
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: data-box.localhost\r\n\r\n"),
            page_response(502, "Bad Gateway", no_web_service_page(envs.back())));

  // Without a Host header, or with an empty one: the 404 page for "unknown", which names no
  // environment (nor does the page for a name that isn't this machine's own).
  for (const std::string head : {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.1\r\nHost: \r\n\r\n"}) {
    EXPECT_EQ(exchange(head), page_response(404, "Not Found", golden_page("not-found-plain.html")));
  }
  save({});
  EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: nobody.localhost\r\n\r\n"),
            page_response(404, "Not Found", golden_page("not-found-empty.html")));
}

TEST_F(ProxyConnection, HeadLimitsHoldForTheFirstAndEveryLaterHead) {
  Upstream one(testing::answer_each_request());
  Upstream two(testing::record_until_end(kOk));
  save_two(one, two);
  const std::string too_large =
      page_response(431, "Request Header Fields Too Large", golden_page("head-too-large.html"));
  const std::string answered = "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n0 bytes, sum 0";
  const std::string start = "GET / HTTP/1.1\r\nHost: one.localhost\r\n";
  // A head of `size` bytes in all, through its empty line.
  const auto head_of = [&](size_t size) {
    return start + "X-Pad: " + std::string(size - start.size() - 11, 'a') + "\r\n\r\n";
  };
  const auto upstream_head = [&](const std::string& head) {
    return head.substr(0, head.size() - 2) + "X-Forwarded-Host: one.localhost\r\n" + kForwarded;
  };
  const std::string first = "GET /first HTTP/1.1\r\nHost: one.localhost\r\n\r\n";
  const std::string limit = head_of(kHeadLimit);
  const std::string over = head_of(kHeadLimit + 1);

  // The head time (the product's own limit, shortened) and the pauses measured against it: a
  // pause within a head is a tenth of it, a silence half again as long, and a drip of the head a
  // byte at a time takes five times as long in all, so that a busy machine's delays fall on the
  // same side of the limit.
  constexpr auto kHeadTime = 2000ms;
  constexpr auto kWithin = kHeadTime / 10;
  constexpr auto kSilent = kHeadTime * 3 / 2;
  const auto drip_pause = kHeadTime * 5 / static_cast<int>(start.size());

  // What the client sends, each piece after a pause; whether it then ends its stream; what it
  // reads to the end; the heads the upstream gets (none: it is never reached).
  struct Piece {
    std::chrono::milliseconds pause;
    std::string bytes;
  };
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    bool end_stream;
    std::string answer;
    std::optional<std::string> upstream;
  };
  std::vector<Piece> drip;
  for (const char c : start) drip.push_back({drip_pause, std::string(1, c)});
  std::vector<Piece> later_drip = {{0ms, first}};
  later_drip.insert(later_drip.end(), drip.begin(), drip.end());
  const std::vector<Case> cases = {
      {"a head of the limit, in one read", {{0ms, limit}}, true, answered, upstream_head(limit)},
      {"a head of the limit, its end in a later read",
       {{0ms, limit.substr(0, kHeadLimit - 1)}, {kWithin, limit.substr(kHeadLimit - 1)}}, true, answered,
       upstream_head(limit)},
      {"a byte over the limit", {{0ms, over}}, false, too_large, std::nullopt},
      {"a byte over the limit, its end in a later read",
       {{0ms, over.substr(0, kHeadLimit - 1)}, {kWithin, over.substr(kHeadLimit - 1)}}, false, too_large,
       std::nullopt},
      {"no end within the limit", {{0ms, start + std::string(kHeadLimit, 'a')}}, false, too_large, std::nullopt},
      {"half a head, then silence", {{0ms, start}}, false, "", std::nullopt},
      {"a head dripped a byte at a time", drip, false, "", std::nullopt},
      {"silence before the first byte", {{kSilent, first}}, true, "", std::nullopt},
      {"a later head over the limit", {{0ms, first + over}}, false, answered + too_large, upstream_head(first)},
      {"a later head dripped a byte at a time", later_drip, false, answered, upstream_head(first)},
      {"a later head of the limit", {{0ms, first + limit}}, true, answered + answered,
       upstream_head(first) + upstream_head(limit)},
      {"silence between requests", {{0ms, first}, {kSilent, first}}, true, answered + answered,
       upstream_head(first) + upstream_head(first)},
  };
  ConnectionLimits limits = fast_limits();
  limits.head = kHeadTime;
  for (const Case& c : cases) {
    const int before = one.accepted();
    BlockingSocket client = connect(limits);
    std::atomic<bool> stop{false};
    auto sender = std::async(std::launch::async, [&] {
      try {
        for (const Piece& piece : c.pieces) {
          std::this_thread::sleep_for(piece.pause);
          if (stop) return;
          client.send(piece.bytes);
        }
        if (c.end_stream) client.shutdown_send();
      } catch (const std::exception&) {
        // the proxy has closed the connection: what matters is what the client read
      }
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.read_to_end(), c.answer) << c.what;
    EXPECT_TRUE(client.ended()) << c.what;
    // Cut at the head time, not at the end of the drip (five head times).
    EXPECT_LT(std::chrono::steady_clock::now() - started, kHeadTime * 4) << c.what;
    stop = true;
    sender.get();
    if (c.upstream) {
      EXPECT_EQ(one.recorded(static_cast<size_t>(before)), *c.upstream) << c.what;
    } else {
      EXPECT_EQ(one.accepted(), before) << c.what;
    }
  }
}

TEST_F(ProxyConnection, AServiceThatListensOnIpv6LoopbackAloneIsReached) {
  // 127.0.0.1 refuses, so the same port is tried at [::1]; where neither answers, the page.
  Upstream v6(testing::record_until_end(kOk), asio::ip::address_v6::loopback());
  Upstream v4(testing::record_until_end(kOk));
  const uint16_t nowhere = closed_port();
  save({make_env("Six", "six.localhost", v6.port()), make_env("Four", "four.localhost", v4.port()),
        make_env("None", "none.localhost", nowhere)});
  const std::pair<std::string, std::string> cases[] = {
      {"six.localhost", "HTTP/1.1 200 OK"},
      {"four.localhost", "HTTP/1.1 200 OK"},
      {"none.localhost", "HTTP/1.1 502 Bad Gateway"},
  };
  for (const auto& [host, status] : cases) {
    const std::string got = exchange("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(got.substr(0, got.find("\r\n")), status) << host;
  }
  EXPECT_EQ(v6.recorded(0), "GET / HTTP/1.1\r\nHost: six.localhost\r\nX-Forwarded-Host: six.localhost\r\n" + kForwarded);
  EXPECT_EQ(v4.accepted(), 1);
}

// A service that listens on [::1] alone (a dev server that binds "localhost" where ::1 comes
// first) while another user listens on 127.0.0.1 at the same port: the request, cookie and all,
// reaches the service, and the other user's listener gets no connection and no byte.
TEST_F(ProxyConnection, AServiceOnIpv6LoopbackIsReachedThereWhileAnotherUserHolds127001) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a listener of another user (nobody)";
  Upstream service(testing::record_until_end(kOk), asio::ip::address_v6::loopback());
  quarvo::testing::ListenerOfNobody squatter(service.port());
  ASSERT_TRUE(squatter.started()) << "nobody couldn't listen on 127.0.0.1:" << service.port();
  save({make_env("Vite", "vite.localhost", service.port())});
  const std::string request = "GET / HTTP/1.1\r\nHost: vite.localhost\r\nCookie: session=s3cret\r\n\r\n";
  EXPECT_EQ(exchange(request), kOk);
  EXPECT_NE(service.recorded(0).find("Cookie: session=s3cret\r\n"), std::string::npos) << service.recorded(0);
  const auto seen = squatter.report();
  EXPECT_EQ(seen.connections, 0);
  EXPECT_EQ(seen.bytes, 0);
}

// A proxied service that the supervisor doesn't have running has no claim to its port: whatever
// listens there (another user's program, say) gets no connection, cookies and all, and the
// browser gets the "not running" page. Once the service runs, the same port is reached.
TEST_F(ProxyConnection, OnlyARunningServiceIsConnectedTo) {
  Upstream squatter(testing::record_until_end(kOk));
  const records::Environment shop = make_env("Shop", "shop.localhost", squatter.port());
  ASSERT_TRUE(records::write_envs_json(records::envs_path(), {shop}));
  const std::string& id = shop.services.front().id;
  const std::string request = "GET / HTTP/1.1\r\nHost: shop.localhost\r\nCookie: session=s3cret\r\n\r\n";
  const std::string page = page_response(502, "Bad Gateway", not_running_page(shop));
  EXPECT_EQ(exchange(request), page) << "never started";
  for (const auto state : {process::ServiceState::Starting, process::ServiceState::Error, process::ServiceState::Stopping,
                           process::ServiceState::Stopped}) {
    process::emit_service_status(id, shop.id, state);
    EXPECT_EQ(exchange(request), page) << process::service_state_name(state);
  }
  EXPECT_EQ(squatter.accepted(), 0);
  process::emit_service_status(id, shop.id, process::ServiceState::Running);
  EXPECT_EQ(exchange(request), kOk);
  EXPECT_EQ(squatter.accepted(), 1);
}

// Shared tools are the programs of Quarvo's own user alone: a client of another local user gets
// the tool's 403 page, and the tool isn't even started for it. (A client of this process's user
// is forwarded, as the tests above show.)
TEST_F(ProxyConnection, AnotherUsersClientGetsNoSharedTool) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a client of another user (nobody)";
  Upstream mail(testing::record_until_end(kOk));
  FakeTools tools;
  tools.mail_port = mail.port();
  tools.port = mail.port();
  set_tool_starter(&tools);
  for (const auto& [host, name] : {std::pair<std::string, std::string>{"mail.localhost", "Mailpit"},
                                   {"phpmyadmin.localhost", "phpMyAdmin"}}) {
    // A client of nobody's; its connection is served as every connection is.
    quarvo::testing::ClientOfNobody nobody(acceptor_.local_endpoint().port(), "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_TRUE(nobody.started());
    runtime::ConnectionPlace place = runtime::place_connection();
    tcp::socket accepted = acceptor_.accept(place.strand);
    places_.push_back(std::move(place.count));
    const auto ex = accepted.get_executor();
    done_.push_back(asio::co_spawn(ex, handle_http_connection(std::move(accepted), 8080, "http", fast_limits()),
                                   asio::use_future));
    const std::string answer = nobody.answer();
    EXPECT_EQ(answer, page_response(403, "Forbidden", tool_refused_page(name))) << host;
  }
  EXPECT_EQ(tools.starts.load(), 0);
  EXPECT_EQ(mail.accepted(), 0);
  set_tool_starter(nullptr);
}

}  // namespace
}  // namespace quarvo::proxy
