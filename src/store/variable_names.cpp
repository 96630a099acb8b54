/*
 * Tests names in a fixed order of checks and stops at the first refusal; the variables' values are
 * not looked at.
 */
#include "store/variable_names.hpp"

#include <fmt/format.h>

namespace quarvo::store {

std::optional<std::string> variable_name_problem(std::string_view name) {
  if (name.empty()) return std::string("A variable needs a name.");
  if (name.find('\0') != std::string_view::npos) return std::string("A variable name can't hold a NUL character.");
  if (name.find_first_of("\r\n") != std::string_view::npos) {
    return std::string("A variable name can't hold a line break.");
  }
  // Comes last because its sentence repeats the name: "A=" followed by a line break has already
  // been refused above.
  if (name.find('=') != std::string_view::npos) {
    return fmt::format("{} can't be a variable name: a name can't hold \"=\".", name);
  }
  return std::nullopt;
}

Status check_variable_names(const records::StringMap& variables) {
  // An empty map passes.
  for (const auto& [name, value] : variables) {
    if (auto problem = variable_name_problem(name)) return fail(std::move(*problem));
  }
  return {};
}

}  // namespace quarvo::store
