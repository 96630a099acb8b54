#pragma once
// Reading the server name out of the first bytes of a TLS connection, before any TLS is spoken.
// Pure: no I/O, no allocation beyond the reassembled handshake bytes and the name.
//
// The bytes are TLS records (type 22, version 3.x, fragment length 1..18432) whose fragments,
// joined, begin with a ClientHello (handshake type 1, body length at most 16384). The records may
// be split across reads and the ClientHello across records; the caller passes everything read so
// far and inspects it again, from its first byte, after every read.

#include <string>
#include <string_view>
#include <variant>

namespace quarvo::proxy {

struct HelloNeedMore {};      // a valid beginning, the ClientHello not yet complete
struct HelloInvalid {};       // not a ClientHello, or one that breaks a bound
struct HelloNoServerName {};  // a complete ClientHello without a host name
struct HelloServerName {      // the first host name, trailing dots removed, lower-cased in ASCII
  std::string name;
};

using HelloInspection = std::variant<HelloNeedMore, HelloInvalid, HelloNoServerName, HelloServerName>;

inline constexpr size_t kMaxRecordLength = 18432;
inline constexpr size_t kMaxHelloLength = 16384;

HelloInspection inspect_client_hello(std::string_view bytes);

}  // namespace quarvo::proxy
