#include "packages/version.hpp"

#include <algorithm>
#include <limits>

namespace quarvo::packages {

std::vector<uint64_t> version_parts(std::string_view version) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> parts;
  size_t i = 0;
  while (i < version.size()) {
    if (version[i] < '0' || version[i] > '9') {
      ++i;
      continue;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
      const auto digit = static_cast<uint64_t>(version[i] - '0');
      if (value > (kMax - digit) / 10) overflow = true;
      if (!overflow) value = value * 10 + digit;
    }
    parts.push_back(overflow ? 0 : value);
  }
  return parts;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto pa = version_parts(a);
  const auto pb = version_parts(b);
  return std::lexicographical_compare_three_way(pa.begin(), pa.end(), pb.begin(), pb.end());
}

}  // namespace quarvo::packages
