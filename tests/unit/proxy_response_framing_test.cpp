// The watch over the responses the proxy copies back: which answer belongs to the request that
// asked for an upgrade, whatever the bodies before it hold.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proxy/response_framing.hpp"

namespace quarvo::proxy {
namespace {

using Upgrade = ResponseFraming::Upgrade;

RewrittenHead request(bool upgrade = false, std::string_view method = "GET") {
  RewrittenHead r;
  r.upgrade = upgrade;
  r.head_method = method == "HEAD";
  r.connect_method = method == "CONNECT";
  return r;
}

TEST(ProxyResponseFraming, OnlyA101ToTheUpgradeRequestSwitches) {
  const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* what;
    std::vector<RewrittenHead> sent;
    std::string responses;
    Upgrade upgrade;
    bool watching;
  };
  const Case cases[] = {
      {"a 101", {request(true)}, switched + "\x81\x05hello", Upgrade::Switched, false},
      {"a 200 refuses", {request(true)}, ok, Upgrade::Refused, true},
      {"not yet answered", {request(true)}, "HTTP/1.1 101 Switching", Upgrade::Waiting, true},
      {"interim answers first", {request(true)}, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + switched,
       Upgrade::Switched, false},
      // A 101 inside the body of an earlier response is body, however it is framed.
      {"in a length body", {request(), request(true)},
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(switched.size()) + "\r\n\r\n" + switched + ok,
       Upgrade::Refused, true},
      {"in a chunked body", {request(), request(true)},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", switched.size()) + switched +
           "\r\n0\r\nX-T: 1\r\n\r\n" + ok,
       Upgrade::Refused, true},
      {"after a chunked body", {request(), request(true)},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=1\r\nok\r\n0\r\n\r\n" + switched, Upgrade::Switched, false},
      // Answers without a body whatever their head says.
      {"after HEAD", {request(false, "HEAD"), request(true)}, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + switched,
       Upgrade::Switched, false},
      {"after 204 and 304", {request(), request(), request(true)},
       "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n" + switched,
       Upgrade::Switched, false},
      // A 101 to a request that didn't ask for one: the upstream speaks something else now.
      {"a 101 out of turn", {request(), request(true)}, switched + switched, Upgrade::Refused, false},
      // Answers whose end can't be known, or can't be read the same way by everyone.
      {"a body until the close", {request(), request(true)}, "HTTP/1.1 200 OK\r\n\r\n" + switched, Upgrade::Refused, false},
      {"white space before a colon", {request(true)}, "HTTP/1.1 200 OK\r\nContent-Length : 0\r\n\r\n" + switched,
       Upgrade::Refused, false},
      {"lengths that differ", {request(), request(true)},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok" + switched, Upgrade::Refused, false},
      {"a bare LF", {request(), request(true)}, "HTTP/1.1 200 OK\nContent-Length: 0\n\n" + switched, Upgrade::Refused, false},
      {"a broken chunk line", {request(), request(true)},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\n\r\n" + switched, Upgrade::Refused, false},
      {"a tunnel to CONNECT", {request(false, "CONNECT"), request(true)}, "HTTP/1.1 200 OK\r\n\r\n" + switched,
       Upgrade::Refused, false},
      {"a head past the limit", {request(true)}, "HTTP/1.1 200 OK\r\nX: " + std::string(kResponseHeadLimit, 'a'),
       Upgrade::Refused, false},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {c.responses.size(), size_t{1}, size_t{7}}) {
      ResponseFraming framing;
      for (const auto& r : c.sent) framing.request_sent(r);
      for (size_t at = 0; at < c.responses.size(); at += piece) framing.observe(std::string_view(c.responses).substr(at, piece));
      EXPECT_EQ(framing.upgrade(), c.upgrade) << c.what << ", pieces of " << piece;
      EXPECT_EQ(framing.watching(), c.watching) << c.what << ", pieces of " << piece;
    }
  }
}

TEST(ProxyResponseFraming, ARefusedUpgradeLeavesTheWatchForTheNextOne) {
  ResponseFraming framing;
  framing.request_sent(request(true));
  framing.observe("HTTP/1.1 426 Upgrade Required\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(framing.upgrade(), Upgrade::Refused);
  framing.take_refusal();
  EXPECT_EQ(framing.upgrade(), Upgrade::None);
  framing.request_sent(request(true));
  EXPECT_EQ(framing.upgrade(), Upgrade::Waiting);
  framing.observe("HTTP/1.1 101 Switching Protocols\r\n\r\n");
  EXPECT_EQ(framing.upgrade(), Upgrade::Switched);

  // Once the watch has stopped, an upgrade is refused as it is asked.
  ResponseFraming stopped;
  stopped.request_sent(request());
  stopped.observe("HTTP/1.1 200 OK\r\n\r\nuntil the close");
  ASSERT_FALSE(stopped.watching());
  stopped.request_sent(request(true));
  EXPECT_EQ(stopped.upgrade(), Upgrade::Refused);
}

// Each answer's start waits until its status line shows HTTP/1.x with three digits; one that
// doesn't is refused whole, from its first byte on, whatever came before it.
TEST(ProxyResponseFraming, AnAnswerGoesOnOnlyOnceItsStatusLineIsHttp) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  constexpr size_t kAll = SIZE_MAX;
  struct Case {
    const char* what;
    std::string bytes;
    size_t held;  // of the last bytes, how many wait (or, refused, never go); kAll: every one
    bool not_http;
  };
  const Case cases[] = {
      {"a whole answer", ok, 0, false},
      {"the first bytes of a status line", "HTTP/1.", 7, false},
      {"all but the space after the status", "HTTP/1.1 200", 12, false},
      {"a status line without a reason", "HTTP/1.1 204\r", 0, false},
      {"a head that hasn't ended, past its status line", "HTTP/1.1 200 OK\r\nX-A: b", 0, false},
      {"empty lines first", "\r\n\r\nHTTP/1.", 11, false},
      {"an echo", "GET / HTTP/1.1\r\n\r\n", kAll, true},
      {"bare HTML", "<html>", kAll, true},
      {"a status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", kAll, true},
      {"HTTP/2", "HTTP/2.0 200 OK\r\n\r\n", kAll, true},
      {"a lone LF where the CR LF goes", "\nHTTP/1.1 200 OK\r\n\r\n", kAll, true},
      {"the second answer", ok + "oops", 4, true},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {c.bytes.size(), size_t{1}}) {
      ResponseFraming framing;
      framing.request_sent(request());
      framing.request_sent(request());
      for (size_t at = 0; at < c.bytes.size(); at += piece) framing.observe(std::string_view(c.bytes).substr(at, piece));
      EXPECT_EQ(framing.held_back(), c.held == kAll ? c.bytes.size() : c.held) << c.what << ", pieces of " << piece;
      EXPECT_EQ(framing.not_http(), c.not_http) << c.what << ", pieces of " << piece;
    }
  }
  // An upstream that ends inside a status line never sent HTTP; one that ends between answers did.
  ResponseFraming cut;
  cut.request_sent(request());
  cut.observe("HTTP/1.1 20");
  cut.source_ended();
  EXPECT_TRUE(cut.not_http());
  EXPECT_EQ(cut.held_back(), 11u);
  ResponseFraming done;
  done.request_sent(request());
  done.observe(ok);
  done.source_ended();
  EXPECT_FALSE(done.not_http());
}

// Bytes that come when no request waits for an answer (a body sent with the answer to a HEAD)
// stop the watch and never go on, so that nothing in them can be taken for a later upgrade's 101
// or for the answer to a later request; and the watch
// is busy while any request waits for its answer or an answer is still coming.
TEST(ProxyResponseFraming, BytesNobodyAskedForStopTheWatch) {
  const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  ResponseFraming framing;
  EXPECT_FALSE(framing.busy());
  framing.request_sent(request(false, "HEAD"));
  EXPECT_TRUE(framing.busy());
  framing.observe("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(switched.size()) + "\r\n\r\n");
  EXPECT_FALSE(framing.busy());
  framing.observe(switched);
  EXPECT_FALSE(framing.watching());
  EXPECT_FALSE(framing.not_http());
  EXPECT_TRUE(framing.stray());
  EXPECT_EQ(framing.held_back(), switched.size());  // none of it goes on
  framing.observe("more");
  EXPECT_EQ(framing.held_back(), switched.size() + 4);
  framing.request_sent(request(true));
  EXPECT_EQ(framing.upgrade(), Upgrade::Refused);

  ResponseFraming body;
  body.request_sent(request());
  body.observe("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
  EXPECT_TRUE(body.busy());  // its body is still coming
  body.observe("cd");
  EXPECT_FALSE(body.busy());
}

// What the forwarding asks once the answers have come: whether the connection takes another
// request, is used up (its last answer said it closes), or broke off (stray bytes, an answer cut
// short); and whether the client can take another answer on its own connection (each it has
// ended on its own, and none said close).
TEST(ProxyResponseFraming, TheWatchTellsWhetherTheConnectionTakesAnotherRequest) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::string last = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char* what;
    std::vector<RewrittenHead> sent;
    std::string responses;
    bool complete, reusable, used_up, stray, client_can_take_more;
    size_t held;  // of the bytes observed, how many never go on
  };
  const Case cases[] = {
      {"one answer", {request()}, ok, true, true, false, false, true, 0},
      {"an answer still coming", {request()}, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nok", false, false, false,
       false, false, 0},
      {"Connection: close", {request()}, last, true, false, true, false, false, 0},
      {"close among other tokens", {request()}, "HTTP/1.1 204 No Content\r\nConnection: x-a, Close\r\n\r\n", true,
       false, true, false, false, 0},
      {"HTTP/1.0 without keep-alive", {request()}, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, false, true,
       false, false, 0},
      {"HTTP/1.0 with keep-alive", {request()}, "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
       true, true, false, false, true, 0},
      {"an interim answer's close isn't the final one's", {request()},
       "HTTP/1.1 100 Continue\r\n\r\n" + ok, true, true, false, false, true, 0},
      {"a body after a 204", {request()}, "HTTP/1.1 204 No Content\r\n\r\nstray body", false, false, false, true, true,
       10},
      {"a body after a HEAD answer", {request(false, "HEAD")},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, false, false, true, true, 5},
      {"a longer body than its length", {request()}, ok + "!!", false, false, false, true, true, 2},
      {"a second answer nobody asked for", {request()}, ok + ok, false, false, false, true, true, ok.size()},
      {"stray bytes after an answer that said close", {request()}, last + "!!", false, false, false, true, false, 2},
      {"a body until the close", {request()}, "HTTP/1.1 200 OK\r\n\r\nuntil the end", false, false, false, false, false, 0},
      {"not HTTP", {request()}, "<html>", false, false, false, false, false, 6},
      {"a tunnel", {request(true)}, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw", false, false, false,
       false, false, 0},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {c.responses.size(), size_t{1}}) {
      ResponseFraming framing;
      for (const auto& r : c.sent) framing.request_sent(r);
      for (size_t at = 0; at < c.responses.size(); at += piece) framing.observe(std::string_view(c.responses).substr(at, piece));
      const std::string what = fmt::format("{}, pieces of {}", c.what, piece);
      EXPECT_EQ(framing.complete(), c.complete) << what;
      EXPECT_EQ(framing.reusable(), c.reusable) << what;
      EXPECT_EQ(framing.used_up(), c.used_up) << what;
      EXPECT_EQ(framing.stray(), c.stray) << what;
      EXPECT_EQ(framing.held_back(), c.held) << what;
      framing.source_ended();
      EXPECT_EQ(framing.client_can_take_more(), c.client_can_take_more) << what;
    }
  }
}

}  // namespace
}  // namespace quarvo::proxy
