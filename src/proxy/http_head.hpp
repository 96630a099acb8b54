#pragma once
// The pure steps of the proxy's HTTP/1.1 framing, apart from any I/O: finding a head in the bytes
// read so far, reading its field lines, reading its Host header for routing, checking a request
// head's framing and rewriting it for the upstream, and walking a chunked body line by line. The
// connection loop (connection.cpp, forward.cpp) and the response watch (response_framing.hpp)
// call them on what they have read; the fuzz target drives them with arbitrary bytes.
//
// Framing follows RFC 9112 wherever a lenient reading would let one request hide another, so
// that the proxy and the upstream always agree where each request ends and every request the
// upstream sees went through the rewrite: a head with a bare CR or LF, a NUL, an obs-fold line
// or a line that isn't a field line (a token name directly followed by ":") is refused, and so
// is a Content-Length that is not a plain decimal number, several Content-Length values that
// differ, a Transfer-Encoding whose last coding is not chunked or that comes with HTTP/1.0, and
// more than one Host. With both chunked and a Content-Length, the body is chunked and the
// Content-Length lines are dropped. A chunked body passes only line by line, each line checked
// whole first: chunk-size lines by the RFC's grammar, trailer lines as field lines, every line
// ended by CR LF. Everything else is relayed as sent.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quarvo::proxy {

// The longest request head the proxy takes, from its request line through its empty line: a
// longer one (a buffer of this size with no complete head in it, or a complete head past it) is
// answered 431 and not passed on, however the bytes were split into reads.
inline constexpr size_t kHeadLimit = 16384;
// The longest chunk-size line and trailer line, CR LF included, that a chunked body may hold.
inline constexpr size_t kChunkLineLimit = 4096;
inline constexpr size_t kTrailerLineLimit = 16384;

// Where the first head in a buffer is. Empty lines before the start line (RFC 9112 allows a
// client to send some, a CR LF after a body for instance) are skipped: `skip` is their length,
// and the head runs from there for `length` bytes, through the CR LF CR LF that ends it.
// Malformed: before the end of the head there is a NUL, or a CR or LF that isn't part of a CR LF;
// such a head can't be read the same way by every server, so it is refused as soon as it is seen.
struct HeadScan {
  enum class Kind { Incomplete, Complete, Malformed };
  Kind kind = Kind::Incomplete;
  size_t skip = 0;
  size_t length = 0;
};
HeadScan scan_head(std::string_view buffer);

// One field line of a head or a trailer section, without its CR LF (RFC 9112 section 5): a name
// of one or more token characters (RFC 9110 section 5.6.2) directly followed by ":", then the
// value, trimmed of spaces and tabs only. None for anything else: white space or any other byte
// that isn't a token character before the colon (a tab, a vertical tab, a non-ASCII space, a
// control byte), a line that begins with white space (a folded line), a line without a colon, or
// a value that holds a CR, an LF or a NUL.
struct FieldLine {
  std::string_view name;
  std::string_view value;
};
std::optional<FieldLine> read_field_line(std::string_view line);

// The Host header of a request as routing sees it. `host_value`: the first Host header's value
// trimmed of spaces and tabs (port and case kept); `routing_host`: that value up to its first
// ":", lower-cased by the Unicode rules.
struct RequestHost {
  std::string routing_host;
  std::string host_value;
  bool operator==(const RequestHost&) const = default;
};

// The first Host header of a head (request line to the empty line), among its field lines. The
// bytes are read as UTF-8 with every invalid sequence replaced by U+FFFD. None when there is no
// Host header.
std::optional<RequestHost> parse_request_head(std::string_view head);

// Why a request head is refused (answered with 400 and the connection closed).
enum class HeadFault {
  BareLineBreak,         // a CR or LF outside a CR LF
  Nul,                   // a NUL byte
  ObsFold,               // a header line that begins with a space or tab (a folded continuation)
  BadFieldLine,          // a header line that isn't a token name directly followed by ":"
  BadContentLength,      // a Content-Length that isn't a plain decimal number of 64 bits
  ContentLengthsDiffer,
  NotChunked,            // a Transfer-Encoding whose last coding is not chunked
  TransferEncodingHttp10,  // a Transfer-Encoding in a request of HTTP/1.0 or older
  SeveralHosts,
};
std::string_view fault_name(HeadFault fault);

