#pragma once
// The pure steps of the proxy's request handling, apart from any I/O: finding a request head in
// the bytes read from a client, reading its Host header for routing, checking its framing and
// rewriting it for the upstream, and reading a chunk-size line. The connection loop
// (connection.cpp, forward.cpp) calls them on what it has read; the fuzz target drives them with
// arbitrary bytes. Responses are never parsed: they are copied back byte for byte.
//
// Framing follows RFC 9112 wherever a lenient reading would let one request hide another, so
// that the proxy and the upstream always agree where each request ends and every request the
// upstream sees went through the rewrite: a head with a bare CR or LF, a NUL, an obs-fold line
// or a header line without ":" is refused, and so is a Content-Length that is not a plain
// decimal number, several Content-Length values that differ, a Transfer-Encoding whose last
// coding is not chunked, and more than one Host. With both chunked and a Content-Length, the body
// is chunked and the Content-Length lines are dropped. Everything else is relayed as sent.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarvo::proxy {

// The most the proxy holds of a request head. A buffer of this size with no complete head in it
// is given up.
inline constexpr size_t kHeadLimit = 16384;

// Where the first request head in a buffer is. Empty lines before the request line (RFC 9112
// allows a client to send some, a CR LF after a body for instance) are skipped: `skip` is their
// length, and the head runs from there for `length` bytes, through the CR LF CR LF that ends it.
// Malformed: before the end of the head there is a NUL, or a CR or LF that isn't part of a CR LF;
// such a head can't be read the same way by every server, so it is refused as soon as it is seen.
struct HeadScan {
  enum class Kind { Incomplete, Complete, Malformed };
  Kind kind = Kind::Incomplete;
  size_t skip = 0;
  size_t length = 0;
};
HeadScan scan_head(std::string_view buffer);

// The Host header of a request as routing sees it. `host_value`: the first Host header's value
// trimmed of white space (port and case kept); `routing_host`: that value up to its first ":",
// lower-cased by the Unicode rules.
struct RequestHost {
  std::string routing_host;
  std::string host_value;
  bool operator==(const RequestHost&) const = default;
};

// The first Host header of a head (request line to the empty line). The bytes are read as UTF-8
// with every invalid sequence replaced by U+FFFD. None when there is no Host header.
std::optional<RequestHost> parse_request_head(std::string_view head);

// Why a request head is refused (answered with 400 and the connection closed).
enum class HeadFault {
  BareLineBreak,       // a CR or LF outside a CR LF
  Nul,                 // a NUL byte
  ObsFold,             // a header line that begins with a space or tab (a folded continuation)
  NoColon,             // a header line without ":"
  BadContentLength,    // a Content-Length that isn't a plain decimal number of 64 bits
  ContentLengthsDiffer,
  NotChunked,          // a Transfer-Encoding whose last coding is not chunked
  SeveralHosts,
};
std::string_view fault_name(HeadFault fault);

// What goes upstream for one request head, and how its body is framed.
struct RewrittenHead {
  std::string head;             // ends in the empty line
  uint64_t content_length = 0;  // 0 without a Content-Length, and whenever the body is chunked
  bool chunked = false;         // Transfer-Encoding is present (its last coding is chunked)
  bool upgrade = false;         // an Upgrade header, and a Connection header listing "upgrade"
};

// Rewrites a head (request line to the empty line, inclusive) for the upstream: the bytes are
// read as UTF-8 (invalid sequences become U+FFFD), the client's own X-Forwarded-Proto,
// X-Forwarded-Port and X-Forwarded-Host lines (names in any case, with white space around them)
// are dropped, Content-Length lines are dropped when the body is chunked, every other line is
// copied whole, and "X-Forwarded-Host: <host>" (only with a non-empty Host),
// "X-Forwarded-Proto: <scheme>" and "X-Forwarded-Port: <port>" are appended before the empty
// line. Or the fault that refuses the head.
std::expected<RewrittenHead, HeadFault> rewrite_request_head(std::string_view head,
                                                             uint16_t listener_port,
                                                             std::string_view listener_scheme);

// The size of a chunk from its size line (CR LF included or not): the text is trimmed of white
// space, cut at the first ";" (chunk extensions don't count), trimmed again and read as a
// hexadecimal number with an optional leading "+". None for anything else, an empty text and a
// value past 64 bits included.
std::optional<uint64_t> parse_chunk_size(std::string_view line);

// The text lower-cased by the Unicode rules (not those of a language).
std::string unicode_lower(std::string_view text);

}  // namespace quarvo::proxy
