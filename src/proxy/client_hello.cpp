#include "proxy/client_hello.hpp"

#include <cstdint>

#include "util/host_name.hpp"

namespace quarvo::proxy {
namespace {

uint32_t u8(std::string_view b, size_t at) { return static_cast<uint8_t>(b[at]); }
uint32_t u16(std::string_view b, size_t at) { return (u8(b, at) << 8) | u8(b, at + 1); }
uint32_t u24(std::string_view b, size_t at) { return (u8(b, at) << 16) | u16(b, at + 1); }

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint32_t c = u8(s, i);
    size_t extra = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const uint32_t d = u8(s, i + k);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The ClientHello's body (after its 4-byte handshake header).
HelloInspection parse_body(std::string_view body) {
  const size_t b = body.size();
  if (b + 4 < 39) return HelloInvalid{};
  const size_t s = u8(body, 34);
  if (!(36 + s < b)) return HelloInvalid{};
  const size_t c = u16(body, 35 + s);
  const size_t m = 37 + s + c;
  if (m >= b) return HelloInvalid{};
  const size_t x = m + 1 + u8(body, m);
  if (x == b) return HelloNoServerName{};
  if (x + 1 >= b) return HelloInvalid{};
  const size_t e = u16(body, x);
  const size_t end = x + 2 + e;
  if (end > b) return HelloInvalid{};
  size_t p = x + 2;
  for (;;) {
    if (p + 4 > end) return HelloNoServerName{};
    const size_t l = u16(body, p + 2);
    const size_t q = p + 4 + l;
    if (q > end) return HelloInvalid{};
    if (u16(body, p) != 0) {
      p = q;
      continue;
    }
    if (l < 2) return HelloInvalid{};
    const std::string_view d = body.substr(p + 4, l);
    const size_t n = u16(d, 0);
    const size_t limit = std::min(l, n + 2);
    size_t t = 2;
    for (;;) {
      if (t + 3 > limit) return HelloNoServerName{};
      const size_t k = u16(d, t + 1);
      const size_t f = t + 3 + k;
      if (f > l) return HelloInvalid{};
      if (u8(d, t) != 0) {
        t = f;
        continue;
      }
      const std::string_view name = d.substr(t + 3, k);
      if (!valid_utf8(name)) return HelloInvalid{};
      return HelloServerName{ascii_lower(util::trim_trailing_dots(name))};
    }
  }
}

}  // namespace

HelloInspection inspect_client_hello(std::string_view bytes) {
  std::string hs;  // the handshake bytes, joined from the records' fragments
  size_t r = 0;
  size_t needed = 0;  // 0 while the handshake length isn't known yet
  for (;;) {
    if (needed != 0 && hs.size() >= needed) break;
    if (bytes.size() - r < 5) return HelloNeedMore{};
    if (u8(bytes, r) != 22 || u8(bytes, r + 1) != 3) return HelloInvalid{};
    const size_t length = u16(bytes, r + 3);
    if (length == 0 || length > kMaxRecordLength) return HelloInvalid{};
    const size_t available = std::min(length, bytes.size() - (r + 5));
    hs.append(bytes.substr(r + 5, available));
    r += 5 + length;
    if (available == length) {
      if (needed != 0 || hs.size() < 4) continue;
      if (u8(hs, 0) != 1) return HelloInvalid{};
      const size_t m = u24(hs, 1);
      if (m > kMaxHelloLength) return HelloInvalid{};
      needed = m + 4;
      continue;
    }
    // The fragment is cut short by the end of the bytes so far.
    if (needed == 0 && hs.size() >= 4 && u8(hs, 0) != 1) return HelloInvalid{};
    return HelloNeedMore{};
  }
  return parse_body(std::string_view(hs).substr(4, needed - 4));
}

}  // namespace quarvo::proxy
