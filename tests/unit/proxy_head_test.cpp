// The proxy's pure framing steps: finding a head, field lines, routing's Host, the rewrite with
// its framing refusals, chunk-size lines and chunked bodies.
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
      {"GET / HTTP/1.1\r\nhOsT:\t shop.localhost \t\r\n\r\n", RequestHost{"shop.localhost", "shop.localhost"}},
      // Only a field line counts: white space before the colon makes none.
      {"GET / HTTP/1.1\r\nHost : a.localhost\r\nHost: b.localhost\r\n\r\n", RequestHost{"b.localhost", "b.localhost"}},
      {"GET / HTTP/1.1\r\n Host: a.localhost\r\n\r\n", std::nullopt},
      // The value is trimmed of spaces and tabs only, never of other white space.
      {"GET / HTTP/1.1\r\nHost: \xC2\xA0" "a.localhost\r\n\r\n", RequestHost{"\xC2\xA0" "a.localhost", "\xC2\xA0" "a.localhost"}},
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
      {"GET / HTTP/1.1\r\nx-forwarded-proto: https\r\nHost: a.localhost\r\nX-FORWARDED-PORT:1\r\n"
       "X-Forwarded-Host:\t evil \r\nX-Forwarded-For: 10.0.0.1\r\nx-forwarded-for:10.0.0.2\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a.localhost\r\nX-Forwarded-Host: a.localhost\r\n" + tail},
      // Nor do the other headers that claim where a request came from.
      {"GET / HTTP/1.1\r\nX-Real-IP: 6.6.6.6\r\nHost: a\r\nforwarded: for=6.6.6.6;proto=https\r\nX-REAL-IP:1.1.1.1\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Forwarded-Host: a\r\n" + tail},
      // Headers that only begin alike are the client's own.
      {"GET / HTTP/1.1\r\nX-Forwarded-Forever: 1\r\nX-Forwarded: 2\r\nForwarded-By: 3\r\nX-Real-IPs: 4\r\n\r\n",
       "GET / HTTP/1.1\r\nX-Forwarded-Forever: 1\r\nX-Forwarded: 2\r\nForwarded-By: 3\r\nX-Real-IPs: 4\r\n" + tail},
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
  // The address the proxy knows the client by is the one X-Forwarded-For gives, after the rest.
  const auto from = rewrite_request_head("GET / HTTP/1.1\r\nHost: a\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n", 8080,
                                         "http", "", "127.0.0.1");
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(from->head, "GET / HTTP/1.1\r\nHost: a\r\nX-Forwarded-Host: a\r\n" +
                            tail.substr(0, tail.size() - 2) + "X-Forwarded-For: 127.0.0.1\r\n\r\n");
}

// The proxy's own login to a shared tool replaces whatever login the client sent, in any case and
// however many times; without one the client's passes unchanged.
TEST(ProxyHead, TheProxysLoginReplacesTheClients) {
  const std::string tail = "X-Forwarded-Proto: http\r\nX-Forwarded-Port: 8080\r\n\r\n";
  const std::string ours = "Authorization: Basic b3Vycw==\r\nX-Forwarded-Host: mail.localhost\r\n" + tail;
  struct Case {
    std::string head;
    std::string authorization;
    std::string upstream;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: mail.localhost\r\n\r\n", "Basic b3Vycw==",
       "GET / HTTP/1.1\r\nHost: mail.localhost\r\n" + ours},
      {"GET / HTTP/1.1\r\nAuthorization: Basic dGhlaXJz\r\nHost: mail.localhost\r\nauthorization:x\r\n\r\n",
       "Basic b3Vycw==", "GET / HTTP/1.1\r\nHost: mail.localhost\r\n" + ours},
      {"GET / HTTP/1.1\r\nAuthorization: Basic dGhlaXJz\r\nHost: a.localhost\r\n\r\n", "",
       "GET / HTTP/1.1\r\nAuthorization: Basic dGhlaXJz\r\nHost: a.localhost\r\nX-Forwarded-Host: a.localhost\r\n" +
           tail},
  };
  for (const auto& c : cases) {
    const auto r = rewrite_request_head(c.head, 8080, "http", c.authorization);
    ASSERT_TRUE(r.has_value()) << testing::PrintToString(c.head);
    EXPECT_EQ(r->head, c.upstream) << testing::PrintToString(c.head);
  }
}

