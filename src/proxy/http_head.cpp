#include "proxy/http_head.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/utf8.hpp"

namespace quarvo::proxy {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// The first NUL or lone CR or LF in the bytes, if any.
std::optional<HeadFault> line_break_fault(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\0') return HeadFault::Nul;
    if (c == '\n') return HeadFault::BareLineBreak;
    if (c == '\r') {
      if (i + 1 >= bytes.size() || bytes[i + 1] != '\n') return HeadFault::BareLineBreak;
      ++i;
    }
  }
  return std::nullopt;
}

// Calls `fn` with every piece of the text between CR LFs, the last piece included.
template <class F>
void for_each_piece(std::string_view text, F&& fn) {
  for (;;) {
    const size_t at = text.find(kCrlf);
    if (at == std::string_view::npos) {
      fn(text);
      return;
    }
    fn(text.substr(0, at));
    text.remove_prefix(at + kCrlf.size());
  }
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Whether the bytes hold a CR, an LF or a NUL. (One test per byte for the common case: all three
// are below 14.)
bool has_cr_lf_or_nul(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= '\r' && (c == '\r' || c == '\n' || c == '\0')) return true;
  }
  return false;
}

// Optional white space of HTTP (spaces and tabs) trimmed from both ends.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

void skip_ows(std::string_view s, size_t& i) {
  while (i < s.size() && is_ows(s[i])) ++i;
}

// tchar of RFC 9110 section 5.6.2: "!#$%&'*+-.^_`|~", digits and ASCII letters.
constexpr std::array<bool, 256> kTchar = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return table;
}();
bool is_tchar(char c) { return kTchar[static_cast<unsigned char>(c)]; }

// The length of the token that starts at `at` (0 when none does).
size_t token_length(std::string_view s, size_t at) {
  size_t n = 0;
  while (at + n < s.size() && is_tchar(s[at + n])) ++n;
  return n;
}

// The length of the quoted string (RFC 9110 section 5.6.4) that starts at `at`, quotes
// included; 0 when none does.
size_t quoted_string_length(std::string_view s, size_t at) {
  if (at >= s.size() || s[at] != '"') return 0;
  // qdtext: HTAB, SP, 0x21, 0x23-0x5B, 0x5D-0x7E and obs-text; a quoted pair: "\" and HTAB, SP,
  // a visible character or obs-text.
  auto quotable = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); };
  for (size_t i = at + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1 - at;
    if (c == '\\') {
      if (i + 1 >= s.size() || !quotable(static_cast<unsigned char>(s[i + 1]))) return 0;
      ++i;
    } else if (!quotable(c)) {
      return 0;
    }
  }
  return 0;
}

// A plain decimal number of 64 bits: digits only, at least one.
std::optional<uint64_t> plain_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The last non-empty element of a comma-separated list value, trimmed; empty when it has none.
std::string_view last_list_element(std::string_view value) {
  std::string_view last;
  for (;;) {
    const size_t comma = value.find(',');
    const std::string_view element = trim_ows(value.substr(0, comma));
    if (!element.empty()) last = element;
    if (comma == std::string_view::npos) return last;
    value.remove_prefix(comma + 1);
  }
}

// Whether a comma-separated list value (a Connection header's) holds the token, ASCII case ignored.
bool lists_token(std::string_view value, std::string_view token) {
  for (;;) {
    const size_t comma = value.find(',');
    if (util::ascii_iequals(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// Whether the request line's version (the text after its last space) is HTTP/1.0 or older, for
// which RFC 9112 section 6.1 takes a Transfer-Encoding as faulty framing.
bool before_http_1_1(std::string_view request_line) {
  const size_t space = request_line.rfind(' ');
  const std::string_view version = space == std::string_view::npos ? request_line : request_line.substr(space + 1);
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.') return false;
  const char major = version[5];
  const char minor = version[7];
  if (major < '0' || major > '9' || minor < '0' || minor > '9') return false;
  return major < '1' || (major == '1' && minor == '0');
}

// Where the first line of the bytes ends, its CR LF included: Incomplete until the CR LF has
// come, Malformed at an LF without its CR, a CR without its LF, or once the line can no longer
// end within `limit` bytes.
struct LineScan {
  HeadScan::Kind kind = HeadScan::Kind::Incomplete;
  size_t length = 0;
};
LineScan scan_line(std::string_view bytes, size_t limit) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i + 2 > limit) return {HeadScan::Kind::Malformed};
    const char c = bytes[i];
    if (c == '\n') return {HeadScan::Kind::Malformed};
    if (c != '\r') continue;
    if (i + 1 == bytes.size()) return {};
    if (bytes[i + 1] != '\n') return {HeadScan::Kind::Malformed};
    return {HeadScan::Kind::Complete, i + 2};
  }
  return {};
}

enum class LineKind { Copy, Drop, ContentLength };

}  // namespace

