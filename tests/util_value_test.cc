/*
 * Checks the value model: FormatValue's text for each kind, Document's member order, Failure on a
 * wrong-kind access, deep copies, ObjectId hex text, and values nested to kMaxJsonDepth. Each test
 * builds its own values, so no state is shared between them. The deep test parses, copies,
 * assigns, compares, formats, edits and destroys its values inside one OnSmallStack callback.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tests/support/small_stack.h"
#include "util/failure.h"
#include "util/json.h"
#include "util/value.h"

namespace util {
namespace {

// The cases show that doubles keep their shortest digits (123456.75 stays whole) and switch to
// exponent form once the decimal exponent reaches 6 (1000000 gives 1e+06) or falls below -4
// (0.00001 gives 1e-05, while 0.0001 stays). Document keys come out sorted bytewise, so "B"
// precedes "b" and "Z" precedes "a", at every level of nesting.
TEST(FormatValue, DefaultForms) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    Value value;
    const char* written;
  } cases[] = {
      {Value(5.0), "5"},
      {Value(123456.0), "123456"},
      {Value(1000000.0), "1e+06"},
      {Value(0.00001), "1e-05"},
      {Value(0.0001), "0.0001"},
      {Value(0.5), "0.5"},
      {Value(123456.75), "123456.75"},
      {Value(1.5e6), "1.5e+06"},
      {Value(2.5e-5), "2.5e-05"},
      {Value(1e100), "1e+100"},
      {Value(-2.0), "-2"},
      {Value(inf), "+Inf"},
      {Value(-inf), "-Inf"},
      {Value(std::nan("")), "NaN"},
      {Value(), "<nil>"},
      {Value(true), "true"},
      {Value(std::int32_t{-7}), "-7"},
      {Value(std::int64_t{9000000000}), "9000000000"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(""), ""},
      {Value("a b\n"), "a b\n"},
      {Value(List{}), "[]"},
      {Value(Document{}), "map[]"},
      {Value(List{Value(1), Value(List{Value("x"), Value()})}), "[1 [x <nil>]]"},
      {Value(Document{{"db", "x"}, {"addr", "y"}, {"size", 5.0}}),
       "map[addr:y db:x size:5]"},
      {Value(Document{{"b", Document{{"Z", 1}, {"a", List{}}}}, {"B", 2}}),
       "map[B:2 b:map[Z:1 a:[]]]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatValue(c.value), c.written);
  }
}

TEST(Document, KeepsInsertionOrderAndReplacesInPlace) {
  // Set on an existing key keeps its place, a second Erase of the same key reports false, and a
  // new key is appended, so the order becomes a, c, d.
  Document doc{{"b", 1}, {"a", 2}, {"c", 3}};
  doc.Set("a", "two");
  ASSERT_TRUE(doc.Erase("b"));
  EXPECT_FALSE(doc.Erase("b"));
  doc.Set("d", 4);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(doc.At("a"), Value("two"));
  EXPECT_EQ(*doc.Find("d"), Value(4));
  EXPECT_THROW(doc.At("b"), Failure);
}

// Copying a Value duplicates nested documents, so editing the copy leaves the original at 1.
TEST(Value, WrongKindIsAFailureAndCopiesAreDeep) {
  Value nested(Document{{"inner", Document{{"x", 1}}}});
  EXPECT_THROW(nested.AsList(), Failure);
  EXPECT_THROW(Value("text").AsDocument(), Failure);
  Value copy = nested;
  copy.AsDocument().At("inner").AsDocument().Set("x", 2);
  EXPECT_EQ(nested.AsDocument().At("inner").AsDocument().At("x"), Value(1));
  // Equality compares kinds as well as numbers, so int32 1 and int64 1 differ.
  EXPECT_FALSE(Value(std::int32_t{1}) == Value(std::int64_t{1}));
}

TEST(ObjectId, HexRoundTrip) {
  // FromHex accepts upper-case digits while Hex writes lower case. Text of 23 or 25 digits, or
  // text with a letter that is not a hex digit, gives no id.
  auto id = ObjectId::FromHex("5F0A1B2C3D4E5F60718293A4");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Hex(), "5f0a1b2c3d4e5f60718293a4");
  EXPECT_EQ(ObjectId::FromHex("5f0a1b2c3d4e5f60718293a4"), id);
  for (const char* bad : {"", "5f0a1b2c3d4e5f60718293a", "5f0a1b2c3d4e5f60718293a4b",
                          "zf0a1b2c3d4e5f60718293a4"}) {
    EXPECT_FALSE(ObjectId::FromHex(bad).has_value()) << bad;
  }
  EXPECT_EQ(ObjectId{}.Hex(), std::string(24, '0'));
}

// Found by fuzzing: values nested as deep as the JSON reader allows are
// copied, compared, formatted and destroyed on a stack far smaller than
// recursion over them would need.
TEST(Value, DeepValuesCopyCompareFormatAndDestroyWithoutRecursion) {
  const std::size_t depth = kMaxJsonDepth;
  std::string objects;
  std::string objects_formatted;
  for (std::size_t i = 0; i < depth - 2; ++i) {
    objects += "{\"k\":";
    objects_formatted += "map[k:";
  }
  // With a depth of 4 the text is {"k":{"k":[1,{"x":null}]}}: two wrapping objects, the array and
  // the object inside it make four levels, and both kinds of container appear at the bottom.
  objects += "[1,{\"x\":null}]" + std::string(depth - 2, '}');
  // FormatValue writes a document as map[...], so each object closes with ']'.
  objects_formatted += "[1 map[x:<nil>]]" + std::string(depth - 2, ']');
  const struct {
    const char* name;
    std::string text;
    std::string formatted;
  } cases[] = {
      {"arrays", std::string(depth, '[') + std::string(depth, ']'),
       std::string(depth, '[') + std::string(depth, ']')},
      {"objects", objects, objects_formatted},
  };
  for (const auto& c : cases) {
    testsupport::OnSmallStack(256 * 1024, [&] {
      std::optional<Value> parsed = ParseJson(c.text);
      ASSERT_TRUE(parsed) << c.name;
      // The copy constructor and the copy assignment below are both exercised on the deep value.
      Value copy = *parsed;
      EXPECT_TRUE(copy == *parsed) << c.name;
      Value assigned;
      assigned = copy;
      EXPECT_TRUE(assigned == *parsed) << c.name;
      EXPECT_EQ(FormatValue(copy), c.formatted) << c.name;
      // A member replaced deep inside makes the copies differ.
      Value* inner = &assigned;
      // For the arrays case this walks down to the innermost empty list, and the document loop
      // does not run. For the objects case only the document loop runs, stopping at the array
      // [1,{"x":null}], which is then replaced.
      while (inner->kind() == Kind::kList && !inner->AsList().empty()) {
        inner = &inner->AsList().front();
      }
      while (inner->kind() == Kind::kDocument && inner->AsDocument().Has("k")) {
        inner = &inner->AsDocument().At("k");
      }
      *inner = Value("changed");
      EXPECT_FALSE(assigned == *parsed) << c.name;
      // Copies, the parsed value and the assigned one all go out of scope
      // here, each destroyed on this small stack.
    });
  }
}

}  // namespace
}  // namespace util
