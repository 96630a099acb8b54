/*
 * Parses JSON text into a Value tree and words values for error messages. parse first refuses what
 * the underlying reader would let through or misread, then lets nlohmann's SAX parser drive a
 * TreeBuilder, whose callbacks attach each value to the innermost open container. A callback that
 * returns false stops the parser, and take then gives the first error instead of the tree.
 * describe and its two text helpers serve the messages of the strict readers.
 */
#include "json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/utf8.hpp"

namespace quarvo::json {

// Searches from the back, so the first hit is the last duplicate: {"a":1,"a":2} gives the 2. The
// pointer leads into this value's own members and goes stale when they are changed.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& members = as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

namespace {

// Counts open arrays and objects together: the 128th nested one is accepted, the 129th fails.
constexpr size_t kMaxDepth = 128;

// Builds a Value from nlohmann's SAX events without the DOM's loss of duplicate keys.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Value()); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(int64_t{v})); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(uint64_t{v})); }
  // Integers too large for 64 bits arrive here as well, so 18446744073709551616 becomes a Float
  // and the integer readers call it an invalid type.
  bool number_float(number_float_t v, const string_t&) override { return put(Value(double{v})); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Value(Object{})); }
  bool key(string_t& k) override {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Array{})); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos) {
      what.erase(0, pos + 2);
    }
    return fail_with(what);
  }

  Result<Value> take() {
    // An empty error_ stands for success. After a failure root_ may hold half a tree, so it is not
    // given out.
    if (!error_.empty()) return fail(error_);
    return std::move(root_);
  }

 private:
  // Returns the value's address in the tree, which open keeps on stack_. Those raw pointers stay
  // valid because only the innermost open container grows: when its vector reallocates, the
  // children that move are already closed and off the stack.
  Value* attach(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.as_array().push_back(std::move(v));
      return &top.as_array().back();
    }
    top.as_object().emplace_back(std::move(pending_key_), std::move(v));
    pending_key_.clear();
    return &top.as_object().back().second;
  }
  bool put(Value&& v) {
    attach(std::move(v));
    return true;
  }
  bool open(Value&& v) {
    if (stack_.size() >= kMaxDepth) return fail_with("recursion limit exceeded");
    stack_.push_back(attach(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool fail_with(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
  std::string error_;
};

std::string float_text(double d) {
  // Written the way the number reads best: the shortest form that reads back the same, in plain
  // decimal notation, with ".0" on whole numbers.
  if (!std::isfinite(d)) return d != d ? "NaN" : (d > 0 ? "inf" : "-inf");
  // Large enough for any finite double in fixed notation: 1e308 has 309 digits, and 5e-324 takes
  // 326 characters.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

Result<Value> parse(std::string_view text) {
  // The underlying reader skips a byte-order mark by itself, so it has to be refused beforehand.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail("expected value at line 1 column 1 (the text starts with a byte-order mark)");
  }
  if (!util::is_valid_utf8(text)) return fail("the text is not valid UTF-8");
  // The underlying reader takes a NUL byte for the end of its input, so a document followed by a
  // NUL and anything at all would read as the document alone. No JSON text holds a raw NUL (in a
  // string it must be escaped), so one anywhere is refused where it stands.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
    const size_t line_start = before.rfind('\n');
    const size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return fail(fmt::format("parse error at line {}, column {}: unexpected NUL byte", line, column));
  }
  TreeBuilder builder;
  // The returned bool can be ignored: each callback that gives false has recorded its message
  // through fail_with.
  nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  return builder.take();
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case Value::Type::Unsigned: return fmt::format("integer `{}`", v.as_unsigned());
    case Value::Type::Signed: return fmt::format("integer `{}`", v.as_signed());
    case Value::Type::Float: return fmt::format("floating point `{}`", float_text(v.as_float()));
    case Value::Type::String: return "string " + debug_quoted(v.as_string());
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

}  // namespace quarvo::json
