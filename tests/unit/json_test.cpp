/*
 * The tests give small JSON texts to the parser, readers, writer and member peek and compare
 * results and whole error sentences. Most go through one helper that parses a text and hands the
 * value on to a reader, a lookup or the writer. Cases sit in tables, and in the reader tables an
 * empty error string means the text is accepted. Error sentences are compared in full, so
 * rewording a message in the library means changing the tables too. The peek tests skip the parser
 * and feed raw text in pieces.
 */
#include <gtest/gtest.h>

#include "json/peek.hpp"
#include "json/read.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace quarvo::json {
namespace {

using namespace std::string_view_literals;

// A text that fails to parse marks the test as failed but still yields a null Value, so the
// caller's own check runs too and may report a second failure. The error is read only while the
// failure message is built, when there is one to read.
Value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v ? *v : Value();
}

TEST(JsonParse, RefusesWhatIsNotOneStrictJsonText) {
  // The texts holding a NUL need the sv suffix. Without it the length would stop at the first NUL,
  // so the object followed by garbage would shrink to {"a":1}, which is valid, and the row would
  // fail.
  const std::string_view bad[] = {
      "\xEF\xBB\xBF[]",     // byte-order mark
      "[] x",               // trailing text
      "[]]",
      "",                   // nothing at all
      "   ",
      "[1,]",
      "{\"a\":1,}",
      "// note\n[]",        // comments
      "[\"\xFF\"]",         // invalid UTF-8 in a string
      "[1] \xC3",           // invalid UTF-8 after the value
      "NaN",
      "[\"\\ud800\"]",      // lone surrogate
      "'a'",
      "{\"a\":1}\0garbage"sv,  // a NUL ends nothing: what follows is trailing text
      "{\"a\":1}\0"sv,
      "[1,\0 2]"sv,
      "[\"a\0b\"]"sv,         // a raw NUL inside a string
  };
  for (auto text : bad) EXPECT_FALSE(parse(text).has_value()) << text;
}

TEST(JsonParse, NamesWhereANulByteStands) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{\"a\":1}\0garbage"sv, "parse error at line 1, column 8: unexpected NUL byte"},
      {"[\n 1,\n\0]"sv, "parse error at line 3, column 1: unexpected NUL byte"},
      {"\0"sv, "parse error at line 1, column 1: unexpected NUL byte"},
  };
  for (const auto& [text, error] : cases) {
    auto r = parse(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error);
  }
}

TEST(JsonParse, AcceptsWhiteSpaceAroundTheValue) {
  EXPECT_EQ(parsed(" \n\t[] \r\n"), Value(Array{}));
  // A failed parse also yields Value(), so this comparison alone would prove nothing; the
  // expectation inside parsed is what shows that the text was accepted.
  EXPECT_EQ(parsed("null"), Value());
}

TEST(JsonParse, KeepsDuplicateMembersInOrderAndLastWinsOnLookup) {
  const Value v = parsed(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.is_object());
  // The size must be asserted before index 2 is read, as a shorter object would be read past its
  // end. All three members are stored, and only the lookup prefers the later "a".
  ASSERT_EQ(v.as_object().size(), 3u);
  EXPECT_EQ(v.as_object()[2].first, "a");
  EXPECT_EQ(*v.find("a"), Value(uint64_t{3}));
  EXPECT_EQ(v.find("c"), nullptr);
  // Looking up a key in something that isn't an object gives a null pointer, the same answer as
  // for a missing key.
  EXPECT_EQ(parsed("[1]").find("a"), nullptr);
}

