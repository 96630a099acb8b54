// Fuzz target for the HTTPS listener's ClientHello reader, over arbitrary first bytes of a client.
// Invariants: a found name is lower-case ASCII letters where it has letters, has no trailing dot,
// and every prefix of an input that gives a name is still a valid beginning or already complete.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/client_hello.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarvo::proxy;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const HelloInspection r = inspect_client_hello(bytes);
  if (const auto* named = std::get_if<HelloServerName>(&r)) {
    for (char c : named->name) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (!named->name.empty() && named->name.back() == '.') std::abort();
    // A ClientHello's own prefix never reads as Invalid or as another name.
    for (size_t n = 0; n < size; n += 1 + size / 16) {
      const HelloInspection p = inspect_client_hello(bytes.substr(0, n));
      if (std::holds_alternative<HelloInvalid>(p)) std::abort();
      if (const auto* other = std::get_if<HelloServerName>(&p); other && other->name != named->name) std::abort();
    }
  }
  return 0;
}
