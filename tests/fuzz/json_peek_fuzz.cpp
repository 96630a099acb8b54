// Fuzz target for the scan that finds the "id" of a request too large to read: cut into pieces
// anywhere, a text gives the same answer as whole, and a kept value is never over 1 KiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/peek.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::MemberPeek whole("id");
  whole.feed(text);
  json::MemberPeek cut("id");
  const size_t step = size == 0 ? 1 : 1 + data[0] % 7;
  for (size_t at = 0; at < size; at += step) cut.feed(text.substr(at, step));
  if (whole.value() != cut.value()) std::abort();
  if (whole.value() && whole.value()->size() > 1024) std::abort();
  return 0;
}
