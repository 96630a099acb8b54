#pragma once
// Random bytes from the operating system's random source (the kernel's pool here, the system's
// generator on Windows), never a CPU instruction alone, and the random UUIDs made of them.

#include <cstdint>
#include <span>
#include <string>

namespace quarvo::platform {

// Fills the bytes. The source doesn't fail short of a broken system, which aborts the program
// rather than hand out predictable bytes.
void random_bytes(std::span<uint8_t> out);

// A new random (version 4) UUID as lower-case hyphenated text.
std::string new_uuid_v4();

}  // namespace quarvo::platform
