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

}  // namespace
}  // namespace quarvo::proxy
