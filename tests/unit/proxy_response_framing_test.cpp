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
// stop the watch, so that nothing in them can be taken for a later upgrade's 101; and the watch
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
  EXPECT_EQ(framing.held_back(), 0u);  // copied unwatched
  framing.request_sent(request(true));
  EXPECT_EQ(framing.upgrade(), Upgrade::Refused);

  ResponseFraming body;
  body.request_sent(request());
  body.observe("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab");
  EXPECT_TRUE(body.busy());  // its body is still coming
  body.observe("cd");
  EXPECT_FALSE(body.busy());
}

}  // namespace
}  // namespace quarvo::proxy
