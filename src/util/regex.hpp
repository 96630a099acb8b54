#pragma once
// Regular expressions (PCRE2) over UTF-8 text: patterns are compiled in UTF mode with Unicode
// character properties (\d, \s and \w cover every script) and "$" matches only at the very end
// of the subject. Compile a pattern once and keep it (a function-local static is the usual
// place); a compiled pattern may be used from any number of threads at once.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quarvo::util {

// One match: the whole match (group 0) and the capture groups, each a view into the subject, or
// none for an optional group that the match skipped.
struct RegexMatch {
  std::vector<std::optional<std::string_view>> groups;

  std::string_view whole() const { return *groups[0]; }
  bool has(size_t group) const { return group < groups.size() && groups[group].has_value(); }
  // The text of a group; the empty text for a group that didn't match.
  std::string_view group(size_t group) const {
    return has(group) ? *groups[group] : std::string_view();
  }
};

class Regex {
 public:
  // The compiler's message with the offset on failure ("quantifier does not follow a repeatable
  // item at offset 0").
  static Result<Regex> compile(std::string_view pattern);
  // For the program's own fixed patterns: a pattern that doesn't compile is a programming error
  // and aborts.
  static Regex fixed(std::string_view pattern);

  // The first match at or after byte `start` (which must be at a character boundary).
  // Subjects that aren't valid UTF-8 match nothing.
  std::optional<RegexMatch> find(std::string_view subject, size_t start = 0) const;
  // Successive non-overlapping matches from the start of the subject.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Whether the pattern matches anywhere in the subject (anchor it to test the whole text).
  bool matches(std::string_view subject) const { return find(subject).has_value(); }

  const std::string& pattern() const { return pattern_; }

 private:
  struct Code;
  Regex(std::string pattern, std::shared_ptr<const Code> code)
      : pattern_(std::move(pattern)), code_(std::move(code)) {}

  std::string pattern_;
  std::shared_ptr<const Code> code_;
};

}  // namespace quarvo::util