HeadScan scan_head(std::string_view buffer) {
  HeadScan scan;
  size_t i = 0;
  while (i + 1 < buffer.size() && buffer[i] == '\r' && buffer[i + 1] == '\n') i += 2;
  scan.skip = i;
  // Line by line: each line's bytes may hold no NUL and no CR but the one before its LF. (memchr
  // over each line: the head is searched again after every read.)
  const char* data = buffer.data();
  while (i < buffer.size()) {
    const void* lf = std::memchr(data + i, '\n', buffer.size() - i);
    const size_t end = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - data) : buffer.size();
    const std::string_view line = buffer.substr(i, end - i);
    const void* cr = std::memchr(line.data(), '\r', line.size());
    const size_t cr_at = cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - line.data()) : line.size();
    // A CR only as the line's last byte (before its LF, or where the LF may still come), and a
    // CR there when the LF has come.
    if (std::memchr(line.data(), '\0', line.size()) != nullptr || (cr != nullptr && cr_at + 1 != line.size()) ||
        (lf != nullptr && cr == nullptr)) {
      scan.kind = HeadScan::Kind::Malformed;
      return scan;
    }
    if (lf == nullptr) break;
    if (line.size() == 1) {  // the empty line ends the head
      scan.kind = HeadScan::Kind::Complete;
      scan.length = end + 1 - scan.skip;
      return scan;
    }
    i = end + 1;
  }
  return scan;
}

std::optional<FieldLine> read_field_line(std::string_view line) {
  const size_t name = token_length(line, 0);
  if (name == 0 || name == line.size() || line[name] != ':') return std::nullopt;
  const std::string_view value = trim_ows(line.substr(name + 1));
  if (has_cr_lf_or_nul(value)) return std::nullopt;
  return FieldLine{line.substr(0, name), value};
}

std::optional<RequestHost> parse_request_head(std::string_view head) {
  const std::string text = util::lossy_utf8(head);
  std::optional<RequestHost> found;
  bool request_line = true;
  for_each_piece(text, [&](std::string_view piece) {
    if (request_line) {
      request_line = false;
      return;
    }
    if (found) return;
    const auto field = read_field_line(piece);
    if (!field || !util::ascii_iequals(field->name, "host")) return;
    found = RequestHost{unicode_lower(field->value.substr(0, field->value.find(':'))), std::string(field->value)};
  });
  return found;
}

std::string_view fault_name(HeadFault fault) {
  switch (fault) {
    case HeadFault::BareLineBreak: return "a CR or LF outside a CR LF";
    case HeadFault::Nul: return "a NUL byte";
    case HeadFault::ObsFold: return "a folded header line";
    case HeadFault::BadFieldLine: return "a header line that isn't a name and a colon";
    case HeadFault::BadContentLength: return "a Content-Length that isn't a decimal number";
    case HeadFault::ContentLengthsDiffer: return "Content-Length values that differ";
    case HeadFault::NotChunked: return "a Transfer-Encoding that doesn't end in chunked";
    case HeadFault::TransferEncodingHttp10: return "a Transfer-Encoding in an HTTP/1.0 request";
    case HeadFault::SeveralHosts: return "more than one Host header";
  }
  return "a malformed head";
}

