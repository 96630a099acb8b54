#pragma once
// Strict readers of parsed JSON values into records. Their error texts follow one style:
//   "invalid type: integer `5`, expected a string"
//   "invalid value: integer `70000`, expected u16"
//   "missing field `id`", "duplicate field `id`"
//   "unknown variant `X`, expected one of `a`, `b`"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "util/result.hpp"

namespace quarvo::json {

using StringMap = std::map<std::string, std::string>;

std::string invalid_type(const Value& v, std::string_view expected);
std::string invalid_value(const Value& v, std::string_view expected);
std::string unknown_variant(std::string_view name, std::initializer_list<std::string_view> variants);

Result<std::string> read_string(const Value& v);
Result<bool> read_bool(const Value& v);
Result<uint16_t> read_u16(const Value& v);
Result<uint32_t> read_u32(const Value& v);
Result<uint64_t> read_u64(const Value& v);
// A non-negative integer that fits a machine word ("usize").
Result<uint64_t> read_count(const Value& v);
Result<std::vector<std::string>> read_string_list(const Value& v);
// An object of strings; a key given twice keeps its last value.
Result<StringMap> read_string_map(const Value& v);

// The error of a list's element, with the element's place in front: "element 2: <inner>" (counted
// from 0, as in JSON paths; nested lists give "element 0: element 2: ...").
std::string in_element(size_t index, std::string_view inner);

// A JSON array whose every element goes through `read`; the first failing element fails the list
// with its error named by in_element.
template <class Read>
auto read_list(const Value& v, Read&& read)
    -> Result<std::vector<typename std::invoke_result_t<Read, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<Read, const Value&>::value_type;
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const auto& item : v.as_array()) {
    auto r = read(item);
    if (!r) return fail(in_element(out.size(), r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// JSON null gives none; anything else goes through `read`.
template <class Read>
auto read_nullable(const Value& v, Read&& read)
    -> Result<std::optional<typename std::invoke_result_t<Read, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<Read, const Value&>::value_type;
  if (v.is_null()) return std::optional<T>{};
  auto r = read(v);
  if (!r) return fail(std::move(r.error()));
  return std::optional<T>{std::move(*r)};
}

// One key of a record: whether the record fails without it, and how its value is read into the
// record (the callback stores it and returns the reader's error).
struct Field {
  std::string_view key;
  bool required;
  std::function<Status(const Value&)> read;
};

// Reads an object member by member against `fields`: unknown keys are skipped, a known key given
// twice fails with "duplicate field", a value that fails its read fails the record, and after the
// last member the first required key (in `fields` order) that was not seen fails with
// "missing field". A value that is not an object fails with "expected struct <name>".
Status read_struct(const Value& v, std::string_view struct_name, std::initializer_list<Field> fields);

// Field makers. `read` is one of the read_* functions above (or a record's own reader); it turns
// the member's value into the field's type.
// required: the record fails without the key; null is read like any other value.
template <class T, class Read>
Field required(std::string_view key, T& out, Read read) {
  return {key, true, [&out, read](const Value& v) -> Status {
            auto r = read(v);
            if (!r) return fail(std::move(r.error()));
            out = std::move(*r);
            return {};
          }};
}
// optional: an absent key or null gives none.
template <class T, class Read>
Field optional(std::string_view key, std::optional<T>& out, Read read) {
  return {key, false, [&out, read](const Value& v) -> Status {
            auto r = read_nullable(v, read);
            if (!r) return fail(std::move(r.error()));
            out = std::move(*r);
            return {};
          }};
}
// defaulted: an absent key keeps what `out` holds; a present value (null included) goes through
// `read`.
template <class T, class Read>
Field defaulted(std::string_view key, T& out, Read read) {
  Field f = required(key, out, read);
  f.required = false;
  return f;
}

}  // namespace quarvo::json