// What goes upstream for one request head, and how its body is framed.
struct RewrittenHead {
  std::string head;             // ends in the empty line
  uint64_t content_length = 0;  // 0 without a Content-Length, and whenever the body is chunked
  bool chunked = false;         // Transfer-Encoding is present (its last coding is chunked)
  bool upgrade = false;         // an Upgrade header, and a Connection header listing "upgrade"
  bool head_method = false;     // the method is HEAD: its response has no body
  bool connect_method = false;  // the method is CONNECT
};

// Rewrites a head (request line to the empty line, inclusive) for the upstream: the bytes are
// read as UTF-8 (invalid sequences become U+FFFD), the client's own X-Forwarded-Proto,
// X-Forwarded-Port, X-Forwarded-Host, X-Forwarded-For, X-Real-IP and Forwarded lines (names in
// any case) are dropped, Content-Length lines are dropped when the body is chunked, every other
// line is copied whole,
// and "X-Forwarded-Host: <host>" (only with a non-empty Host), "X-Forwarded-Proto: <scheme>",
// "X-Forwarded-Port: <port>" and "X-Forwarded-For: <client address>" (only with one) are
// appended before the empty line: an upstream learns where a request came from from the proxy
// alone, never from what a client claims. With an `authorization`, the client's own
// Authorization lines are dropped too and "Authorization: <authorization>" goes before the
// X-Forwarded lines (the proxy's login to a shared tool). Or the fault that refuses the head.
std::expected<RewrittenHead, HeadFault> rewrite_request_head(std::string_view head,
                                                             uint16_t listener_port,
                                                             std::string_view listener_scheme,
                                                             std::string_view authorization = {},
                                                             std::string_view client_address = {});

// What framing a response head (status line to the empty line) gives its body, read by the same
// rules as a request head: every line a field line, Content-Length a plain decimal number (the
// same value when repeated), Transfer-Encoding chunked only as its last coding. None for a head
// that breaks them, or whose status line isn't "HTTP/<d>.<d> <3 digits>" and a space or its end.
struct ResponseHead {
  int status = 0;
  bool transfer_encoding = false;  // present: the body is chunked, or else runs until the close
  bool chunked = false;
  std::optional<uint64_t> content_length;
  // The upstream closes the connection after this answer: its Connection lists "close", or it is
  // an HTTP/1.0 answer without "keep-alive".
  bool close = false;
};
std::optional<ResponseHead> read_response_head(std::string_view head);

// The size of a chunk from its size line, CR LF included (RFC 9112 section 7.1): 1 to 16
// hexadecimal digits in either case, then chunk extensions by the RFC's grammar (";" name, and
// "=" token or quoted string, with spaces or tabs allowed around ";" and "="), then CR LF and
// nothing else. None for any other line: a sign, "0x", white space before the digits or before
// the CR LF, 17 digits, an LF alone.
std::optional<uint64_t> parse_chunk_size(std::string_view line);

// Walks a chunked body (RFC 9112 section 7.1) through the bytes that follow its head, as they
// arrive, so that the caller passes on only what has been checked: a whole chunk-size line
// once it is read and valid, chunk data by the count, the CR LF after the data, each trailer
// line once it is a valid field line, and the empty line that ends the body. Broken as soon as
// a byte shows that the body can't be valid (an LF without its CR, a line past its limit, a line
// that fails its check, data not followed by CR LF); nothing of a line that broke it is passed.
class ChunkedBody {
 public:
  struct Step {
    enum class Kind { NeedMore, Pass, Broken };
    Kind kind = Kind::NeedMore;
    size_t length = 0;  // for Pass: how many of the available bytes to pass on now
  };
  // What to do with `available`, the bytes that follow what was passed so far. After a Pass the
  // caller passes exactly those bytes on before asking again; a body that is done passes nothing.
  Step next(std::string_view available);
  // The empty line that ends the body has been passed.
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { SizeLine, Data, DataEnd, Trailer, Done, Broken };
  Step broken();
  State state_ = State::SizeLine;
  uint64_t data_left_ = 0;
};

// The text lower-cased by the Unicode rules (not those of a language).
std::string unicode_lower(std::string_view text);

}  // namespace quarvo::proxy
