#include "util/host_name.hpp"

namespace quarvo::util {

std::string trim_trailing_dots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

namespace {

bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool is_localhost_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".localhost";
  if (name.size() == 9) {
    if (name != "localhost") return false;
  } else if (name.size() >= 10 && name.size() <= 253) {
    if (!name.ends_with(kSuffix)) return false;
  } else {
    return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!valid_label(label)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace quarvo::util
