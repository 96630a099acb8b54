#include "proxy/http_head.hpp"

#include <algorithm>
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

// Optional white space of HTTP (spaces and tabs) trimmed from both ends.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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

bool lists_upgrade(std::string_view value) {
  const std::string lowered = util::ascii_lower(value);
  std::string_view rest = lowered;
  for (;;) {
    const size_t comma = rest.find(',');
    if (util::trim(rest.substr(0, comma)) == "upgrade") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

enum class LineKind { Copy, Drop, ContentLength };

}  // namespace

HeadScan scan_head(std::string_view buffer) {
  HeadScan scan;
  size_t i = 0;
  while (i + 1 < buffer.size() && buffer[i] == '\r' && buffer[i + 1] == '\n') i += 2;
  scan.skip = i;
  for (; i < buffer.size(); ++i) {
    const char c = buffer[i];
    if (c == '\0') {
      scan.kind = HeadScan::Kind::Malformed;
      return scan;
    }
    if (c == '\r') {
      if (i + 1 == buffer.size()) break;  // the LF may still come
      if (buffer[i + 1] != '\n') {
        scan.kind = HeadScan::Kind::Malformed;
        return scan;
      }
      continue;
    }
    if (c == '\n') {
      if (i == scan.skip || buffer[i - 1] != '\r') {
        scan.kind = HeadScan::Kind::Malformed;
        return scan;
      }
      if (i >= scan.skip + 3 && buffer.substr(i - 3, 4) == "\r\n\r\n") {
        scan.kind = HeadScan::Kind::Complete;
        scan.length = i + 1 - scan.skip;
        return scan;
      }
    }
  }
  return scan;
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
    const size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return;
    if (!util::ascii_iequals(util::trim(piece.substr(0, colon)), "host")) return;
    const std::string_view value = util::trim(piece.substr(colon + 1));
    found = RequestHost{unicode_lower(value.substr(0, value.find(':'))), std::string(value)};
  });
  return found;
}

std::string_view fault_name(HeadFault fault) {
  switch (fault) {
    case HeadFault::BareLineBreak: return "a CR or LF outside a CR LF";
    case HeadFault::Nul: return "a NUL byte";
    case HeadFault::ObsFold: return "a folded header line";
    case HeadFault::NoColon: return "a header line without a colon";
    case HeadFault::BadContentLength: return "a Content-Length that isn't a decimal number";
    case HeadFault::ContentLengthsDiffer: return "Content-Length values that differ";
    case HeadFault::NotChunked: return "a Transfer-Encoding that doesn't end in chunked";
    case HeadFault::SeveralHosts: return "more than one Host header";
  }
  return "a malformed head";
}

std::expected<RewrittenHead, HeadFault> rewrite_request_head(std::string_view head,
                                                             uint16_t listener_port,
                                                             std::string_view listener_scheme) {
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
    if (piece.front() == ' ' || piece.front() == '\t') {
      fault = HeadFault::ObsFold;
      return;
    }
    const size_t colon = piece.find(':');
    if (colon == std::string_view::npos) {
      fault = HeadFault::NoColon;
      return;
    }
    const std::string_view name = util::trim(piece.substr(0, colon));
    const std::string_view raw_value = piece.substr(colon + 1);
    LineKind kind = LineKind::Copy;
    if (util::ascii_iequals(name, "x-forwarded-proto") || util::ascii_iequals(name, "x-forwarded-port") ||
        util::ascii_iequals(name, "x-forwarded-host")) {
      kind = LineKind::Drop;
    } else if (util::ascii_iequals(name, "host")) {
      if (++hosts > 1) {
        fault = HeadFault::SeveralHosts;
        return;
      }
      host = util::trim(raw_value);
    } else if (util::ascii_iequals(name, "upgrade")) {
      upgrade_header = true;
    } else if (util::ascii_iequals(name, "connection")) {
      if (lists_upgrade(raw_value)) connection_upgrade = true;
    } else if (util::ascii_iequals(name, "content-length")) {
      const auto value = plain_decimal(trim_ows(raw_value));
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
      const std::string_view coding = last_list_element(raw_value);
      if (!coding.empty()) last_coding = coding;
    }
    lines.push_back({piece, kind});
  });
  if (fault) return std::unexpected(*fault);
  if (transfer_encoding && !util::ascii_iequals(last_coding, "chunked")) {
    return std::unexpected(HeadFault::NotChunked);
  }

  RewrittenHead out;
  out.chunked = transfer_encoding;
  out.content_length = (out.chunked || !content_length) ? 0 : *content_length;
  out.upgrade = upgrade_header && connection_upgrade;
  out.head.reserve(head.size() + 128);
  out.head.append(request_line).append(kCrlf);
  for (const Line& line : lines) {
    if (line.kind == LineKind::Drop) continue;
    if (line.kind == LineKind::ContentLength && out.chunked) continue;
    out.head.append(line.text).append(kCrlf);
  }
  if (!host.empty()) out.head.append("X-Forwarded-Host: ").append(host).append(kCrlf);
  out.head.append("X-Forwarded-Proto: ").append(listener_scheme).append(kCrlf);
  out.head.append(fmt::format("X-Forwarded-Port: {}\r\n\r\n", listener_port));
  return out;
}

std::optional<uint64_t> parse_chunk_size(std::string_view line) {
  const std::string text = util::lossy_utf8(line);
  std::string_view size = util::trim(text);
  size = util::trim(size.substr(0, size.find(';')));
  if (!size.empty() && size.front() == '+') size.remove_prefix(1);
  if (size.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : size) {
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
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
