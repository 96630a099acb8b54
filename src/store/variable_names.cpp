#include "store/variable_names.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quarvo::store {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Status check_variable_names(const records::StringMap& variables) {
  for (const auto& [name, value] : variables) {
    if (name.empty()) return fail("A variable needs a name. Use only letters, digits and _.");
    if (is_digit(name.front())) {
      return fail(fmt::format("{} starts with a digit. A variable name starts with a letter or _.", name));
    }
    if (!std::all_of(name.begin(), name.end(), is_name_char)) {
      return fail(fmt::format("{} isn't a variable name. Use only letters, digits and _.", name));
    }
  }
  return {};
}

}  // namespace quarvo::store
