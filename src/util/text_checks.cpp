#include "util/text_checks.hpp"

#include <fmt/format.h>

namespace quarvo::util {

bool has_control_char(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string comment_safe(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

Status check_doc_root(std::string_view doc_root) {
  if (!has_control_char(doc_root) && doc_root.find_first_of("\"$") == std::string_view::npos) return {};
  return fail(fmt::format(
      "The document root \"{}\" holds a double quote, a dollar sign or a control character. Change it "
      "in Edit service.",
      comment_safe(doc_root)));
}

}  // namespace quarvo::util
