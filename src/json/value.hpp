#pragma once
// A parsed JSON document that keeps what a strict reader needs to see: every member of an object
// in its order (duplicates included), and whether a number was written as an integer or not.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace quarvo::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Type { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(uint64_t u) : data_(u) {}
  Value(int64_t i) : data_(i) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(json::Array a) : data_(std::move(a)) {}
  Value(json::Object o) : data_(std::move(o)) {}

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_string() const { return type() == Type::String; }
  bool is_array() const { return type() == Type::Array; }
  bool is_object() const { return type() == Type::Object; }
  // A number written without fraction or exponent.
  bool is_integer() const { return type() == Type::Unsigned || type() == Type::Signed; }

  bool as_bool() const { return std::get<bool>(data_); }
  uint64_t as_unsigned() const { return std::get<uint64_t>(data_); }
  int64_t as_signed() const { return std::get<int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const json::Array& as_array() const { return std::get<json::Array>(data_); }
  const json::Object& as_object() const { return std::get<json::Object>(data_); }
  json::Array& as_array() { return std::get<json::Array>(data_); }
  json::Object& as_object() { return std::get<json::Object>(data_); }

  // The value of the last member named `key` (later duplicates win, as in a map), or nullptr when
  // this is not an object or has no such member.
  const Value* find(std::string_view key) const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, json::Array,
               json::Object>
      data_;
};

// Parses one JSON text strictly: valid UTF-8 only, no byte-order mark, nothing but white space
// after the value, at most 128 levels of nesting. The error is a readable description.
Result<Value> parse(std::string_view text);

// How the reader's messages name a value: "null", "boolean `true`", "integer `5`",
// "floating point `8080.5`", "string \"8080\"", "sequence", "map".
std::string describe(const Value& v);

}  // namespace quarvo::json
