/*
 * Checks the utility functions against fixed inputs and expected outputs: UTF-8 validation and
 * repair, trimming, ASCII case, Base64, UTC timestamps, UUID text and system error messages. The
 * larger tests loop over a local table, so a new case is usually one more row. No state passes
 * between tests, so their order doesn't matter. Non-ASCII bytes are written as hex escapes, which
 * lets malformed sequences reach the functions unchanged.
 */
#include <set>

#include <gtest/gtest.h>

#include "util/os_error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace quarvo::util {
namespace {

struct Utf8Case {
  std::string bytes;
  bool valid;
  // Expected repair; the same as `bytes` whenever `valid` is true.
  std::string lossy;
};

TEST(Utf8, ValidationAndLossyDecoding) {
  // U+FFFD as UTF-8. One stands for each maximal invalid subpart: E2 82 could still begin a
  // character, so it becomes one, but A0 can't follow ED, so ED A0 80 becomes three.
  const std::string R = "\xEF\xBF\xBD";
  const Utf8Case cases[] = {
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + R + "b"},
      {"\xC0\xAF", false, R + R},                       // overlong "/"
      {"\xED\xA0\x80", false, R + R + R},               // a surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},       // above U+10FFFF
      {"\xE2\x82", false, R},                           // truncated: one maximal subpart
      {"\xE2\x82x", false, R + "x"},
      {"\xF0\x9F\x98", false, R},
      {"\x80\x80", false, R + R},
      {std::string("nul\0ok", 6), true, std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.lossy;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    // Repaired text must itself pass validation, whatever went in.
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
  }
}

TEST(Utf8, PathTextReplacesInvalidBytes) {
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/a\xFFz")), "/tmp/a\xEF\xBF\xBDz");
  EXPECT_EQ(path_text(std::filesystem::path()), "");
}

// Inner spaces stay, and so does an invalid byte: trimming doesn't repair its input.
TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  My Site \t\n", "My Site"},
      {"\xE3\x80\x80wide\xC2\xA0", "wide"},  // U+3000 and U+00A0
      {"\xE2\x80\x8Bzero-width", "\xE2\x80\x8Bzero-width"},  // U+200B is not white space
      {"   ", ""},
      {"", ""},
      {"in  side", "in  side"},
      {" \xFF ", "\xFF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

TEST(Utf8, AsciiCase) {
  // C3 89 is a capital E with an acute accent; lowering it would give C3 A9, so the bytes staying
  // put shows that only A to Z change.
  EXPECT_EQ(ascii_lower("PowerShell \xC3\x89"), "powershell \xC3\x89");
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-type"));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
}

// RFC 4648's own examples, and bytes that are neither ASCII nor UTF-8.
TEST(Base64, PadsToWholeGroupsOfFour) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
}

TEST(Time, Rfc3339InUtcWithMilliseconds) {
  using namespace std::chrono;
  const std::pair<sys_time<milliseconds>, std::string> cases[] = {
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 7ms, "2024-02-29T23:59:59.007Z"},
      {sys_days{1970y / 1 / 1} + 0ms, "1970-01-01T00:00:00.000Z"},
      {sys_days{2026y / 12 / 15} + 21h + 38min + 4s + 123ms, "2026-12-15T21:38:04.123Z"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(rfc3339_millis(t), text);
    // The table's times count milliseconds since 1970, so the raw count is the expected value.
    EXPECT_EQ(unix_millis(t), t.time_since_epoch().count());
  }
  // Sub-millisecond parts are cut, not rounded.
  EXPECT_EQ(rfc3339_millis(sys_days{2000y / 1 / 1} + 999999us), "2000-01-01T00:00:00.999Z");
}

TEST(Uuid, VersionFourTextFromRandomBytes) {
  std::array<uint8_t, 16> ones;
  ones.fill(0xFF);
  // Two bytes have bits forced: byte 6 keeps its low four bits under version 4 (FF becomes 4F),
  // and byte 8 keeps its low six under the variant bits 10 (FF becomes BF). Zeros give 40 and 80.
  EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<uint8_t, 16> zeros{};
  EXPECT_EQ(uuid_v4_text(zeros), "00000000-0000-4000-8000-000000000000");

}

TEST(OsError, MessageWithCode) {
  // The codes and wording are those of Linux, where 2 is ENOENT and 13 is EACCES.
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
}

}  // namespace
}  // namespace quarvo::util