TEST(JsonParse, TellsIntegersFromOtherNumbers) {
  // The spelling decides as well as the size: 4.0 and 1e3 are whole numbers but count as Float
  // because of the point or the exponent. 18446744073709551615 is the largest 64-bit unsigned
  // value, and one more falls over to Float.
  const std::pair<std::string_view, Value::Type> cases[] = {
      {"5", Value::Type::Unsigned},
      {"-1", Value::Type::Signed},
      {"18446744073709551615", Value::Type::Unsigned},
      {"18446744073709551616", Value::Type::Float},  // past u64
      {"4.0", Value::Type::Float},
      {"1e3", Value::Type::Float},
      {"8080.5", Value::Type::Float},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(parsed(text).type(), type) << text;
}

TEST(JsonParse, LimitsNesting) {
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')).has_value());
  auto deep = parse(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  // These brackets are never closed, so the text is invalid at any limit. What counts here is that
  // the parser comes back with an error at such a depth instead of exhausting the stack.
  EXPECT_FALSE(parse(std::string(100000, '[')).has_value());
}

TEST(JsonRead, ScalarReadersDescribeTheMismatch) {
  struct Case {
    std::string_view text;
    Result<uint16_t> (*read)(const Value&);
    std::string error;  // empty: accepted
  };
  // An integer outside the range gives "invalid value", while any other kind gives "invalid type".
  // So 70000 is a bad value for u16, whose top is 65535, but 4.0 is a bad type although 4 would
  // fit.
  const Case cases[] = {
      {"8080", read_u16, ""},
      {"0", read_u16, ""},
      {"65535", read_u16, ""},
      {"70000", read_u16, "invalid value: integer `70000`, expected u16"},
      {"-1", read_u16, "invalid value: integer `-1`, expected u16"},
      {"8080.5", read_u16, "invalid type: floating point `8080.5`, expected u16"},
      {"4.0", read_u16, "invalid type: floating point `4.0`, expected u16"},
      {"\"8080\"", read_u16, "invalid type: string \"8080\", expected u16"},
      {"null", read_u16, "invalid type: null, expected u16"},
      {"true", read_u16, "invalid type: boolean `true`, expected u16"},
      {"[1]", read_u16, "invalid type: sequence, expected u16"},
      {"{}", read_u16, "invalid type: map, expected u16"},
  };
  for (const auto& c : cases) {
    auto r = c.read(parsed(c.text));
    // Success is compared as an empty message, so one loop covers accepted and refused texts. The
    // number that was read isn't compared here.
    EXPECT_EQ(r ? "" : r.error(), c.error) << c.text;
  }

  EXPECT_EQ(read_string(parsed("5")).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_string(parsed("\"a\\\"b\\n\"")).value(), "a\"b\n");
  EXPECT_EQ(read_bool(parsed("null")).error(), "invalid type: null, expected a boolean");
  EXPECT_EQ(read_bool(parsed("1")).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_u32(parsed("4294967296")).error(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_count(parsed("-1")).error(), "invalid value: integer `-1`, expected usize");
  // The text is decoded by the parser and escaped again for the message, so a real tab shows up as
  // \t and the sentence stays on one line.
  EXPECT_EQ(describe(parsed("\"say \\\"hi\\\"\\t\"")), "string \"say \\\"hi\\\"\\t\"");
  // The number is spelled out without an exponent and ends in .0, which tells it from an integer
  // in the message.
  EXPECT_EQ(describe(parsed("1e21")), "floating point `1000000000000000000000.0`");
}

TEST(JsonRead, ListsAndMaps) {
  EXPECT_EQ(read_string_list(parsed(R"(["a","b"])")).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_string_list(parsed(R"(["a",1])")).error(),
            "element 1: invalid type: integer `1`, expected a string");
  // Each list level puts its own index in front of the error from below. In [["a"],["b",null]] the
  // inner reader reports element 1 and the outer one adds its own element 1. Map errors, further
  // down, carry no key.
  const auto nested = [](const Value& v) { return read_list(v, read_string_list); };
  EXPECT_EQ(nested(parsed(R"([["a"],["b",null]])")).error(),
            "element 1: element 1: invalid type: null, expected a string");
  EXPECT_EQ(nested(parsed(R"([["a"],"b"])")).error(), "element 1: invalid type: string \"b\", expected a sequence");
  EXPECT_EQ(read_string_list(parsed("{}")).error(), "invalid type: map, expected a sequence");
  // The second "k" replaces the first, in line with the lookup rule for parsed objects.
  EXPECT_EQ(read_string_map(parsed(R"({"k":"1","k":"2"})")).value(), (StringMap{{"k", "2"}}));
  EXPECT_EQ(read_string_map(parsed(R"({"k":null})")).error(),
            "invalid type: null, expected a string");
  EXPECT_EQ(read_string_map(parsed("[]")).error(), "invalid type: sequence, expected a map");
}

// One field for each way a member can be treated: name must be present, port may be missing or
// null, and on keeps false when missing but refuses null.
struct Pair {
  std::string name;
  std::optional<uint16_t> port;
  bool on = false;
};

// The readers write straight into p while the members are walked, so p may be half filled when one
// fails. It is returned only after the whole object passed; otherwise just the error leaves the
// function.
Result<Pair> read_pair(const Value& v) {
  Pair p;
  auto r = read_struct(v, "Pair",
                       {required("name", p.name, read_string), optional("port", p.port, read_u16),
                        defaulted("on", p.on, read_bool)});
  if (!r) return fail(r.error());
  return p;
}

TEST(JsonRead, StructRules) {
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"name":"a"})", ""},
      {R"({"name":"a","port":null,"extra":[1,{"x":2}]})", ""},
      {R"({"port":1})", "missing field `name`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","extra":1,"extra":2})", ""},  // unknown keys are skipped, repeated or not
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"a","on":null})", "invalid type: null, expected a boolean"},
      {R"({"Name":"a"})", "missing field `name`"},  // keys match case-sensitively
      {"[]", "invalid type: sequence, expected struct Pair"},
      {"null", "invalid type: null, expected struct Pair"},
      // The first error met in member order wins over a later missing field.
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
  };
  for (const auto& [text, error] : cases) {
    auto r = read_pair(parsed(text));
    EXPECT_EQ(r ? "" : r.error(), error) << text;
  }
  auto p = read_pair(parsed(R"({"name":"a","port":3000,"on":true})")).value();
  EXPECT_EQ(p.port, 3000);
  EXPECT_TRUE(p.on);
}

