#pragma once
// JSON writers: records are built as nlohmann::ordered_json (which keeps each record's fixed key
// order) and rendered in one of two forms.
//   pretty:  two spaces per level, one member per line, "[]" and "{}" inline, no final newline
//   compact: no white space between tokens
// Strings keep every character but the quotation mark, the backslash and control characters,
// which are escaped.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/read.hpp"

namespace quarvo::json {

using Ordered = nlohmann::ordered_json;

std::string pretty(const Ordered& value);
std::string compact(const Ordered& value);

// A text as a JSON string literal, quotes included.
std::string quote(std::string_view text);

// A string map as an object (keys in the map's order).
Ordered from_map(const StringMap& map);
Ordered from_list(const std::vector<std::string>& list);

// A parsed value back as an ordered document (members in their order; for a repeated key the
// first place and the last value).
Ordered to_ordered(const Value& value);

}  // namespace quarvo::json
