// The ClientHello reader: real ClientHellos made by OpenSSL's client, and hand-built ones for the
// bounds and the malformed shapes.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "proxy/client_hello.hpp"
#include "proxy_fixture.hpp"

// g++ 12 inlines the moves of the long strings this file builds from temporaries (a record of
// 18 KiB) and then takes them for copies past a short string's buffer. A false -Warray-bounds
// (and, with the first silenced, the same as -Wstringop-overflow).
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

namespace quarvo::proxy {
namespace {

using testing::openssl_client_hello;

std::string be16(size_t v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }
std::string be24(size_t v) { return std::string(1, static_cast<char>((v >> 16) & 0xFF)) + be16(v & 0xFFFF); }

// The handshake message of a ClientHello body.
std::string handshake(const std::string& body, uint8_t type = 1) {
  return std::string(1, static_cast<char>(type)) + be24(body.size()) + body;
}

// Handshake bytes cut into records of at most `piece` bytes.
std::string records(const std::string& hs, size_t piece = 16384) {
  std::string out;
  for (size_t at = 0; at < hs.size(); at += piece) {
    const std::string frag = hs.substr(at, piece);
    out += std::string("\x16\x03\x01", 3) + be16(frag.size()) + frag;
  }
  return out;
}

std::string sni_extension(const std::string& entries) {
  const std::string list = be16(entries.size()) + entries;
  return be16(0) + be16(list.size()) + list;
}
std::string host_entry(const std::string& name, uint8_t type = 0) {
  return std::string(1, static_cast<char>(type)) + be16(name.size()) + name;
}

// A ClientHello body with a 32-byte session id, two suites, one compression method and the
// given extensions (none: the body ends after the compression methods).
std::string body(const std::optional<std::string>& extensions) {
  std::string b = std::string("\x03\x03", 2) + std::string(32, 'r');
  b += std::string(1, '\x20') + std::string(32, 's');
  b += be16(4) + std::string("\x13\x01\x13\x02", 4);
  b += std::string("\x01\x00", 2);
  if (extensions) b += be16(extensions->size()) + *extensions;
  return b;
}

std::string padded_to(std::string bytes, size_t n) {
  bytes.resize(n, '\0');
  return bytes;
}

std::string kind(const HelloInspection& r) {
  if (std::holds_alternative<HelloNeedMore>(r)) return "NeedMore";
  if (std::holds_alternative<HelloInvalid>(r)) return "Invalid";
  if (std::holds_alternative<HelloNoServerName>(r)) return "NoServerName";
  return "ServerName " + std::get<HelloServerName>(r).name;
}

TEST(ClientHello, RealClientHellosGiveTheirNameOnceTheLastByteHasArrived) {
  for (const char* name : {"shop.localhost", "localhost", "a-b.c.localhost"}) {
    for (const std::string& alpn : {std::string(), std::string("\x08http/1.1", 9), std::string("\x02h2", 3)}) {
      const std::string hello = openssl_client_hello(name, alpn);
      ASSERT_GT(hello.size(), 100u);
      EXPECT_EQ(kind(inspect_client_hello(hello)), std::string("ServerName ") + name);
      // Every shorter prefix (as if the bytes came over many reads) is a valid beginning.
      for (size_t n = 0; n < hello.size(); ++n) {
        ASSERT_EQ(kind(inspect_client_hello(hello.substr(0, n))), "NeedMore") << name << " at " << n;
      }
      // Bytes after the ClientHello (the client's next flight) change nothing.
      EXPECT_EQ(kind(inspect_client_hello(hello + "\x14\x03\x03")), std::string("ServerName ") + name);
    }
  }
  EXPECT_EQ(kind(inspect_client_hello(openssl_client_hello(nullptr))), "NoServerName");
}

TEST(ClientHello, ARecordSplitOverManyRecordsIsJoined) {
  const std::string hs = handshake(body(sni_extension(host_entry("split.localhost"))));
  for (size_t piece : {1u, 3u, 4u, 5u, 50u}) {
    const std::string bytes = records(hs, piece);
    EXPECT_EQ(kind(inspect_client_hello(bytes)), "ServerName split.localhost") << piece;
    EXPECT_EQ(kind(inspect_client_hello(bytes.substr(0, bytes.size() - 1))), "NeedMore") << piece;
  }
}

TEST(ClientHello, TheTableOfShapes) {
  const std::string good_ext = sni_extension(host_entry("x.localhost"));
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  const std::string padded = std::string(16384 - body(good_ext).size() - 4, '\0');
  const std::vector<Case> cases = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: x.localhost\r\n\r\n", "Invalid"},
      {"record version 2", std::string("\x16\x02\x01\x00\x05", 5), "Invalid"},
      {"alert record", std::string("\x15\x03\x01\x00\x02\x02\x28", 7), "Invalid"},
      {"record length 0", std::string("\x16\x03\x01\x00\x00", 5), "Invalid"},
      {"record length 18433", std::string("\x16\x03\x01\x48\x01", 5) + "x", "Invalid"},
      {"record length 18432 passes the bound", std::string("\x16\x03\x01\x48\x00", 5) + padded_to(handshake(body(good_ext)), 18432),
       "ServerName x.localhost"},
      {"handshake type 2", records(handshake(body(good_ext), 2)), "Invalid"},
      {"handshake type 2 in a cut fragment", std::string("\x16\x03\x01\x01\x00\x02\x00\x00\x10", 9), "Invalid"},
      {"handshake length 16385", std::string("\x16\x03\x01\x00\x04\x01\x00\x40\x01", 9), "Invalid"},
      {"handshake length 16384 passes the bound",
       records(handshake(body(good_ext + std::string("\xff\xff", 2) + be16(padded.size() - 4) +
                              padded.substr(4)))),
       "ServerName x.localhost"},
      {"body shorter than 35 bytes", records(handshake(std::string(30, '\0'))), "Invalid"},
      {"session id past the body", records(handshake(std::string(34, '\0') + "\x20" + std::string(10, '\0'))),
       "Invalid"},
      {"no extensions", records(handshake(body(std::nullopt))), "NoServerName"},
      {"empty extensions", records(handshake(body(std::string()))), "NoServerName"},
      {"extensions without a server name", records(handshake(body(be16(16) + be16(2) + std::string("\x01\x00", 2)))),
       "NoServerName"},
      {"an extension past its block", records(handshake(body(be16(16) + be16(9) + "\x01\x00"))), "Invalid"},
      {"extensions length past the body", records(handshake(body(std::nullopt) + be16(50) + "xx")), "Invalid"},
      {"one byte after the compression methods", records(handshake(body(std::nullopt) + "x")), "Invalid"},
      {"server_name with only another name type", records(handshake(body(sni_extension(host_entry("a", 1))))),
       "NoServerName"},
      {"server_name of one byte", records(handshake(body(be16(0) + be16(1) + "x"))), "Invalid"},
      {"entry longer than the extension",
       records(handshake(body(be16(0) + be16(7) + be16(5) + std::string("\x00\x00\x09", 3) + "ab"))), "Invalid"},
      {"capitals and trailing dots", records(handshake(body(sni_extension(host_entry("Shop.LocalHost.."))))),
       "ServerName shop.localhost"},
      {"the first host name counts",
       records(handshake(body(sni_extension(host_entry("z", 3) + host_entry("one.localhost") +
                                            host_entry("two.localhost"))))),
       "ServerName one.localhost"},
      {"a name that isn't UTF-8", records(handshake(body(sni_extension(host_entry("caf\xE9.localhost"))))),
       "Invalid"},
      {"an overlong UTF-8 form", records(handshake(body(sni_extension(host_entry("\xC0\xAE.localhost"))))),
       "Invalid"},
      {"UTF-8 that isn't ASCII is kept for the name check",
       records(handshake(body(sni_extension(host_entry("caf\xC3\xA9.localhost"))))),
       "ServerName caf\xC3\xA9.localhost"},
  };
  for (const auto& c : cases) EXPECT_EQ(kind(inspect_client_hello(c.bytes)), c.expected) << c.what;
}

}  // namespace
}  // namespace quarvo::proxy