std::expected<RewrittenHead, HeadFault> rewrite_request_head(std::string_view head,
                                                             uint16_t listener_port,
                                                             std::string_view listener_scheme,
                                                             std::string_view authorization,
                                                             std::string_view client_address) {
  if (auto fault = line_break_fault(head)) return std::unexpected(*fault);
  const std::string text = util::lossy_utf8(head);

  // First pass: classify every line and check the framing; the output is built once it is known
  // whether the body is chunked (which drops the Content-Length lines).
  struct Line {
    std::string_view text;
    LineKind kind;
  };
  std::vector<Line> lines;
  lines.reserve(16);
  std::string_view request_line;
  bool first = true;
  std::optional<HeadFault> fault;
  int hosts = 0;
  std::string_view host;
  std::optional<uint64_t> content_length;
  bool transfer_encoding = false;
  std::string_view last_coding;
  bool upgrade_header = false;
  bool connection_upgrade = false;

  for_each_piece(text, [&](std::string_view piece) {
    if (fault) return;
    if (first) {
      first = false;
      request_line = piece;
      return;
    }
    if (piece.empty()) return;  // the head's own empty line; a new one ends the output
    if (is_ows(piece.front())) {
      fault = HeadFault::ObsFold;
      return;
    }
    const auto field = read_field_line(piece);
    if (!field) {
      fault = HeadFault::BadFieldLine;
      return;
    }
    const std::string_view name = field->name;
    LineKind kind = LineKind::Copy;
    if (util::ascii_iequals(name, "x-forwarded-proto") || util::ascii_iequals(name, "x-forwarded-port") ||
        util::ascii_iequals(name, "x-forwarded-host") || util::ascii_iequals(name, "x-forwarded-for") ||
        util::ascii_iequals(name, "x-real-ip") || util::ascii_iequals(name, "forwarded")) {
      kind = LineKind::Drop;
    } else if (!authorization.empty() && util::ascii_iequals(name, "authorization")) {
      kind = LineKind::Drop;
    } else if (util::ascii_iequals(name, "host")) {
      if (++hosts > 1) {
        fault = HeadFault::SeveralHosts;
        return;
      }
      host = field->value;
    } else if (util::ascii_iequals(name, "upgrade")) {
      upgrade_header = true;
    } else if (util::ascii_iequals(name, "connection")) {
      if (lists_token(field->value, "upgrade")) connection_upgrade = true;
    } else if (util::ascii_iequals(name, "content-length")) {
      const auto value = plain_decimal(field->value);
      if (!value) {
        fault = HeadFault::BadContentLength;
        return;
      }
      if (content_length && *content_length != *value) {
        fault = HeadFault::ContentLengthsDiffer;
        return;
      }
      content_length = value;
      kind = LineKind::ContentLength;
    } else if (util::ascii_iequals(name, "transfer-encoding")) {
      transfer_encoding = true;
      const std::string_view coding = last_list_element(field->value);
      if (!coding.empty()) last_coding = coding;
    }
    lines.push_back({piece, kind});
  });
  if (fault) return std::unexpected(*fault);
  if (transfer_encoding && before_http_1_1(request_line)) {
    return std::unexpected(HeadFault::TransferEncodingHttp10);
  }
  if (transfer_encoding && !util::ascii_iequals(last_coding, "chunked")) {
    return std::unexpected(HeadFault::NotChunked);
  }

  RewrittenHead out;
  out.chunked = transfer_encoding;
  out.content_length = (out.chunked || !content_length) ? 0 : *content_length;
  out.upgrade = upgrade_header && connection_upgrade;
  const std::string_view method = request_line.substr(0, request_line.find(' '));
  out.head_method = method == "HEAD";
  out.connect_method = method == "CONNECT";
  out.head.reserve(head.size() + 128);
  out.head.append(request_line).append(kCrlf);
  for (const Line& line : lines) {
    if (line.kind == LineKind::Drop) continue;
    if (line.kind == LineKind::ContentLength && out.chunked) continue;
    out.head.append(line.text).append(kCrlf);
  }
  if (!authorization.empty()) out.head.append("Authorization: ").append(authorization).append(kCrlf);
  if (!host.empty()) out.head.append("X-Forwarded-Host: ").append(host).append(kCrlf);
  out.head.append("X-Forwarded-Proto: ").append(listener_scheme).append(kCrlf);
  out.head.append(fmt::format("X-Forwarded-Port: {}\r\n", listener_port));
  if (!client_address.empty()) out.head.append("X-Forwarded-For: ").append(client_address).append(kCrlf);
  out.head.append(kCrlf);
  return out;
}