TEST(ProxyHead, RewriteRefusesFramingThatCouldHideARequest) {
  const std::pair<std::string, HeadFault> cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", HeadFault::BareLineBreak},
      {"GET / HTTP/1.1\r\nHost: a\rX: b\r\n\r\n", HeadFault::BareLineBreak},
      {std::string("GET / HTTP/1.1\r\nHost: a\0\r\n\r\n", 27), HeadFault::Nul},
      {"GET / HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n", HeadFault::ObsFold},
      {"GET / HTTP/1.1\r\nX-A: b\r\n\tc\r\n\r\n", HeadFault::ObsFold},
      {"GET / HTTP/1.1\r\nHost: a\r\nnot a header\r\n\r\n", HeadFault::BadFieldLine},
      // A name is token characters directly followed by ":": nothing else before the colon makes
      // it the header it resembles.
      {"POST / HTTP/1.1\r\nContent-Length : 48\r\n\r\n", HeadFault::BadFieldLine},
      {"POST / HTTP/1.1\r\nContent-Length\t: 48\r\n\r\n", HeadFault::BadFieldLine},
      {"POST / HTTP/1.1\r\nContent-Length\v: 48\r\n\r\n", HeadFault::BadFieldLine},
      {"POST / HTTP/1.1\r\nContent-Length\f: 48\r\n\r\n", HeadFault::BadFieldLine},
      {"POST / HTTP/1.1\r\nContent-Length\xC2\xA0: 48\r\n\r\n", HeadFault::BadFieldLine},
      {"POST / HTTP/1.1\r\nTransfer-Encoding\xE3\x80\x80: chunked\r\n\r\n", HeadFault::BadFieldLine},
      {"POST / HTTP/1.1\r\n\x01Transfer-Encoding: chunked\r\n\r\n", HeadFault::BadFieldLine},
      {"POST / HTTP/1.1\r\n\x7F" "Content-Length: 5\r\n\r\n", HeadFault::BadFieldLine},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", HeadFault::BadFieldLine},
      {"GET / HTTP/1.1\r\nX-Forwarded-Host : evil\r\n\r\n", HeadFault::BadFieldLine},
      {"GET / HTTP/1.1\r\nHost\xFF: a\r\n\r\n", HeadFault::BadFieldLine},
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
      // HTTP/1.0 knows no Transfer-Encoding (RFC 9112 section 6.1), with a Content-Length or not.
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", HeadFault::TransferEncodingHttp10},
      {"POST / HTTP/1.0\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", HeadFault::TransferEncodingHttp10},
      {"POST / HTTP/0.9\r\nTransfer-Encoding: chunked\r\n\r\n", HeadFault::TransferEncodingHttp10},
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

TEST(ProxyHead, AFieldLineIsATokenNameDirectlyFollowedByAColon) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> field;
  };
  const Case cases[] = {
      {"Host: a.localhost", std::pair{"Host", "a.localhost"}},
      {"x-y.z_1!#$%&'*+^`|~:v", std::pair{"x-y.z_1!#$%&'*+^`|~", "v"}},
      {"Name:", std::pair{"Name", ""}},
      {"Name: \t value with  inner space \t ", std::pair{"Name", "value with  inner space"}},
      {"Name: a:b", std::pair{"Name", "a:b"}},
      // Other white space and control bytes are kept in a value: only SP and HTAB are trimmed.
      {"Name:\v\xC2\xA0v\f", std::pair{"Name", "\v\xC2\xA0v\f"}},
      {"Name : v", std::nullopt},
      {"Name\t: v", std::nullopt},
      {" Name: v", std::nullopt},
      {"Na me: v", std::nullopt},
      {"Na\"me: v", std::nullopt},
      {"Name(1): v", std::nullopt},
      {"\xC3\xA9: v", std::nullopt},
      {": v", std::nullopt},
      {"no colon", std::nullopt},
      {"", std::nullopt},
      {"Name: a\nb", std::nullopt},
      {"Name: a\rb", std::nullopt},
      {std::string("Name: a\0b", 9), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto field = read_field_line(c.line);
    ASSERT_EQ(field.has_value(), c.field.has_value()) << testing::PrintToString(c.line);
    if (field) {
      EXPECT_EQ(field->name, c.field->first) << testing::PrintToString(c.line);
      EXPECT_EQ(field->value, c.field->second) << testing::PrintToString(c.line);
    }
  }
}

