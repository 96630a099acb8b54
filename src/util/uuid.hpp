#pragma once
// Random (version 4) UUIDs as lower-case hyphenated text. The random bytes come from the
// platform layer (platform::new_uuid_v4).

#include <array>
#include <cstdint>
#include <string>

namespace quarvo::util {

// The version 4 text of sixteen random bytes (version and variant bits are set here).
std::string uuid_v4_text(std::array<uint8_t, 16> bytes);

}  // namespace quarvo::util
