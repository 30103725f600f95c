/*
 * Tests util's JSON parser. ParseJson must turn exactly one JSON value into a Value: numbers
 * become doubles, a later duplicate key replaces an earlier one, out-of-range magnitudes become
 * null or zero, and bad UTF-8 and unpaired surrogates are repaired with kReplacement. Any other
 * text is refused, as is nesting deeper than kMaxJsonDepth levels. DecodeJson merges a parsed
 * object's members into an existing Document, clears the Document for a top-level null, and leaves
 * it untouched for any other text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/config_cases.h"
#include "tests/support/small_stack.h"
#include "util/json.h"
#include "util/value.h"

namespace util {
namespace {

// What ParseJson puts in place of each unit it cannot decode; several bad bytes give several
// copies.
const std::string kReplacement = "\xEF\xBF\xBD";

// Concatenates `part` `times` times; zero gives an empty string.
std::string Repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Arrays nested `depth` deep around a 1; depth 0 is the bare number.
std::string NestedArrays(std::size_t depth) {
  // Example: NestedArrays(2) is "[[1]]", a list holding a list holding 1.
  return Repeat("[", depth) + "1" + Repeat("]", depth);
}

TEST(ParseJson, DecodesEachKindOfValue) {
  const struct {
    std::string text;
    Value value;
  } cases[] = {
      {"5", Value(5.0)},
      {"-0.5e1", Value(-5.0)},
      {"0.1", Value(0.1)},
      {"1E2", Value(100.0)},
      {"1e+2", Value(100.0)},
      {"25e-2", Value(0.25)},
      {"123456789012345678901234567890", Value(1.2345678901234568e29)},
      {"2.2250738585072011e-308", Value(2.2250738585072011e-308)},
      {"4.9e-324", Value(4.9e-324)},
      {" \t\r\ntrue\n", Value(true)},
      {"false", Value(false)},
      {"null", Value()},
      {"\"\"", Value("")},
      {"[]", Value(List{})},
      {"{}", Value(Document{})},
      {"[1, \"x\", true, null, [], {}]",
       Value(List{Value(1.0), Value("x"), Value(true), Value(), Value(List{}),
                  Value(Document{})})},
      {R"({"db":"x","bidding":{"size":5,"addr":"h:1"},"list":[{"a":[2]}]})",
       Value(Document{{"db", "x"},
                      {"bidding", Document{{"size", 5.0}, {"addr", "h:1"}}},
                      {"list", List{Value(Document{{"a", List{Value(2.0)}}})}}})},
      {R"({"a":1,"b":2,"a":{"c":3}})",
       Value(Document{{"a", Document{{"c", 3.0}}}, {"b", 2.0}})},
      {R"({"":0})", Value(Document{{"", 0.0}})},
  };
  // Integers of any length become doubles: the 30-digit number rounds to the nearest double, and
  // the subnormal 4.9e-324 keeps its value instead of becoming zero.
  for (const auto& c : cases) {
    const std::optional<Value> value = ParseJson(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(*value, c.value) << c.text;
  }
}

TEST(ParseJson, NumbersOutOfDoubleRange) {
  // Too large a magnitude gives nothing, too small a one zero, whichever way
  // the digits and the exponent are written.
  const struct {
    std::string text;
    Value value;
  } cases[] = {
      {"1e400", Value()},
      {"-1e400", Value()},
      {"1.7976931348623159e308", Value()},
      {"1" + std::string(400, '0'), Value()},
      {"1" + std::string(400, '0') + "e-10", Value()},
      {"1e99999999999999999999999", Value()},
      {"1e-400", Value(0.0)},
      {"-1e-400", Value(0.0)},
      {"0." + std::string(500, '0') + "1e10", Value(0.0)},
      {"1e-99999999999999999999999", Value(0.0)},
      {"0e999999999999999999", Value(0.0)},
  };
  // Example: 1.7976931348623159e308 lies past the halfway point above the largest double, so it
  // overflows to null. 0e999999999999999999 is zero whatever its exponent, so it is never treated
  // as an overflow.
  for (const auto& c : cases) {
    const std::optional<Value> value = ParseJson(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(*value, c.value) << c.text;
  }

  const std::optional<Value> doc =
      ParseJson(R"({"size":1e400,"db":"x","tiny":-1e-400})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, Value(Document{{"size", Value()}, {"db", "x"}, {"tiny", 0.0}}));
  // Has shows that the overflowing key stays present with a null value and is not dropped.
  EXPECT_TRUE(doc->AsDocument().Has("size"));
  // An underflow keeps its sign: -1e-400 becomes negative zero, which compares equal to 0.0 as a
  // double, hence the separate signbit check.
  EXPECT_TRUE(std::signbit(doc->AsDocument().At("tiny").AsDouble()));
}

TEST(ParseJson, StringEscapesAndRepairs) {
  const struct {
    std::string literal;  // a JSON string, quotation marks included
    std::string text;
  } cases[] = {
      {R"("a\"b\\c\/d\be\ff\ng\rh\ti")", "a\"b\\c/d\be\ff\ng\rh\ti"},
      {R"("\u0041\u00e9\u20AC\u0000")", std::string("A\xC3\xA9\xE2\x82\xAC\0", 7)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("\ud800")", kReplacement},
      {R"("\ude00x")", kReplacement + "x"},
      {R"("\ud800\ud800\udc00")", kReplacement + "\xF0\x90\x80\x80"},
      {R"("\ud800\n")", kReplacement + "\n"},
      {"\"h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", "h\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\"\x7F\"", "\x7F"},
      {"\"\xFF\"", kReplacement},
      {"\"\x80x\"", kReplacement + "x"},
      {"\"\xE2\x82\"", kReplacement + kReplacement},     // truncated sequence
      {"\"\xC0\xAF\"", kReplacement + kReplacement},     // overlong
      {"\"\xED\xA0\x80\"", Repeat(kReplacement, 3)},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", Repeat(kReplacement, 4)},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    const std::optional<Value> value = ParseJson(c.literal);
    ASSERT_TRUE(value.has_value()) << c.literal;
    EXPECT_EQ(*value, Value(c.text)) << c.literal;
  }
}

TEST(ParseJson, RefusesTextsThatAreNotExactlyOneValue) {
  const std::string texts[] = {
      "",
      " \n",
      "\xEF\xBB\xBF{}",
      "{} x",
      "{}{}",
      "1 2",
      "{\"a\":1}\n,",
      std::string("{}\0", 3),
      "\v1",
      "\xC2\xA0" "1",
      "{",
      "{\"a\":1",
      "{\"a\"",
      "[1,",
      "[1,]",
      "{\"a\":1,}",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":}",
      "{1:2}",
      "{'a':1}",
      "{a:1}",
      "[,1]",
      "]",
      "01",
      "-01",
      "1.",
      ".5",
      "+1",
      "-",
      "1e",
      "1e+",
      "0x10",
      "NaN",
      "Infinity",
      "tru",
      "nul",
      "True",
      "\"abc",
      "\"a\nb\"",
      "\"a\tb\"",
      "\"\\x\"",
      "\"\\u12G4\"",
      "\"\\u12\"",
      "\"\\",
      "\"\\ud800\\u",
  };
  // Refused texts: empty or blank text, content after the value, leading bytes that are not JSON
  // whitespace, truncation, misplaced commas, number forms JSON lacks, misspelled literals, raw
  // control characters inside strings, and broken escapes.
  for (const auto& text : texts) {
    EXPECT_FALSE(ParseJson(text).has_value()) << text;
  }
}

TEST(ParseJson, NestingLimit) {
  const std::optional<Value> deepest = ParseJson(NestedArrays(kMaxJsonDepth));
  ASSERT_TRUE(deepest.has_value());
  std::size_t depth = 0;
  // Follows first elements until a non-list, counting list levels, to show that the accepted text
  // really nested kMaxJsonDepth deep.
  for (const Value* v = &*deepest; v->IfList() != nullptr; v = &v->AsList()[0]) {
    ++depth;
  }
  EXPECT_EQ(depth, kMaxJsonDepth);
  EXPECT_FALSE(ParseJson(NestedArrays(kMaxJsonDepth + 1)).has_value());

  // An empty innermost container counts as a level too.
  const std::string empty_inside =
      Repeat("[", kMaxJsonDepth) + Repeat("]", kMaxJsonDepth);
  EXPECT_TRUE(ParseJson(empty_inside).has_value());
  EXPECT_FALSE(ParseJson("[" + empty_inside + "]").has_value());

  // Each {"a": adds one level and the innermost {} adds one more. Example: nested_objects(1) is
  // {"a":{}}, two levels, so kMaxJsonDepth - 1 wrappers reach the limit exactly.
  const auto nested_objects = [](std::size_t depth) {
    return Repeat("{\"a\":", depth) + "{}" + Repeat("}", depth);
  };
  EXPECT_TRUE(ParseJson(nested_objects(kMaxJsonDepth - 1)).has_value());
  EXPECT_FALSE(ParseJson(nested_objects(kMaxJsonDepth)).has_value());

  // A million open brackets, and 5001 array-object pairs (10002 levels), must both come back
  // refused rather than crash the test.
  EXPECT_FALSE(ParseJson(Repeat("[", 1000000)).has_value());
  EXPECT_FALSE(ParseJson(Repeat("[{\"a\":", 5001) + "1" + Repeat("}]", 5001))
                   .has_value());
}

// Well-formed objects store their members; a top-level null clears the
// target; every configuration file that gives start-up no configuration
// stores nothing else.
TEST(DecodeJson, StoresOnlyAWellFormedObjectOrNull) {
  // The "keep" entry shows that a decoded object merges into the target instead of replacing it.
  const Document before{{"keep", "k"}, {"db", "old"}};
  const struct {
    std::string text;
    Document after;
  } cases[] = {
      {R"({"db":"new","size":5})", {{"keep", "k"}, {"db", "new"}, {"size", 5.0}}},
      {R"({"db":"a","db":"b"})", {{"keep", "k"}, {"db", "b"}}},
      {"null", {}},
      {" null ", {}},
  };
  for (const auto& c : cases) {
    Document target = before;
    DecodeJson(c.text, target);
    EXPECT_EQ(target, c.after) << c.text;
  }
  for (const auto& files : {testsupport::MalformedConfigFiles(),
                            testsupport::NonObjectConfigFiles()}) {
    for (const testsupport::ConfigCase& c : files) {
      Document target = before;
      DecodeJson(c.content, target);
      EXPECT_EQ(target, c.content == "null" ? Document{} : before) << c.name;
    }
  }
}

// Found by fuzzing: a text refused for nesting one level too deep leaves the
// target alone, on a stack far smaller than recursion over it would need.
TEST(DecodeJson, OneLevelTooDeepOnASmallStackLeavesTheTargetAlone) {
  testsupport::OnSmallStack(256 * 1024, [] {
    Document target{{"kept", "yes"}};
    // The outer object is one level and the arrays add kMaxJsonDepth more, one past the limit.
    DecodeJson("{\"a\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') +
                   "}",
               target);
    EXPECT_EQ(target, (Document{{"kept", "yes"}}));
  });
}

}  // namespace
}  // namespace util