TEST(ProxyHead, ChunkSizeLinesFollowTheGrammar) {
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"0\r\n", 0},
      {"000\r\n", 0},
      {"1a\r\n", 26},
      {"1A\r\n", 26},
      {"ffffffffffffffff\r\n", UINT64_MAX},
      {"000000000000000f\r\n", 15},
      // Extensions: ";" name, with "=" and a token or a quoted string, white space around both.
      {"10;name=value;x\r\n", 16},
      {"5 ; a = b ;c\t;d=\"q \\\" ;=x\"\r\n", 5},
      {"5;a=\"\"\r\n", 5},
      {"5;a=\"\xC3\xA9\"\r\n", 5},
      {"+ff\r\n", std::nullopt},
      {"-5\r\n", std::nullopt},
      {"0x5\r\n", std::nullopt},
      {"00000000000000005\r\n", std::nullopt},  // 17 digits, even with a small value
      {"10000000000000000\r\n", std::nullopt},
      {" 5\r\n", std::nullopt},
      {"5 \r\n", std::nullopt},
      {"5 5\r\n", std::nullopt},
      {"g\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {";ext\r\n", std::nullopt},
      {"5;\r\n", std::nullopt},
      {"5;a \r\n", std::nullopt},
      {"5;a=\r\n", std::nullopt},
      {"5;a b\r\n", std::nullopt},
      {"5;a=\"open\r\n", std::nullopt},
      {"5;a=b\"c\"\r\n", std::nullopt},
      {"5;a=\"\x01\"\r\n", std::nullopt},
      {"5;a\nb\r\n", std::nullopt},
      {"5;a\rb\r\n", std::nullopt},
      {"5\n", std::nullopt},
      {"5", std::nullopt},
      {"5\r\n\r\n", std::nullopt},
  };
  for (const auto& [line, size] : cases) {
    EXPECT_EQ(parse_chunk_size(line), size) << testing::PrintToString(line);
  }
}

