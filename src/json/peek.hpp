#pragma once
// Finds one member of a top-level JSON object in a text that arrives in pieces, keeping none of
// the text: what a request too large to be read whole is answered with (its "id").
//
// The text is not checked: the scan follows strings (with their escapes) and nesting only well
// enough to tell the top level's keys from everything else. The first member with the key wins;
// its value is kept when it is a string, number, true, false or null of at most 1 KiB. A value
// that is an object or an array, longer, or cut off by the end of the text is not kept.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarvo::json {

class MemberPeek {
 public:
  explicit MemberPeek(std::string key) : key_(std::move(key)) {}

  void feed(std::string_view piece);
  // The value's JSON text as written, once it has been read whole.
  std::optional<std::string> value() const;

 private:
  enum class State {
    Start,       // before the opening brace
    BeforeKey,   // inside the top-level object, where a key (or the closing brace) comes
    Key,         // inside a top-level key's string
    AfterKey,    // before the colon
    BeforeValue, // after the colon
    Value,       // inside a top-level value
    AfterValue,  // after a top-level value, before the comma
    Done,        // the object ended, or the text isn't an object
  };
  void step(char c);
  void end_value();

  std::string key_;
  State state_ = State::Start;
  // The key being read (only as long as it can still equal key_).
  std::string key_text_;
  bool key_fits_ = true;
  bool escaped_ = false;
  // The value being read: nesting below the top level and string state within it.
  bool capture_ = false;
  std::string value_text_;
  bool value_string_ = false;
  size_t depth_ = 0;
  bool in_string_ = false;
  std::optional<std::string> found_;
  bool decided_ = false;  // the key was seen once: later members don't count
};

}  // namespace quarvo::json
