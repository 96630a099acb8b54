#pragma once
// Random (version 4) UUIDs as lower-case hyphenated text.

#include <array>
#include <cstdint>
#include <string>

namespace quarvo::util {

// A new random UUID from the operating system's random source.
std::string new_uuid_v4();

// The version 4 text of sixteen random bytes (version and variant bits are set here).
std::string uuid_v4_text(std::array<uint8_t, 16> bytes);

}  // namespace quarvo::util