// What a walk over a chunked body passes on, fed all at once and one byte at a time.
TEST(ProxyHead, AChunkedBodyPassesOnlyWhatItsLinesAllow) {
  struct Case {
    std::string body;
    size_t passed;  // the bytes passed on before the walk ended or broke
    bool done;      // false: broken (or the bytes ran out)
  };
  const std::string good = "4;name=value\r\nWiki\r\n5\r\npedia\r\n0\r\nExpires: never\r\nX-T: 1\r\n\r\n";
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: a\r\n\r\n";
  const Case cases[] = {
      {good, good.size(), true},
      {good + hidden, good.size(), true},  // what follows is the next request's, not the body's
      {"0\r\n\r\n", 5, true},
      {"3\r\nabc\r\n0\r\n\r\n", 13, true},
      // An LF alone ends nothing: the line it is in never passes.
      {"0\n\r\n" + hidden, 0, false},
      {"0\n" + hidden, 0, false},
      {"3\r\nabc\r\n0\r\n\n" + hidden, 11, false},
      {"0\r\nX: a\n" + hidden, 3, false},
      {"5;a\nb\r\nhello\r\n0\r\n\r\n", 0, false},
      {"3\r\nabc\n0\r\n\r\n", 6, false},
      // Size lines and data that break the grammar.
      {"0x5\r\nhello\r\n0\r\n\r\n", 0, false},
      {"3\r\nabcGET / HTTP/1.1\r\n\r\n", 6, false},
      {"3\r\nabc\r0\r\n\r\n", 6, false},
      // A trailer line that isn't a field line.
      {"0\r\nGET /hidden HTTP/1.1\r\n\r\n", 3, false},
      {"0\r\nX : a\r\n\r\n", 3, false},
      {"0\r\n folded\r\n\r\n", 3, false},
      // Lines past their limits.
      {std::string(kChunkLineLimit, '1'), 0, false},
      {"0\r\nX: " + std::string(kTrailerLineLimit, 'a'), 3, false},
      // The bytes run out inside the body.
      {"3\r\nab", 5, false},
      {"0\r\nX: 1\r\n", 9, false},
  };
  for (const auto& c : cases) {
    for (const bool bytewise : {false, true}) {
      ChunkedBody body;
      size_t passed = 0;
      size_t have = bytewise ? 0 : c.body.size();
      bool broken = false;
      while (!body.done() && !broken) {
        const auto step = body.next(std::string_view(c.body).substr(passed, have - passed));
        if (step.kind == ChunkedBody::Step::Kind::Broken) {
          broken = true;
        } else if (step.kind == ChunkedBody::Step::Kind::Pass) {
          passed += step.length;
        } else if (have < c.body.size()) {
          ++have;
        } else {
          break;
        }
      }
      EXPECT_EQ(passed, c.passed) << testing::PrintToString(c.body) << (bytewise ? " bytewise" : "");
      EXPECT_EQ(body.done(), c.done) << testing::PrintToString(c.body) << (bytewise ? " bytewise" : "");
    }
  }
}

TEST(ProxyHead, AResponseHeadIsReadByTheRequestRules) {
  struct Case {
    std::string head;
    std::optional<ResponseHead> read;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", ResponseHead{200, false, false, 12}},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", ResponseHead{101, false, false, {}}},
      {"HTTP/1.1 204\r\n\r\n", ResponseHead{204, false, false, {}}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n",
       ResponseHead{200, true, true, 3}},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", ResponseHead{200, true, false, {}}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\n", ResponseHead{200, false, false, 3}},
      {"HTTP/1.0 200 OK\r\n\r\n", ResponseHead{200, false, false, {}}},
      {"HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n folded\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\nX: 1\r\n\r\n", std::nullopt},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt},
      {"HTTP/1.1 20 OK\r\n\r\n", std::nullopt},
      {"HTTP/1.1 2000 OK\r\n\r\n", std::nullopt},
      {"HTTP/1.1  200 OK\r\n\r\n", std::nullopt},
      {"ICY 200 OK\r\n\r\n", std::nullopt},
  };
  auto same = [](const std::optional<ResponseHead>& a, const std::optional<ResponseHead>& b) {
    if (!a || !b) return !a && !b;
    return a->status == b->status && a->transfer_encoding == b->transfer_encoding && a->chunked == b->chunked &&
           a->content_length == b->content_length;
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same(read_response_head(c.head), c.read)) << testing::PrintToString(c.head);
  }
}

// Whether the upstream closes the connection after an answer: a "close" in its Connection list,
// or an HTTP/1.0 answer that doesn't keep the connection alive.
TEST(ProxyHead, AResponseHeadTellsWhetherTheConnectionCloses) {
  struct Case {
    std::string_view head;
    bool close;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nconnection:CLOSE\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: x-a ,\tclose\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: closed\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nX-Connection: close\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nKeep-Alive: timeout=5\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    const auto read = read_response_head(c.head);
    ASSERT_TRUE(read.has_value()) << testing::PrintToString(c.head);
    EXPECT_EQ(read->close, c.close) << testing::PrintToString(c.head);
  }
}

}  // namespace
}  // namespace quarvo::proxy
