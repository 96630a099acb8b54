/*
 * Turns parsed values into C++ types, handing back either the result or an error text. The integer
 * readers check the stored type first and the range second; read_string_list and read_string_map
 * apply read_string to their items. read_struct drives the Field callbacks, which store what they
 * read. The first error ends the read and travels up through the callers.
 */
#include "json/read.hpp"

#include <limits>

#include <fmt/format.h>

namespace quarvo::json {

std::string invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

std::string invalid_value(const Value& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(v), expected);
}

std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> variants) {
  std::string list;
  for (auto variant : variants) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", variant);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", name, list);
}

std::string in_element(size_t index, std::string_view inner) {
  return fmt::format("element {}: {}", index, inner);
}

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.as_string();
}

Result<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return fail(invalid_type(v, "a boolean"));
  return v.as_bool();
}

namespace {

// Tells a wrong kind of value from a number out of range. For u16, 70000 exceeds 65535 and -1 is
// Signed, so both are invalid values, while 5.0 and "5" are invalid types.
Result<uint64_t> read_unsigned(const Value& v, uint64_t max, std::string_view name) {
  if (v.type() == Value::Type::Unsigned) {
    if (v.as_unsigned() > max) return fail(invalid_value(v, name));
    return v.as_unsigned();
  }
  if (v.type() == Value::Type::Signed) return fail(invalid_value(v, name));
  return fail(invalid_type(v, name));
}

}  // namespace

Result<uint16_t> read_u16(const Value& v) {
  auto r = read_unsigned(v, std::numeric_limits<uint16_t>::max(), "u16");
  if (!r) return fail(std::move(r.error()));
  return static_cast<uint16_t>(*r);
}

Result<uint32_t> read_u32(const Value& v) {
  auto r = read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
  if (!r) return fail(std::move(r.error()));
  return static_cast<uint32_t>(*r);
}

Result<uint64_t> read_u64(const Value& v) {
  return read_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
}

Result<uint64_t> read_count(const Value& v) {
  return read_unsigned(v, std::numeric_limits<size_t>::max(), "usize");
}

Result<std::vector<std::string>> read_string_list(const Value& v) { return read_list(v, read_string); }

Result<StringMap> read_string_map(const Value& v) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  StringMap out;
  for (const auto& [key, item] : v.as_object()) {
    auto s = read_string(item);
    // The error is passed on as it is, without the key it came from.
    if (!s) return fail(std::move(s.error()));
    out.insert_or_assign(key, std::move(*s));
  }
  return out;
}

Status read_struct(const Value& v, std::string_view struct_name, std::initializer_list<Field> fields) {
  if (!v.is_object()) return fail(invalid_type(v, fmt::format("struct {}", struct_name)));
  // Runs parallel to fields by position, which is why the search below counts index along with f.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, item] : v.as_object()) {
    size_t index = 0;
    const Field* field = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        field = &f;
        break;
      }
      ++index;
    }
    if (field == nullptr) continue;
    // Checked before the read, so a repeated key can't overwrite the value already stored.
    if (seen[index]) return fail(fmt::format("duplicate field `{}`", key));
    seen[index] = true;
    if (auto r = field->read(item); !r) return r;
  }
  // Runs after the members, so a bad value is reported ahead of a missing key. Fields stored
  // before either failure stay stored.
  size_t index = 0;
  for (const auto& f : fields) {
    if (f.required && !seen[index]) return fail(fmt::format("missing field `{}`", f.key));
    ++index;
  }
  return {};
}

}  // namespace quarvo::json
