// Fuzz target for the proxy's framing steps over arbitrary bytes: finding a head, field lines,
// routing's Host, the rewrite, chunk-size lines, chunked bodies with their trailer sections (as
// a client's request body and as an upstream's response), and the watch over the responses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "proxy/http_head.hpp"
#include "proxy/response_framing.hpp"
#include "util/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

size_t count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void rewrite_and_check(std::string_view head) {
  using namespace quarvo::proxy;
  (void)parse_request_head(head);
  const auto r = rewrite_request_head(head, 8080, "http");
  if (!r) {
    (void)fault_name(r.error());
    return;
  }
  // The upstream gets one valid UTF-8 head that ends in its empty line, with the proxy's own
  // forwarded headers exactly once, and a rewritten head rewritten again stays the same.
  check(r->head.ends_with("\r\n\r\n"));
  check(quarvo::util::is_valid_utf8(r->head));
  check(count(r->head, "\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Port: 8080\r\n\r\n") == 1);
  check(!r->chunked || r->content_length == 0);
  const auto again = rewrite_request_head(r->head, 8080, "http");
  check(again.has_value());
  check(again->head == r->head && again->content_length == r->content_length &&
        again->chunked == r->chunked && again->upgrade == r->upgrade);
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Walks the input as a chunked body, given `piece` more bytes each time the walk needs more.
// Answers how many bytes it passed and whether the body ended (else it broke or ran out).
struct Walk {
  size_t passed = 0;
  bool done = false;
  bool broken = false;
  bool operator==(const Walk&) const = default;
};
Walk walk_chunked(std::string_view input, size_t piece) {
  quarvo::proxy::ChunkedBody body;
  Walk walk;
  size_t have = std::min(piece, input.size());
  while (!body.done()) {
    const auto step = body.next(input.substr(walk.passed, have - walk.passed));
    using Kind = quarvo::proxy::ChunkedBody::Step::Kind;
    if (step.kind == Kind::Broken) {
      walk.broken = true;
      break;
    }
    if (step.kind == Kind::Pass) {
      check(step.length <= have - walk.passed);
      walk.passed += step.length;
      continue;
    }
    if (have == input.size()) break;
    have = std::min(have + piece, input.size());
  }
  walk.done = body.done();
  return walk;
}

// The watch over the input as the upstream's responses to requests whose kinds the first bytes
// choose, fed in pieces of `piece` bytes.
std::pair<quarvo::proxy::ResponseFraming::Upgrade, bool> watch(std::string_view input, size_t piece) {
  quarvo::proxy::ResponseFraming framing;
  for (size_t i = 0; i < std::min<size_t>(input.size(), 4); ++i) {
    quarvo::proxy::RewrittenHead request;
    const auto c = static_cast<unsigned char>(input[i]);
    request.head_method = (c & 1) != 0;
    request.connect_method = (c & 6) == 6;
    request.upgrade = (c & 8) != 0 && i == std::min<size_t>(input.size(), 4) - 1;
    framing.request_sent(request);
  }
  for (size_t at = 0; at < input.size(); at += piece) framing.observe(input.substr(at, piece));
  return {framing.upgrade(), framing.watching()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarvo::proxy;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const HeadScan scan = scan_head(input);
  if (scan.kind == HeadScan::Kind::Complete) {
    check(scan.skip + scan.length <= input.size());
    const std::string_view head = input.substr(scan.skip, scan.length);
    check(head.ends_with("\r\n\r\n"));
    rewrite_and_check(head);
  }
  rewrite_and_check(input);

  // Every line of the input as a chunk-size line (a size read back from its own hex is the same)
  // and as a field line (a name of token characters, a value without CR, LF, NUL or white space
  // at its ends).
  for (std::string_view rest = input; !rest.empty();) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 2);
    if (const auto n = parse_chunk_size(line)) check(parse_chunk_size(fmt::format("{:X}\r\n", *n)) == n);
    if (const auto field = read_field_line(line.substr(0, end == std::string_view::npos ? line.size() : end))) {
      check(!field->name.empty() && field->name.find_first_of(" \t:\r\n") == std::string_view::npos);
      check(field->value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
      check(field->value.empty() || (!is_ows(field->value.front()) && !is_ows(field->value.back())));
    }
    rest.remove_prefix(line.size());
  }

  // The input as a chunked body: the walk is the same however the bytes arrive, and a body that
  // ended is whole in what was passed.
  const size_t piece = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 16;
  const Walk whole = walk_chunked(input, input.size() + 1);
  check(whole == walk_chunked(input, piece));
  check(whole.passed <= input.size());
  if (whole.done) {
    check(input.substr(0, whole.passed).ends_with("\r\n"));
    check(walk_chunked(input.substr(0, whole.passed), 1) == whole);
  }

  // The input as responses: the watch ends the same however the bytes arrive.
  check(watch(input, input.size() + 1) == watch(input, piece));
  return 0;
}
