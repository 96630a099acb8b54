#pragma once
// Version order: versions compare by their runs of ASCII digits read as numbers, left to right,
// never as text.

#include <compare>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quarvo::packages {

// The runs of ASCII digits of the text, in order, each read as a decimal number (leading zeros
// allowed); every other character separates runs and empty runs are dropped. A run above the
// largest unsigned 64-bit number counts as 0. "php-8.3.12" gives 8, 3, 12.
std::vector<uint64_t> version_parts(std::string_view version);

// Compares the parts element by element; the first difference decides, and a list that is a
// prefix of the other is the smaller (1.2 < 1.2.0).
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

}  // namespace quarvo::packages