std::optional<ResponseHead> read_response_head(std::string_view head) {
  // A CR, LF or NUL outside the CR LFs is refused by the status line's check below and by
  // read_field_line for every other line.
  ResponseHead out;
  bool first = true;
  bool bad = false;
  bool http_1_0 = false;
  bool keep_alive = false;
  std::string_view last_coding;
  for_each_piece(head, [&](std::string_view piece) {
    if (bad) return;
    if (first) {
      first = false;
      // HTTP-version SP status-code [ SP reason-phrase ]
      auto digit = [](char c) { return c >= '0' && c <= '9'; };
      if (piece.size() < 12 || !piece.starts_with("HTTP/") || !digit(piece[5]) || piece[6] != '.' ||
          !digit(piece[7]) || piece[8] != ' ' || !digit(piece[9]) || !digit(piece[10]) || !digit(piece[11]) ||
          (piece.size() > 12 && piece[12] != ' ') || has_cr_lf_or_nul(piece.substr(12))) {
        bad = true;
        return;
      }
      out.status = (piece[9] - '0') * 100 + (piece[10] - '0') * 10 + (piece[11] - '0');
      http_1_0 = piece[5] == '0' || (piece[5] == '1' && piece[7] == '0');
      return;
    }
    if (piece.empty()) return;
    const auto field = read_field_line(piece);
    if (!field) {
      bad = true;
      return;
    }
    if (util::ascii_iequals(field->name, "content-length")) {
      const auto value = plain_decimal(field->value);
      if (!value || (out.content_length && *out.content_length != *value)) {
        bad = true;
        return;
      }
      out.content_length = value;
    } else if (util::ascii_iequals(field->name, "transfer-encoding")) {
      out.transfer_encoding = true;
      const std::string_view coding = last_list_element(field->value);
      if (!coding.empty()) last_coding = coding;
    } else if (util::ascii_iequals(field->name, "connection")) {
      if (lists_token(field->value, "close")) out.close = true;
      if (lists_token(field->value, "keep-alive")) keep_alive = true;
    }
  });
  if (bad) return std::nullopt;
  // RFC 9112 section 9.3: an HTTP/1.0 answer closes its connection unless it keeps it alive.
  if (http_1_0 && !keep_alive) out.close = true;
  // RFC 9112 section 6.1: a Transfer-Encoding in an HTTP/1.0 message is faulty framing.
  if (http_1_0 && out.transfer_encoding) return std::nullopt;
  out.chunked = out.transfer_encoding && util::ascii_iequals(last_coding, "chunked");
  return out;
}

std::optional<uint64_t> parse_chunk_size(std::string_view line) {
  if (!line.ends_with(kCrlf)) return std::nullopt;
  const std::string_view s = line.substr(0, line.size() - kCrlf.size());
  uint64_t value = 0;
  size_t i = 0;
  for (; i < s.size() && util::hex_digit_value(s[i]) >= 0; ++i) {
    if (i == 16) return std::nullopt;
    value = (value << 4) | static_cast<uint64_t>(util::hex_digit_value(s[i]));
  }
  if (i == 0) return std::nullopt;
  // chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
  while (i < s.size()) {
    skip_ows(s, i);
    if (i >= s.size() || s[i] != ';') return std::nullopt;
    ++i;
    skip_ows(s, i);
    const size_t name = token_length(s, i);
    if (name == 0) return std::nullopt;
    i += name;
    size_t j = i;
    skip_ows(s, j);
    if (j < s.size() && s[j] == '=') {
      ++j;
      skip_ows(s, j);
      size_t val = token_length(s, j);
      if (val == 0) val = quoted_string_length(s, j);
      if (val == 0) return std::nullopt;
      i = j + val;
    }
  }
  return value;
}

ChunkedBody::Step ChunkedBody::broken() {
  state_ = State::Broken;
  return {Step::Kind::Broken};
}

ChunkedBody::Step ChunkedBody::next(std::string_view available) {
  using Kind = Step::Kind;
  switch (state_) {
    case State::SizeLine:
    case State::Trailer: {
      const bool size_line = state_ == State::SizeLine;
      const LineScan line = scan_line(available, size_line ? kChunkLineLimit : kTrailerLineLimit);
      if (line.kind == HeadScan::Kind::Incomplete) return {};
      if (line.kind == HeadScan::Kind::Malformed) return broken();
      const std::string_view text = available.substr(0, line.length);
      if (size_line) {
        const auto size = parse_chunk_size(text);
        if (!size) return broken();
        data_left_ = *size;
        state_ = *size == 0 ? State::Trailer : State::Data;
      } else if (text.size() == kCrlf.size()) {
        state_ = State::Done;
      } else if (!read_field_line(text.substr(0, text.size() - kCrlf.size()))) {
        return broken();
      }
      return {Kind::Pass, line.length};
    }
    case State::Data: {
      if (available.empty()) return {};
      const size_t take = static_cast<size_t>(std::min<uint64_t>(data_left_, available.size()));
      data_left_ -= take;
      if (data_left_ == 0) state_ = State::DataEnd;
      return {Kind::Pass, take};
    }
    case State::DataEnd:
      // The data must end with its CR LF; anything else would let the two ends disagree on where
      // the next size line is.
      if (available.empty()) return {};
      if (available[0] != '\r') return broken();
      if (available.size() < 2) return {};
      if (available[1] != '\n') return broken();
      state_ = State::SizeLine;
      return {Kind::Pass, 2};
    case State::Done: return {Kind::Pass, 0};
    case State::Broken: return broken();
  }
  return broken();
}

std::string unicode_lower(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return util::ascii_lower(text);
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace quarvo::proxy
