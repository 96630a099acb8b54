#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "http_fixture.hpp"
#include "net/http.hpp"
#include "runtime/runtime.hpp"
#include "test_support.hpp"

namespace quarvo::net {
namespace {

using namespace std::chrono_literals;
using quarvo::testing::FixtureServer;
using quarvo::testing::Reply;

// Waits for the task with a bound: a request that isn't cut short fails the test instead of
// holding it.
template <class T>
T wait(runtime::Task<T> task) {
  auto f = runtime::spawn_future(std::move(task));
  if (f.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not finish";
    std::abort();
  }
  return f.get();
}

Client client(std::chrono::milliseconds limit = 5s, std::string ca_file = "") {
  return Client::create({"Quarvo/test", limit, 8, std::move(ca_file), "", {}}).value();
}

Result<Response> get(const Client& c, std::string url, Headers headers = {}) {
  return wait(c.get(std::move(url), std::move(headers)));
}

TEST(HttpClient, GetAndHeadWithHeadersAndTheUserAgent) {
  FixtureServer server;
  server.serve("/doc", Reply().with_body("hello").with_headers({{"X-Thing", "one"}}));
  const Client c = client();

  auto r = get(c, server.url("/doc"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_FALSE(r->body_error);
  EXPECT_EQ(r->head.header("x-thing"), "one");
  EXPECT_EQ(r->head.content_length, 5u);
  EXPECT_EQ(r->head.url, server.url("/doc"));

  r = wait(c.head(server.url("/doc")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->body, "");

  r = get(c, server.url("/doc"), {{"Range", "bytes=0-0"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "h");

  r = get(c, server.url("/missing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 404);

  const auto log = server.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].header("User-Agent"), "Quarvo/test");
  EXPECT_EQ(log[1].method, "HEAD");
  EXPECT_EQ(log[2].header("Range"), "bytes=0-0");
}

TEST(HttpClient, LoopbackHostsAreReachedAt127001OnTheirOwnPortAlsoAfterARedirect) {
  FixtureServer server;
  server.handle("/", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://shop.localhost:" + std::to_string(server.port()) + "/home");
  });
  server.serve("/home", Reply().with_body("home"));
  ClientOptions options{"", 5s, 3, "", "", {}};
  options.loopback_hosts = {"Shop.Localhost"};
  const Client c = Client::create(options).value();
  auto r = get(c, "http://SHOP.localhost:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->body, "home");
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].header("Host"), "SHOP.localhost:" + std::to_string(server.port()));
  EXPECT_EQ(log[1].header("Host"), "shop.localhost:" + std::to_string(server.port()));
  // No User-Agent of the client's own when none is set.
  EXPECT_EQ(log[0].header("User-Agent"), "");
  // Another name is left to the resolver.
  EXPECT_FALSE(get(c, "http://other.invalid:" + std::to_string(server.port()) + "/home"));
}

TEST(HttpClient, EightRedirectsInARowAreFollowedNineAreNot) {
  FixtureServer server;
  server.serve_redirect_chain();
  const Client c = client();
  auto r = get(c, server.url("/redirect/8"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "arrived");
  EXPECT_EQ(r->head.url, server.url("/redirect/0"));

  r = get(c, server.url("/redirect/9"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("redirects"), std::string::npos) << r.error();
}

TEST(HttpClient, NoResponseIsToldFromABodyThatBrokeOff) {
  std::string closed;
  {
    FixtureServer gone;
    closed = gone.url("/x");
  }
  FixtureServer server;
  const std::string body(100'000, 'x');
  server.serve("/slow", Reply().with_body("late").with_stall(3s));
  server.serve("/cut", Reply().with_body(body).with_cut_after(1000));
  server.serve("/stuck", Reply().with_body(body).with_cut_after(1000).with_stall_body(3s));
  const Client c = client(300ms);

  struct Case {
    std::string url;
    bool response;  // a head arrived
    std::string_view error_part;
  };
  const Case cases[] = {
      {closed, false, "onnect"},
      {server.url("/slow"), false, "imed out"},
      {server.url("/cut"), true, "bytes remaining"},
      {server.url("/stuck"), true, "imed out"},
  };
  for (const auto& k : cases) {
    const auto r = get(c, k.url);
    ASSERT_EQ(r.has_value(), k.response) << k.url;
    const std::string& error = r ? r->body_error.value_or("") : r.error();
    EXPECT_NE(error.find(k.error_part), std::string::npos) << k.url << ": " << error;
    if (r) {
      EXPECT_EQ(r->status(), 200);
    }
  }
}

TEST(HttpClient, TheWholeRequestHasOneTimeLimitOrNone) {
  // A body that never stops coming, a byte at a time, ends at the request's limit, which counts
  // the whole request rather than the wait between reads: no read ever waits long, so only a
  // limit on the whole ends it. (On a busy machine even the head may come after the limit; the
  // request ends at the limit all the same.) The upper bound only catches a request that never
  // ends.
  FixtureServer server;
  server.serve_endless("/endless-trickle", "x", 50ms);
  const auto start = std::chrono::steady_clock::now();
  const auto r = get(client(3s), server.url("/endless-trickle"));
  const auto took = std::chrono::steady_clock::now() - start;
  if (r) {
    EXPECT_TRUE(r->body_error);
  }
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 60s);

  // Without a limit a body that comes in small chunks (20 of them, a second in all) is read to
  // its end.
  server.handle("/trickle", [&server](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&server, sent = 0](size_t, httplib::DataSink& sink) mutable {
      server.stall(50ms);
      if (sent++ == 20) {
        sink.done();
      } else {
        sink.write("x", 1);
      }
      return true;
    });
  });
  ClientOptions unlimited{"Quarvo/test", std::nullopt, 8, "", "", {}};
  const Client c = Client::create(unlimited).value();
  const auto whole = get(c, server.url("/trickle"));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_FALSE(whole->body_error) << *whole->body_error;
  EXPECT_EQ(whole->body, std::string(20, 'x'));
  // Nothing could stop a request on the calling thread but its limit.
  Request request;
  request.url = server.url("/trickle");
  EXPECT_EQ(c.send_blocking(request).error(),
            "The HTTP client needs a time limit for a request on the calling thread.");
}

TEST(HttpClient, TheHeadCanEndTheRequestAndTheBodyCanBeStreamed) {
  FixtureServer server;
  const std::string body(300'000, 'b');
  server.serve("/big", Reply(206).with_body(body));
  const Client c = client();

  Request at_head;
  at_head.url = server.url("/big");
  int heads = 0;
  at_head.on_head = [&heads](const ResponseHead& h) {
    ++heads;
    return h.status != 206;
  };
  auto r = wait(c.send(at_head));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(r->status(), 206);
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->body_error);

  Request streamed;
  streamed.url = server.url("/big");
  std::string received;
  streamed.on_body = [&received](std::string_view chunk) {
    received += chunk;
    return true;
  };
  uint64_t last_progress = 0;
  streamed.on_progress = [&last_progress](uint64_t got, uint64_t) { last_progress = got; };
  r = wait(c.send(streamed));
  ASSERT_TRUE(r);
  EXPECT_EQ(received, body);
  EXPECT_EQ(r->body, "");
  EXPECT_FALSE(r->body_error);
  EXPECT_EQ(last_progress, body.size());

  streamed.on_body = [](std::string_view) { return false; };
  r = wait(c.send(streamed));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body_error, "stopped by the receiver");
}

TEST(HttpClient, TlsIsVerifiedAndHttpsNeverFallsBackToHttp) {
  quarvo::testing::TempDir dir;
  const auto certificate = quarvo::testing::write_test_certificate(dir.path());
  FixtureServer secure(certificate);
  FixtureServer plain;
  secure.serve("/doc", Reply().with_body("secret"));
  plain.serve("/doc", Reply().with_body("plain"));
  secure.serve("/to-http", Reply(302).with_headers({{"Location", plain.url("/doc")}}));
  plain.serve("/to-https", Reply(302).with_headers({{"Location", secure.url("/doc")}}));

  const Client trusting = client(5s, certificate.cert.string());
  auto r = get(trusting, secure.url("/doc"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "secret");

  // An upgrade from http to https is followed; the way back is refused.
  r = get(trusting, plain.url("/to-https"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "secret");
  r = get(trusting, secure.url("/to-http"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused to follow the redirect to " + plain.url("/doc") +
                           ": an https request only follows https");
  EXPECT_EQ(plain.count("/doc"), 0u);

  // The system's authorities don't know the test certificate.
  r = get(client(), secure.url("/doc"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
}

TEST(HttpClient, AnExtraAuthorityIsTrustedBesidesTheOthersAndVerificationStaysOn) {
  quarvo::testing::TempDir dir;
  quarvo::testing::TempDir other_dir;
  const auto certificate = quarvo::testing::write_test_certificate(dir.path());
  const auto stranger = quarvo::testing::write_test_certificate(other_dir.path());
  FixtureServer secure(certificate);
  FixtureServer unknown(stranger);
  secure.serve("/doc", Reply().with_body("secret"));
  unknown.serve("/doc", Reply().with_body("unknown"));

  ClientOptions options{"Quarvo/test", 5s, 8, "", "", {}};
  options.extra_ca_file = certificate.cert.string();
  const Client extra = Client::create(options).value();
  auto r = get(extra, secure.url("/doc"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "secret");

  r = get(extra, unknown.url("/doc"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();

  options.extra_ca_file = (dir / "missing.pem").string();
  r = get(Client::create(options).value(), secure.url("/doc"));
  ASSERT_FALSE(r);
}

// Requests don't wait for each other: ten requests to a server that answers only once all ten
// are in (or after 8 s) all get the answer of the ten.
TEST(HttpClient, RequestsRunAtOnce) {
  constexpr int kRequests = 10;
  FixtureServer server;
  std::mutex lock;
  std::condition_variable cv;
  int arrived = 0;
  server.handle("/together", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock hold(lock);
    ++arrived;
    cv.notify_all();
    const bool all = cv.wait_for(hold, 8s, [&] { return arrived >= kRequests; });
    res.set_content(all ? "together" : "alone", "text/plain");
  });
  const Client c = client(20s);
  std::vector<std::future<Result<Response>>> answers;
  for (int i = 0; i < kRequests; ++i) answers.push_back(runtime::spawn_future(c.get(server.url("/together"))));
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(15s), std::future_status::ready);
    auto r = a.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "together");
  }
}

// A request ends as soon as its task is cancelled: by a time limit or by a stop. The server's
// stall (20 s, with a client limit of 30 s) would outlast the test's bound otherwise.
TEST(HttpClient, ACancelledRequestEndsAtOnce) {
  FixtureServer server;
  server.serve("/stall", Reply().with_body("late").with_stall(20s));
  server.serve("/doc", Reply().with_body("hello"));
  const Client c = client(30s);

  EXPECT_FALSE(wait(runtime::with_time_limit(c.get(server.url("/stall")), 50ms)).has_value());

  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto task = runtime::StoppableTask::start(
      [](Client c, std::string url, std::shared_ptr<std::atomic<bool>> ended) -> runtime::Task<void> {
        try {
          (void)co_await c.get(std::move(url));
        } catch (const asio::system_error& e) {
          ended->store(e.code() == asio::error::operation_aborted);
          throw;
        }
      }(c, server.url("/stall"), ended),
      "request");
  // Stopped once the request is in flight at the server.
  for (int i = 0; i < 500 && server.count("/stall") < 2; ++i) std::this_thread::sleep_for(10ms);
  wait(task->stop_and_wait());
  EXPECT_TRUE(ended->load());

  // The driver goes on serving the requests after them.
  auto r = get(c, server.url("/doc"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(server.count("/stall"), 2u);
}

// The task of a request holds what it needs: the client may be gone before it is awaited.
TEST(HttpClient, TheClientMayGoBeforeItsRequestIsAwaited) {
  FixtureServer server;
  server.serve("/doc", Reply().with_body("hello"));
  auto request = Client::create({"Quarvo/test", 5s, 8, "", "", {}}).value().get(server.url("/doc"));
  auto r = wait(std::move(request));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), "Quarvo/test");
}

// The whole body read through open(), or the first failure (of the open or of a piece), with
// the size of the largest piece handed over. The reader first waits `before_reading`.
struct Read {
  long status = 0;
  std::string body;
  size_t largest = 0;
  std::optional<std::string> error;
};
runtime::Task<Read> read_all(Client c, std::string url, std::chrono::milliseconds before_reading) {
  Read out;
  Request request;
  request.url = std::move(url);
  auto opened = co_await c.open(std::move(request));
  if (!opened) {
    out.error = opened.error();
    co_return out;
  }
  BodyStream body = std::move(*opened);
  out.status = body.status();
  co_await runtime::sleep_for(before_reading);
  for (;;) {
    auto piece = co_await body.next();
    if (!piece) {
      out.error = piece.error();
      co_return out;
    }
    if (!*piece) co_return out;
    out.largest = std::max(out.largest, (*piece)->size());
    out.body += **piece;
  }
}

TEST(HttpClient, AnOpenedBodyIsHandedOverAsItIsAskedForAndHeldWithinItsBuffer) {
  std::string closed;
  {
    FixtureServer gone;
    closed = gone.url("/x");
  }
  FixtureServer server;
  std::string big(5 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  server.serve("/big", Reply().with_body(big));
  server.serve("/cut", Reply().with_body(std::string(100'000, 'x')).with_cut_after(1000));
  const Client c = client();

  // A reader that is away while the body arrives: the transfer waits for it once the buffer is
  // full, and nothing is lost or doubled.
  Read r = wait(read_all(c, server.url("/big"), 500ms));
  EXPECT_FALSE(r.error) << *r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_TRUE(r.body == big);
  EXPECT_GE(r.largest, kBodyBuffer);  // what waited for the reader came in one piece
  EXPECT_LE(r.largest, kBodyBuffer + 16384);

  r = wait(read_all(c, server.url("/missing"), 0ms));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status, 404);
  r = wait(read_all(c, server.url("/cut"), 0ms));
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("bytes remaining"), std::string::npos) << *r.error;
  EXPECT_EQ(r.body.size(), 1000u);
  r = wait(read_all(c, closed, 0ms));
  ASSERT_TRUE(r.error);
  EXPECT_NE(r.error->find("onnect"), std::string::npos) << *r.error;
}

// "At once" is shown against the wait it must beat: the request's own limit, which would end the
// endless body too (and with a body error, not a stop).
TEST(HttpClient, AStoppedReaderOrADroppedBodyEndsTheTransferAtOnce) {
  FixtureServer server;
  server.serve_endless("/endless", "0123456789", 50ms);
  constexpr auto kLimit = 600s;
  const Client c = client(kLimit);

  auto pieces = std::make_shared<std::atomic<int>>(0);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto task = runtime::StoppableTask::start(
      [](Client c, std::string url, std::shared_ptr<std::atomic<int>> pieces,
         std::shared_ptr<std::atomic<bool>> ended) -> runtime::Task<void> {
        Request request;
        request.url = std::move(url);
        auto opened = co_await c.open(std::move(request));
        if (!opened) co_return;
        BodyStream body = std::move(*opened);
        try {
          for (;;) {
            auto piece = co_await body.next();
            if (!piece || !*piece) co_return;
            ++*pieces;
          }
        } catch (const asio::system_error& e) {
          ended->store(e.code() == asio::error::operation_aborted);
          throw;
        }
      }(c, server.url("/endless"), pieces, ended),
      "reader");
  ASSERT_TRUE(quarvo::testing::eventually([&] { return pieces->load() >= 2; })) << pieces->load() << " pieces";
  const auto start = std::chrono::steady_clock::now();
  wait(task->stop_and_wait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit / 10);
  EXPECT_TRUE(ended->load());
  EXPECT_TRUE(server.clients_gone(1, 60s));

  // A body left unread before its end: its connection is closed.
  auto read_one = [](Client c, std::string url) -> runtime::Task<bool> {
    Request request;
    request.url = std::move(url);
    auto opened = co_await c.open(std::move(request));
    if (!opened) co_return false;
    BodyStream body = std::move(*opened);
    auto piece = co_await body.next();
    co_return piece && *piece;
  };
  EXPECT_TRUE(wait(read_one(c, server.url("/endless"))));
  EXPECT_TRUE(server.clients_gone(2, 60s));
}

// A port whose listener never accepts and whose queue is full, so that Linux drops the SYN of
// every further connection: a client waits there as for a host that drops packets.
class FullBacklog {
 public:
  FullBacklog() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
      return;
    }
    port_ = ntohs(at.sin_port);
    // Connections until one is left unanswered: then the queue is full.
    for (int i = 0; i < 16 && !full_; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
      pollfd p{c, POLLOUT, 0};
      full_ = ::poll(&p, 1, 300) == 0;
      fillers_.push_back(c);
    }
  }
  ~FullBacklog() {
    for (int c : fillers_) ::close(c);
    if (listener_ >= 0) ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  bool full() const { return full_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

// The connect limit ends a connection that is never made, well within the whole request's limit:
// a short one set by hand, and the real one of 20 s.
TEST(HttpClient, AConnectionThatIsNeverMadeFailsAtTheConnectLimit) {
  const FullBacklog port;
  ASSERT_TRUE(port.full());
  ClientOptions quick{"Quarvo/test", 30s, 8, "", "", {}};
  quick.connect_limit = 300ms;
  ClientOptions standard{"Quarvo/test", 30s, 8, "", "", {}};
  EXPECT_EQ(standard.connect_limit, 20s);
  const std::pair<ClientOptions, std::chrono::milliseconds> cases[] = {{quick, 300ms}, {standard, 20s}};
  for (const auto& [options, limit] : cases) {
    const Client c = Client::create(options).value();
    const auto start = std::chrono::steady_clock::now();
    auto f = runtime::spawn_future(c.get(port.url()));
    ASSERT_EQ(f.wait_for(limit + 5s), std::future_status::ready) << limit.count();
    const auto took = std::chrono::steady_clock::now() - start;
    const auto r = f.get();
    ASSERT_FALSE(r) << limit.count();
    EXPECT_NE(r.error().find("onnect"), std::string::npos) << r.error();
    EXPECT_GE(took, limit - 50ms) << r.error();
    EXPECT_LT(took, limit + 3s) << r.error();
  }
  ClientOptions none{"Quarvo/test", 30s, 8, "", "", {}};
  none.connect_limit = 0ms;
  EXPECT_EQ(Client::create(none).error(), "The HTTP client needs a connect limit above zero.");
}

TEST(HttpClient, ReasonPhrases) {
  const std::pair<long, std::string_view> cases[] = {
      {200, "OK"}, {404, "Not Found"}, {503, "Service Unavailable"}, {418, "I'm a teapot"},
      {299, "<unknown status code>"}, {0, "<unknown status code>"},
  };
  for (const auto& [status, reason] : cases) EXPECT_EQ(status_reason(status), reason) << status;
}

}  // namespace
}  // namespace quarvo::net
