// Fuzz target for the proxy's request steps: finding a head, routing's Host, the rewrite and
// chunk-size lines, over arbitrary bytes from a client.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "proxy/http_head.hpp"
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

  // Every line of the input as a chunk-size line; a size read back from its own hex is the same.
  for (std::string_view rest = input; !rest.empty();) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 2);
    if (const auto n = parse_chunk_size(line)) check(parse_chunk_size(fmt::format("{:X}\r\n", *n)) == n);
    rest.remove_prefix(line.size());
  }
  return 0;
}
