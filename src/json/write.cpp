/*
 * Renders ordered documents as text and builds them from string maps, lists and parsed values.
 */
#include "json/write.hpp"

namespace quarvo::json {

std::string pretty(const Ordered& value) {
  // The false leaves non-ASCII characters unescaped; the replace handler writes U+FFFD for invalid
  // UTF-8, where the default would throw.
  return value.dump(2, ' ', false, Ordered::error_handler_t::replace);
}

std::string compact(const Ordered& value) {
  return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string quote(std::string_view text) { return compact(Ordered(std::string(text))); }

Ordered from_map(const StringMap& map) {
  // Starts as an object, not as null, so an empty map renders as {}.
  Ordered out = Ordered::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

Ordered from_list(const std::vector<std::string>& list) {
  Ordered out = Ordered::array();
  for (const auto& item : list) out.push_back(item);
  return out;
}

Ordered to_ordered(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return value.as_bool();
    case Value::Type::Unsigned: return value.as_unsigned();
    case Value::Type::Signed: return value.as_signed();
    case Value::Type::Float: return value.as_float();
    case Value::Type::String: return value.as_string();
    case Value::Type::Array: {
      Ordered out = Ordered::array();
      for (const auto& item : value.as_array()) out.push_back(to_ordered(item));
      return out;
    }
    case Value::Type::Object: {
      Ordered out = Ordered::object();
      // Assigning to a key already present keeps its place: {"a":1,"b":2,"a":3} becomes
      // {"a":3,"b":2}.
      for (const auto& [k, v] : value.as_object()) out[k] = to_ordered(v);
      return out;
    }
  }
  return nullptr;
}

}  // namespace quarvo::json
