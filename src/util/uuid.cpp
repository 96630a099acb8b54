#include "util/uuid.hpp"

#include <random>

namespace quarvo::util {

std::string uuid_v4_text(std::array<uint8_t, 16> b) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

std::string new_uuid_v4() {
  // The "getentropy" source reads the kernel's random pool (getrandom), never a CPU instruction.
#ifdef _WIN32
  thread_local std::random_device source;
#else
  thread_local std::random_device source("getentropy");
#endif
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); i += 4) {
    const uint32_t r = source();
    for (size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  return uuid_v4_text(bytes);
}

}  // namespace quarvo::util
