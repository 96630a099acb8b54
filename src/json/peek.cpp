/*
 * Walks the text one character at a time as a state machine: feed hands characters to step, and
 * step moves state_ from the opening brace through key, colon and value until Done. Everything
 * needed to resume lives in members, so a piece may end anywhere, even between a backslash and the
 * character it escapes. The chosen value gathers in value_text_ and reaches found_ only through
 * end_value.
 */
#include "json/peek.hpp"

namespace quarvo::json {
namespace {

// Counts the text as written, quotes and escapes included: a string of 1022 plain characters still
// fits, one of 1023 does not.
constexpr size_t kValueLimit = 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void MemberPeek::feed(std::string_view piece) {
  for (char c : piece) {
    if (state_ == State::Done) return;
    step(c);
  }
}

std::optional<std::string> MemberPeek::value() const { return found_; }

void MemberPeek::end_value() {
  if (capture_ && !value_text_.empty()) found_ = std::move(value_text_);
  capture_ = false;
  value_text_.clear();
  state_ = State::AfterValue;
}

void MemberPeek::step(char c) {
  switch (state_) {
    case State::Start:
      if (is_space(c)) return;
      state_ = c == '{' ? State::BeforeKey : State::Done;
      return;
    case State::BeforeKey:
      if (is_space(c) || c == ',') return;
      if (c == '}') {
        state_ = State::Done;
      } else if (c == '"') {
        state_ = State::Key;
        key_text_.clear();
        key_fits_ = true;
        escaped_ = false;
      } else {
        state_ = State::Done;  // not JSON the scan can follow
      }
      return;
    case State::Key:
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        state_ = State::AfterKey;
        return;
      }
      // Escaped keys are compared as written: "id" is never written with escapes in practice.
      if (key_fits_) {
        key_text_.push_back(c);
        // One character past the wanted length settles the mismatch: for "id", reading "index"
        // stops collecting at the d, so a long key takes no more memory.
        if (key_text_.size() > key_.size()) key_fits_ = false;
      }
      return;
    case State::AfterKey:
      if (c == ':') {
        state_ = State::BeforeValue;
        capture_ = !decided_ && key_fits_ && key_text_ == key_;
        // Set even if the value is then not kept: {"id":[1],"id":2} gives none.
        if (capture_) decided_ = true;
        value_text_.clear();
      } else if (!is_space(c)) {
        state_ = State::Done;
      }
      return;
    case State::BeforeValue:
      if (is_space(c)) return;
      state_ = State::Value;
      depth_ = 0;
      in_string_ = false;
      escaped_ = false;
      value_string_ = c == '"';
      if (c == '{' || c == '[') {
        capture_ = false;  // only scalars are kept
        depth_ = 1;
        return;
      }
      if (value_string_) in_string_ = true;
      if (capture_) value_text_.push_back(c);
      return;
    case State::Value: {
      if (in_string_) {
        if (capture_) {
          value_text_.push_back(c);
          if (value_text_.size() > kValueLimit) {
            capture_ = false;
            value_text_.clear();
          }
        }
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          in_string_ = false;
          // A top-level string value ends with its closing quote.
          if (depth_ == 0) end_value();
        }
        return;
      }
      if (depth_ > 0) {
        if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          // Either closing bracket ends a level, whichever kind opened it. depth_ is above 0 here,
          // so it can't wrap.
          if (--depth_ == 0) end_value();
        }
        return;
      }
      // A number, true, false or null runs until a delimiter.
      if (is_space(c) || c == ',' || c == '}') {
        // The delimiter also belongs to the object, so the state end_value sets is replaced for a
        // comma or brace: in {"id":7} the brace ends both the 7 and the object.
        end_value();
        if (c == ',') state_ = State::BeforeKey;
        if (c == '}') state_ = State::Done;
        return;
      }
      if (capture_) {
        value_text_.push_back(c);
        if (value_text_.size() > kValueLimit) {
          capture_ = false;
          value_text_.clear();
        }
      }
      return;
    }
    case State::AfterValue:
      if (c == ',') {
        state_ = State::BeforeKey;
      } else if (c == '}') {
        state_ = State::Done;
      } else if (!is_space(c)) {
        state_ = State::Done;
      }
      return;
    case State::Done:
      return;
  }
}

}  // namespace quarvo::json