TEST(JsonRead, UnknownVariantText) {
  EXPECT_EQ(unknown_variant("X", {"a", "b"}), "unknown variant `X`, expected one of `a`, `b`");
}

TEST(JsonWrite, PrettyAndCompactForms) {
  // Members come out in the order they were added, so b stays ahead of a in both expected texts.
  Ordered doc = Ordered::object();
  doc["b"] = 1;
  doc["a"] = Ordered::array();
  doc["m"] = Ordered::object();
  doc["list"] = Ordered::array({"x", nullptr});
  doc["s"] = "quote \" backslash \\ tab \t nul " + std::string(1, '\0') + " \x7f caf\xC3\xA9 </";
  EXPECT_EQ(pretty(doc),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [],\n"
            "  \"m\": {},\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    null\n"
            "  ],\n"
            "  \"s\": \"quote \\\" backslash \\\\ tab \\t nul \\u0000 \x7f caf\xC3\xA9 </\"\n"
            "}");
  EXPECT_EQ(compact(doc),
            "{\"b\":1,\"a\":[],\"m\":{},\"list\":[\"x\",null],"
            "\"s\":\"quote \\\" backslash \\\\ tab \\t nul \\u0000 \x7f caf\xC3\xA9 </\"}");
  EXPECT_EQ(pretty(Ordered::array()), "[]");
  EXPECT_EQ(quote("a\"b"), "\"a\\\"b\"");
}

TEST(JsonWrite, ParsedValuesRoundTrip) {
  // The text is already in compact form, without spaces, so it can be compared byte for byte with
  // the output. It mixes unsigned, signed and fractional numbers to show that each keeps its
  // spelling.
  const std::string_view text = R"({"a":[1,-2,3.5,true,null,"x"],"b":{}})";
  EXPECT_EQ(compact(to_ordered(parsed(text))), text);
}

}  // namespace
}  // namespace quarvo::json

namespace quarvo::json {
namespace {

// The member is found however the text is cut into pieces.
std::optional<std::string> peek_in_pieces(std::string_view text, size_t piece) {
  MemberPeek peek("id");
  // The piece size must be above zero or the loop would never advance. substr shortens the last
  // piece by itself, and an empty text feeds nothing at all.
  for (size_t at = 0; at < text.size(); at += piece) peek.feed(text.substr(at, piece));
  return peek.value();
}

// The value comes back as it was written, with quotes and escapes kept: a string id includes its
// surrounding quotes, and -2.5e3 isn't turned into -2500.
TEST(JsonPeek, FindsATopLevelScalarMemberWithoutKeepingTheText) {
  // At 5000 bytes this is over the 1 KiB limit for the wanted value, yet another member of that
  // length is skipped and the id after it is still found.
  const std::string big(5000, 'x');
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"envs_list"})", "1"},
      {R"({ "id" : "a \"b\" }" , "cmd":"x"})", R"("a \"b\" }")"},
      {R"({"cmd":"x","args":{"id":5,"s":"}\""},"id":-2.5e3})", "-2.5e3"},
      {R"({"cmd":"x","args":")" + big + R"(","id":true})", "true"},
      {R"({"id":null})", "null"},
      {R"({"id":{"n":1},"cmd":"x"})", std::nullopt},  // not a scalar
      {R"({"id":[1]})", std::nullopt},
      {R"({"id":1,"id":2})", "1"},                     // the first one
      {R"({"idx":1,"i":2})", std::nullopt},
      {R"({"args":[{"id":3}]})", std::nullopt},        // not at the top level
      {R"([{"id":1}])", std::nullopt},
      {R"({"id":")" + big + R"("})", std::nullopt},   // over 1 KiB
      {R"({"id":12)", std::nullopt},                  // cut off
      {R"({"id":"open)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& k : cases) {
    // One-byte pieces split keys and escapes at every point, and size + 1 hands over the whole
    // text at once. The added 1 also keeps the step above zero for the empty text.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{64}, k.text.size() + 1}) {
      EXPECT_EQ(peek_in_pieces(k.text, piece), k.id) << k.text.substr(0, 80) << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace quarvo::json
