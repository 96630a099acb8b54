#include <gtest/gtest.h>

#include "util/regex.hpp"

namespace quarvo::util {
namespace {

TEST(Regex, MatchesUnicodeTextAndEndsOnlyAtTheEnd) {
  struct Case {
    std::string_view pattern;
    std::string_view subject;
    bool matches;
  };
  const Case cases[] = {
      {R"(^\d+\.\d+$)", "8.3", true},
      {R"(^\d+\.\d+$)", "8.3\n", false},                  // "$" is the very end only
      {R"(^\d+$)", "\xD9\xA3\xD9\xA4", true},              // Arabic-Indic digits are digits
      {R"(^a\sb$)", "a\xE2\x80\x83" "b", true},             // an em space is white space
      {R"(^.$)", "\xC3\xA9", true},                        // one character, two bytes
      {R"((?i)^php-x64\.zip$)", "PHP-X64.ZIP", true},
      {R"(^\d{2}-[A-Za-z]{3}$)", "26-Nov", true},
      {R"(^\d{2}-[A-Za-z]{3}$)", "2-Nov", false},
      {R"(x)", "\xFF x", false},                           // invalid UTF-8 matches nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Regex::fixed(c.pattern).matches(c.subject), c.matches) << c.pattern << " / " << c.subject;
  }
}

TEST(Regex, GroupsAndSuccessiveMatches) {
  const Regex re = Regex::fixed(R"(<(\w+)>(\d)?)");
  const auto all = re.find_all("<a>1 <b> <c>3");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].whole(), "<a>1");
  EXPECT_EQ(all[0].group(1), "a");
  EXPECT_EQ(all[0].group(2), "1");
  EXPECT_FALSE(all[1].has(2));  // the optional group was skipped
  EXPECT_EQ(all[1].group(2), "");
  EXPECT_EQ(all[2].group(1), "c");

  const auto second = re.find("<a>1 <b>", 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->group(1), "b");

  // A pattern that can match nothing still moves on, character by character.
  EXPECT_EQ(Regex::fixed("x*").find_all("\xC3\xA9x").size(), 3u);
}

TEST(Regex, APatternThatDoesntCompileSaysWhy) {
  const auto r = Regex::compile("(a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing closing parenthesis at offset 2");
}

}  // namespace
}  // namespace quarvo::util
