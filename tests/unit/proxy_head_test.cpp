// The proxy's pure request steps: finding a head, routing's Host, the rewrite with its framing
// refusals, and chunk-size lines.
#include <gtest/gtest.h>

#include "proxy/http_head.hpp"

namespace quarvo::proxy {
namespace {

using Kind = HeadScan::Kind;

TEST(ProxyHead, ScanFindsTheFirstHeadAndRefusesStrayLineBreaks) {
  struct Case {
    std::string buffer;
    Kind kind;
    size_t skip;
    size_t length;
  };
  const Case cases[] = {
      {"", Kind::Incomplete, 0, 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n", Kind::Incomplete, 0, 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", Kind::Incomplete, 0, 0},  // the LF may still come
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", Kind::Complete, 0, 27},
      // Bytes after the head (a body, the next request) are not part of it and not checked.
      {"GET / HTTP/1.1\r\n\r\nbody\n\0\r", Kind::Complete, 0, 18},
      {"GET / HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", Kind::Complete, 0, 18},
      // Empty lines before the request line are skipped.
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", Kind::Complete, 4, 18},
      {"\r\n", Kind::Incomplete, 2, 0},
      {"GET / HTTP/1.1\nHost: a\n\n", Kind::Malformed, 0, 0},           // LF without CR
      {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", Kind::Malformed, 0, 0},  // CR without LF
      {"GET / HTTP/1.1\r\nHost: a\r\n\n", Kind::Malformed, 0, 0},
      {"\nGET / HTTP/1.1\r\n\r\n", Kind::Malformed, 0, 0},
      {std::string("GET / HTTP/1.1\r\nX: \0\r\n\r\n", 24), Kind::Malformed, 0, 0},
      // A stray byte is refused as soon as it arrives, before the head is complete.
      {"GET / HTTP/1.1\nHo", Kind::Malformed, 0, 0},
  };
  for (const auto& c : cases) {
    const HeadScan scan = scan_head(c.buffer);
    EXPECT_EQ(scan.kind, c.kind) << testing::PrintToString(c.buffer);
    if (c.kind != Kind::Malformed) {
      EXPECT_EQ(scan.skip, c.skip) << testing::PrintToString(c.buffer);
    }
    if (c.kind == Kind::Complete) {
      EXPECT_EQ(scan.length, c.length) << testing::PrintToString(c.buffer);
    }
  }
}

TEST(ProxyHead, RoutingTakesTheFirstHostCutAtItsColonAndLowerCased) {
  struct Case {
    std::string head;
    std::optional<RequestHost> host;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: Shop.LocalHost:8080\r\n\r\n", RequestHost{"shop.localhost", "Shop.LocalHost:8080"}},
      {"GET / HTTP/1.1\r\n  hOsT  :\t shop.localhost \r\n\r\n", RequestHost{"shop.localhost", "shop.localhost"}},
      {"GET / HTTP/1.1\r\nHost: a.localhost\r\nHost: b.localhost\r\n\r\n", RequestHost{"a.localhost", "a.localhost"}},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", RequestHost{"", ""}},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt},
      {"GET http://host:1/ HTTP/1.1\r\n\r\n", std::nullopt},  // the request line never counts
      {"GET / HTTP/1.1\r\nX-Host: a\r\n\r\n", std::nullopt},
      // A bracketed IPv6 address is cut at its first colon like any other value.
      {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", RequestHost{"[", "[::1]:8080"}},
      // Lower-cased by the Unicode rules, not only A to Z.
      {"GET / HTTP/1.1\r\nHost: CAF\xC3\x89-OL\xC3\x89.localhost\r\n\r\n",
       RequestHost{"caf\xC3\xA9-ol\xC3\xA9.localhost", "CAF\xC3\x89-OL\xC3\x89.localhost"}},
      // Bytes that are not UTF-8 are matched as U+FFFD.
      {"GET / HTTP/1.1\r\nHost: a\xFF.localhost\r\n\r\n",
       RequestHost{"a\xEF\xBF\xBD.localhost", "a\xEF\xBF\xBD.localhost"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_request_head(c.head), c.host) << testing::PrintToString(c.head);
  }
}

// What the upstream receives for a head read on port 8080 of the HTTP listener.
TEST(ProxyHead, RewriteReplacesTheForwardedHeadersAndKeepsEveryOtherLine) {
  struct Case {
    std::string head;
    std::string upstream;
    uint64_t content_length = 0;
    bool chunked = false;
    bool upgrade = false;
  };
  const std::string tail = "X-Forwarded-Proto: http\r\nX-Forwarded-Port: 8080\r\n\r\n";
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: Shop.localhost:8080\r\nAccept: */*\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: Shop.localhost:8080\r\nAccept: */*\r\nX-Forwarded-Host: Shop.localhost:8080\r\n" + tail},
      // The client's own forwarded headers never pass, whatever their case and spacing.
      {"GET / HTTP/1.1\r\nx-forwarded-proto: https\r\nHost: a.localhost\r\nX-FORWARDED-PORT :1\r\n"
       "X-Forwarded-Host\t: evil\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a.localhost\r\nX-Forwarded-For: 10.0.0.1\r\nX-Forwarded-Host: a.localhost\r\n" + tail},
      // No Host, or an empty one: no X-Forwarded-Host.
      {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\n" + tail},
      {"GET / HTTP/1.1\r\nHost:   \r\n\r\n", "GET / HTTP/1.1\r\nHost:   \r\n" + tail},
      // Lines are copied whole, untrimmed.
      {"POST /f HTTP/1.1\r\nHost: a\r\nContent-Length:  12 \r\n\r\n",
       "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length:  12 \r\nX-Forwarded-Host: a\r\n" + tail, 12},
      // The same length twice is one length.
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\n",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n" + tail, 5},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + tail, 0, true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, CHUNKED\r\n" + tail, 0, true},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked ,\r\n\r\n",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked ,\r\n" + tail, 0, true},
      // Chunked wins over Content-Length, whose lines are dropped.
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + tail, 0, true},
      // An upgrade needs both the Upgrade header and the token in Connection.
      {"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n",
       "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n" + tail, 0, false, true},
      {"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n\r\n",
       "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n" + tail},
      {"GET /ws HTTP/1.1\r\nConnection: upgrade\r\n\r\n", "GET /ws HTTP/1.1\r\nConnection: upgrade\r\n" + tail},
      // Bytes that are not UTF-8 arrive as U+FFFD, three bytes each.
      {"GET /\xFF HTTP/1.1\r\nX-Name: \xC3\x28\r\n\r\n",
       "GET /\xEF\xBF\xBD HTTP/1.1\r\nX-Name: \xEF\xBF\xBD(\r\n" + tail},
  };
  for (const auto& c : cases) {
    const auto r = rewrite_request_head(c.head, 8080, "http");
    ASSERT_TRUE(r.has_value()) << testing::PrintToString(c.head) << " " << fault_name(r.error());
    EXPECT_EQ(r->head, c.upstream) << testing::PrintToString(c.head);
    EXPECT_EQ(r->content_length, c.content_length) << testing::PrintToString(c.head);
    EXPECT_EQ(r->chunked, c.chunked) << testing::PrintToString(c.head);
    EXPECT_EQ(r->upgrade, c.upgrade) << testing::PrintToString(c.head);
  }
  const auto https = rewrite_request_head("GET / HTTP/1.1\r\nHost: a\r\n\r\n", 8444, "https");
  ASSERT_TRUE(https.has_value());
  EXPECT_EQ(https->head,
            "GET / HTTP/1.1\r\nHost: a\r\nX-Forwarded-Host: a\r\nX-Forwarded-Proto: https\r\nX-Forwarded-Port: 8444\r\n\r\n");
}

TEST(ProxyHead, RewriteRefusesFramingThatCouldHideARequest) {
  const std::pair<std::string, HeadFault> cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", HeadFault::BareLineBreak},
      {"GET / HTTP/1.1\r\nHost: a\rX: b\r\n\r\n", HeadFault::BareLineBreak},
      {std::string("GET / HTTP/1.1\r\nHost: a\0\r\n\r\n", 27), HeadFault::Nul},
      {"GET / HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n", HeadFault::ObsFold},
      {"GET / HTTP/1.1\r\nX-A: b\r\n\tc\r\n\r\n", HeadFault::ObsFold},
      {"GET / HTTP/1.1\r\nHost: a\r\nnot a header\r\n\r\n", HeadFault::NoColon},
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", HeadFault::BadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", HeadFault::BadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadFault::BadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", HeadFault::BadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", HeadFault::BadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", HeadFault::BadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", HeadFault::BadContentLength},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", HeadFault::ContentLengthsDiffer},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", HeadFault::NotChunked},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n", HeadFault::NotChunked},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", HeadFault::NotChunked},
      {"POST / HTTP/1.1\r\nTransfer-Encoding:\r\n\r\n", HeadFault::NotChunked},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked;q=1\r\n\r\n", HeadFault::NotChunked},
      {"GET / HTTP/1.1\r\nHost: a.localhost\r\nHost: b.localhost\r\n\r\n", HeadFault::SeveralHosts},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost:\r\n\r\n", HeadFault::SeveralHosts},
  };
  for (const auto& [head, fault] : cases) {
    const auto r = rewrite_request_head(head, 8080, "http");
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(head);
    EXPECT_EQ(r.error(), fault) << testing::PrintToString(head) << ": " << fault_name(r.error());
  }
  // The largest length that fits is a length.
  const auto largest = rewrite_request_head("POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", 1, "http");
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->content_length, UINT64_MAX);
}

TEST(ProxyHead, ChunkSizeLinesAreHexadecimalWithExtensionsIgnored) {
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"0\r\n", 0},
      {"1a\r\n", 26},
      {"1A\r\n", 26},
      {"+ff\r\n", 255},
      {"  10 ; name=value;x\r\n", 16},
      {"5;ext", 5},
      {"ffffffffffffffff\r\n", UINT64_MAX},
      {"10000000000000000\r\n", std::nullopt},  // past 64 bits
      {"\r\n", std::nullopt},
      {"+\r\n", std::nullopt},
      {"-\r\n", std::nullopt},
      {"-5\r\n", std::nullopt},
      {"0x5\r\n", std::nullopt},
      {"5 5\r\n", std::nullopt},
      {";ext\r\n", std::nullopt},
      {"g\r\n", std::nullopt},
  };
  for (const auto& [line, size] : cases) {
    EXPECT_EQ(parse_chunk_size(line), size) << testing::PrintToString(line);
  }
}

}  // namespace
}  // namespace quarvo::proxy
