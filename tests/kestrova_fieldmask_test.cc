/*
 * Checks how calculateFlag turns a document's keys into a 64-bit mask, using a FieldPositions
 * table built from a list of name and sort entries. Each entry with a text name and a 32-bit sort
 * from 1 to 64 sets bit sort - 1 when one of the document's keys matches its name. MaskOf builds
 * that document from the keys and a FieldPositions from the list, walks the document from its
 * first key, and returns the mask as decimal text. The second test checks which entries
 * FieldPositions keeps as unplaceable.
 */
#include "kestrova/fieldmask.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "mongodb/bson_codec.h"

namespace job {
namespace {

using util::Document;
using util::List;
using util::Value;

// Entries keep their given order, which the unplaceable list follows.
List FieldList(const std::vector<Document>& entries) {
  List list;
  for (const Document& entry : entries) list.push_back(Value(entry));
  return list;
}

// The sort must be a 32-bit integer; the same entry written with an int64 sort takes no part in
// the mask.
Document Entry(const std::string& name, std::int32_t sort) {
  return Document{{"name", name}, {"sort", sort}};
}

// The mask of tag information holding `keys`.
std::string MaskOf(const List& field_list, const std::vector<std::string>& keys) {
  // Each key is appended with the value 1, in the given order, so the iterator below starts at the
  // first key.
  mongodb::Bson marked;
  for (const std::string& key : keys) BSON_APPEND_INT32(marked.get(), key.c_str(), 1);
  const FieldPositions positions(field_list);
  bson_iter_t walk;
  bson_iter_init(&walk, marked.get());
  // For example, "a" listed at sorts 1 and 4 gives 1 + 8 = 9.
  return std::to_string(calculateFlag(walk, positions));
}

TEST(FieldMask, EachKeySetsTheBitsOfItsEntries) {
  std::vector<Document> many;
  for (std::int32_t position = 1; position <= 64; ++position) {
    many.push_back(Entry("f" + std::to_string(position), position));
  }
  const List sixty_four = FieldList(many);
  const struct {
    const char* what;
    List field_list;
    std::vector<std::string> keys;
    // Each expected mask is written as decimal text, so the top bit compares as
    // 9223372036854775808.
    std::string mask;
  } cases[] = {
      {"first and third position", FieldList({Entry("a", 1), Entry("b", 2), Entry("c", 3)}),
       {"a", "c"}, "5"},
      {"keys the list does not name add nothing", FieldList({Entry("a", 1)}), {"x", "a", "y"},
       "1"},
      {"no keys", FieldList({Entry("a", 1)}), {}, "0"},
      {"a name listed twice sets both bits", FieldList({Entry("a", 1), Entry("a", 4)}), {"a"},
       "9"},
      {"positions above 64 add nothing", FieldList({Entry("a", 64), Entry("b", 65)}),
       {"a", "b"}, std::to_string(std::uint64_t{1} << 63)},
      {"the smallest 32-bit position adds nothing",
       FieldList({Entry("a", std::numeric_limits<std::int32_t>::min()), Entry("b", 2)}),
       {"a", "b"}, "2"},
      {"entries without a text name or a 32-bit position take no part",
       FieldList({Document{{"name", 7}, {"sort", 1}}, Document{{"name", "a"}, {"sort", "2"}},
                  Document{{"name", "a"}, {"sort", std::int64_t{3}}}, Document{{"sort", 4}},
                  Entry("b", 5)}),
       {"a", "b", "7"}, "16"},
      {"every one of 64 names is found", sixty_four,
       {"f1", "f2", "f13", "f40", "f63", "f64"},
       std::to_string((std::uint64_t{1} << 0) | (std::uint64_t{1} << 1) |
                      (std::uint64_t{1} << 12) | (std::uint64_t{1} << 39) |
                      (std::uint64_t{1} << 62) | (std::uint64_t{1} << 63))},
      {"positions of 0 or below add nothing, and the other entries count",
       FieldList({Entry("ok", 1), Entry("late", -2), Entry("early", 0), Entry("late", 3)}),
       {"early", "late", "ok"}, "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MaskOf(c.field_list, c.keys), c.mask);
  }
}

// Only the entries that would have set a bit but for a position of 0 or
// below are kept to be named, each once, in list order.
TEST(FieldMask, EntriesAtPositionsOfZeroOrBelowAreKeptInListOrder) {
  // Of these entries, INT32_MIN itself, 65, a numeric name and an int64 sort are not kept;
  // INT32_MIN + 1 is kept.
  const FieldPositions positions(FieldList(
      {Entry("late", -2), Entry("ok", 1), Entry("zero", 0), Entry("late", 0),
       Entry("wraps", std::numeric_limits<std::int32_t>::min()), Entry("far", 65),
       Entry("lowest", std::numeric_limits<std::int32_t>::min() + 1),
       Document{{"name", 7}, {"sort", 0}}, Document{{"name", "wide"}, {"sort", std::int64_t{0}}}}));
  std::vector<std::string> named;
  for (const FieldPositions::Unplaceable& entry : positions.unplaceable()) {
    named.push_back(entry.name + " " + std::to_string(entry.position));
  }
  // "late" appears twice because each entry is kept once, not each name.
  EXPECT_EQ(named, (std::vector<std::string>{"late -2", "zero 0", "late 0",
                                             "lowest -2147483647"}));
  // A list whose positions are all in range keeps no entry.
  EXPECT_EQ(FieldPositions(FieldList({Entry("ok", 1)})).unplaceable().size(), 0u);
}

}  // namespace
}  // namespace job
