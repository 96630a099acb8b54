#pragma once
// Times as RFC 3339 text in UTC with milliseconds, and as Unix milliseconds.

#include <chrono>
#include <cstdint>
#include <string>

namespace quarvo::util {

// "2026-12-15T21:38:04.123Z".
std::string rfc3339_millis(std::chrono::system_clock::time_point t);
std::string now_rfc3339();

// Milliseconds since the Unix epoch.
int64_t unix_millis(std::chrono::system_clock::time_point t);
int64_t now_unix_millis();

}  // namespace quarvo::util
