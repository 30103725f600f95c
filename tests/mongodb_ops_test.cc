/*
 * Exercises the find, update and save operations of a MongodbSim handle against a live store
 * registered for this test binary. Tests seed records through a direct driver client, call the
 * handle, and read the stored records back through that same client, so the handle's results can
 * be compared with what the store actually holds. Captured stderr checks the labelled failure
 * lines and the catch-all messages. Other tests replace or reset the handle's client, set a past
 * deadline, or hold every slot with OneCall, and then check failure reports through OpFailure and
 * the order in which waiting operations run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "mongodb/bson_codec.h"
#include "mongodb/mongodb.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/store_client.h"
#include "tests/support/store_environment.h"
#include "tests/support/store_handle.h"

namespace mongodb {
namespace {

using testsupport::MessageOf;
using testsupport::StderrCapture;
using util::Document;
using util::List;
using util::ObjectId;
using util::Value;

// Held in a namespace-scope constant so that the registration runs during static initialisation,
// before any test body calls testsupport::Store().
const auto* const stores = testsupport::RegisterStores(1);

// Every Ops test and every handle made by Handle() below works in this database.
constexpr char kDb[] = "opstest";
// The same identifier in lower and upper case; the tests show that the handle accepts either form.
const char kHex[] = "64b7f0a1c2d3e4f506172839";
const char kHexUpper[] = "64B7F0A1C2D3E4F506172839";
// The message that the tests expect from the catch-all when the handle's client has been reset.
const char kNoClient[] = "the store handle has no client";

// Dereferences the optional without checking it, so callers must pass a valid 24-digit hex string.
ObjectId Id(const char* hex) { return *ObjectId::FromHex(hex); }

// `size` is the number of slots the handle has; the tests read it back through pool->in_use() and
// fill it with HoldSlots.
std::unique_ptr<MongodbSim> Handle(const std::string& addr, std::int64_t size) {
  return testsupport::OpenHandle(addr, kDb, size);
}

// Reduces each captured line to the part MessageOf returns, so comparisons do not depend on the
// rest of the log line.
std::vector<std::string> Messages(const StderrCapture& capture) {
  std::vector<std::string> messages;
  for (const auto& line : capture.Lines()) messages.push_back(MessageOf(line));
  return messages;
}

// The messages that begin with `label` and a space.
std::vector<std::string> Labelled(const StderrCapture& capture, const std::string& label) {
  std::vector<std::string> found;
  for (const auto& message : Messages(capture)) {
    // rfind at position 0 tests for a prefix; substr then drops the label and its space, so
    // "SaveError boom" with label "SaveError" yields "boom".
    if (message.rfind(label + " ", 0) == 0) found.push_back(message.substr(label.size() + 1));
  }
  return found;
}

// Waits for the catch-all's failure line `message` and lets its trace land.
void ExpectCatchAll(const StderrCapture& capture, const std::string& message) {
  // WaitFor rechecks the captured lines until one of them matches exactly; the capture text is
  // printed on failure to show what arrived instead.
  EXPECT_TRUE(capture.WaitFor([&](const auto& lines) {
    for (const auto& line : lines) {
      if (MessageOf(line) == message) return true;
    }
    return false;
  })) << "no line \"" << message << "\" in:\n"
      << capture.Text();
  // Settling here makes any trace lines that follow the message part of the capture before the
  // caller counts messages.
  capture.Settle();
}

// Checks `done` once a millisecond for up to 20 seconds, then checks it one last time so a
// condition met during the final sleep still counts.
bool PollUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Each test starts on empty databases, with a fresh two-slot handle and a separate driver client
// for seeding and checking.
class Ops : public ::testing::Test {
 protected:
  void SetUp() override {
    direct_ = std::make_unique<testsupport::StoreClient>(testsupport::Store().address());
    // Dropping everything first means no test sees records left over from an earlier test.
    direct_->DropAllDatabases();
    h_ = Handle(testsupport::Store().address(), 2);
  }

  // Records written and read straight through the driver, in natural order.
  void Seed(const std::string& coll, const std::vector<Document>& records) {
    direct_->InsertMany(kDb, coll, records);
  }
  // Reads through the direct client, not through h_, so the test checks what the store holds
  // rather than what the handle reports.
  std::vector<Document> Stored(const std::string& coll) { return direct_->FindAll(kDb, coll); }
  // Generated identifiers differ from run to run, so they are removed to let records be compared
  // by content alone.
  std::vector<Document> StoredWithoutIds(const std::string& coll) {
    std::vector<Document> records = Stored(coll);
    for (Document& record : records) record.Erase("_id");
    return records;
  }

  // Records {n: 1} .. {n: count}, inserted in that order.
  void SeedNumbered(const std::string& coll, int count) {
    std::vector<Document> records;
    for (int n = 1; n <= count; ++n) records.push_back(Document{{"n", n}});
    Seed(coll, records);
  }

  // The handle under test.
  std::unique_ptr<MongodbSim> h_;
  // Driver client used to seed records and read them back without going through h_.
  std::unique_ptr<testsupport::StoreClient> direct_;
};

// Assumes that each element is a document with an int32 "n", as SeedNumbered writes them.
std::vector<int> Numbers(const List& records) {
  std::vector<int> numbers;
  for (const Value& record : records) numbers.push_back(record.AsDocument().At("n").AsInt32());
  return numbers;
}

// In single mode the result is always one element: an empty document when nothing matches, and
// otherwise the first sorted match, whatever start and limit are.
TEST_F(Ops, FindSingleModeGivesOneElementAndIgnoresStartAndLimit) {
  SeedNumbered("nums", 3);
  StderrCapture capture;
  Value nothing;
  Value no_match("{'n':99}");
  // The arguments after the collection are filter, sort, projection, the single flag, start and
  // limit, in the way these tests use them.
  std::optional<List> found = h_->Find("nums", no_match, nothing, nothing, true, 0, 0);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, List{Value(Document{})});

  Value all;
  Value descending("{'n':-1}");
  Value only_n("{'n':1,'_id':0}");
  // With start 2 and limit 1 ignored, the descending sort puts {n:3} first, and the projection
  // cuts it down to n alone.
  found = h_->Find("nums", all, descending, only_n, true, 2, 1);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, List{Value(Document{{"n", 3}})});
  // Neither a miss nor a hit writes anything to stderr.
  EXPECT_EQ(capture.Text(), "");
}

// Each case pairs start and limit with the numbers expected back from 12 records sorted ascending.
TEST_F(Ops, FindListModePassesSkipAndLimitOnlyFromStartZero) {
  SeedNumbered("nums", 12);
  const struct {
    std::int64_t start;
    std::int64_t limit;
    std::vector<int> numbers;
  } cases[] = {
      {-1, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {-3, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {0, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {3, 2, {4, 5}},
      {11, 5, {12}},
      {0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  // A negative start ignores the limit and returns all 12. Start 3 with limit 2 skips three and
  // returns 4 and 5. Start 11 with limit 5 reaches only 12. Limit 0 returns everything.
  for (const auto& c : cases) {
    Value query;
    Value ascending(Document{{"n", 1}});
    Value fields;
    const std::optional<List> found =
        h_->Find("nums", query, ascending, fields, false, c.start, c.limit);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(Numbers(*found), c.numbers) << "start " << c.start << " limit " << c.limit;
  }
}

// These records cover an ObjectId, an integer and a text identifier, a nested list, an int64
// beyond 32 bits and a null, so each kind must survive being read back.
TEST_F(Ops, FindWithNothingGivesEveryRecordWhole) {
  const std::vector<Document> records = {
      Document{{"_id", Id(kHex)}, {"s", "a"}, {"v", Document{{"k", List{Value(1), Value("x")}}}}},
      Document{{"_id", 7}, {"n", std::int64_t{1} << 40}},
      Document{{"_id", "text id"}, {"b", true}, {"nothing", nullptr}},
  };
  Seed("whole", records);
  Value nothing;
  const std::optional<List> found = h_->Find("whole", nothing, nothing, nothing, false, -1, 0);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), records.size());
  // Results come back in insertion order and equal the seeded documents field for field.
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ((*found)[i].AsDocument(), records[i]);

  Value missing;
  // A collection that does not exist gives an empty list, not an absent result.
  const std::optional<List> none = h_->Find("missing", missing, missing, missing, false, 0, 10);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(Ops, FindFilterTextConvertsTheIdentifier) {
  Seed("ids", {Document{{"_id", Id(kHex)}, {"n", 1}, {"s", "x"}},
               Document{{"_id", ObjectId{}}, {"n", 2}}});
  // The filter is text whose _id is upper-case hex; the match on the ObjectId record shows that
  // the text is converted into an identifier.
  Value by_id(std::string("{'_id':'") + kHexUpper + "'}");
  Value nothing;
  Value only_s("{'s':1}");
  const std::optional<List> found = h_->Find("ids", by_id, nothing, only_s, false, -1, 0);
  ASSERT_TRUE(found.has_value());
  // The store returns _id unless the projection excludes it, so the projection {'s':1} still
  // yields _id together with s.
  EXPECT_EQ(*found, List{Value(Document{{"_id", Id(kHex)}, {"s", "x"}})});
}

TEST_F(Ops, FindWhoseArgumentDoesNotNormaliseIsNoMatch) {
  SeedNumbered("nums", 2);
  StderrCapture capture;
  // An "$in" that holds a list under _id cannot be normalised; the catch-all message names it
  // below.
  Value bad("{'_id':{'$in':['a']}}");
  Value nothing;
  // As a filter it gives the empty no-match list.
  std::optional<List> found = h_->Find("nums", bad, nothing, nothing, false, -1, 0);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  // The same value in the sort position gives the single-mode no-match result, [{}].
  found = h_->Find("nums", nothing, bad, nothing, true, -1, 0);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, List{Value(Document{})});
  ExpectCatchAll(capture, "\"_id\" condition \"$in\" holds list, not text");
}

TEST_F(Ops, FindByIdInEitherCaseFindsTheRecord) {
  Seed("byid", {Document{{"_id", Id(kHex)}, {"n", 1}, {"s", "x"}}});
  StderrCapture capture;
  Value nothing;
  Value only_s("{'s':1,'_id':0}");
  // Without a projection the whole record comes back; the upper-case call below also applies a
  // projection that drops _id.
  std::optional<Document> found = h_->FindById("byid", kHex, nothing);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (Document{{"_id", Id(kHex)}, {"n", 1}, {"s", "x"}}));
  found = h_->FindById("byid", kHexUpper, only_s);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (Document{{"s", "x"}}));
  found = h_->FindById("byid", "000000000000000000000000", nothing);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(capture.Text(), "");
}

// The record as the store sent it, by its identifier's text or by the
// identifier itself, is the one FindById decodes; none where it gives none.
TEST_F(Ops, FindBsonByIdGivesWhatFindByIdDecodes) {
  Seed("bsonbyid", {Document{{"_id", Id(kHex)}, {"n", 1}, {"s", "x"}, {"n", 2}}});
  StderrCapture capture;
  // Each combination of projection and identifier is checked, including an identifier that finds
  // nothing.
  for (const char* projection : {"", "{'s':1,'_id':0}"}) {
    for (const char* id : {kHex, "000000000000000000000000"}) {
      SCOPED_TRACE(std::string(id) + " " + projection);
      // An empty projection string stands for a null Value, the same as passing nothing.
      Value fields = *projection == '\0' ? Value() : Value(projection);
      const std::optional<Document> decoded = h_->FindById("bsonbyid", id, fields);
      ASSERT_TRUE(decoded.has_value());
      // FindBsonById is checked in both of its overloads, one taking text and one taking an
      // ObjectId.
      for (const bool by_identifier : {false, true}) {
        const std::optional<OwnedBson> found =
            by_identifier ? h_->FindBsonById("bsonbyid", Id(id), fields)
                          : h_->FindBsonById("bsonbyid", id, fields);
        ASSERT_TRUE(found.has_value());
        // An empty decoded document means nothing was found, and in that case the raw result must
        // hold a null pointer.
        if (decoded->empty()) {
          EXPECT_EQ(found->get(), nullptr);
          continue;
        }
        ASSERT_NE(found->get(), nullptr);
        Document record;
        std::string error;
        // Decoding the raw BSON must give exactly the document FindById returned.
        ASSERT_TRUE(DecodeDocument(found->get(), record, &error)) << error;
        EXPECT_EQ(record, *decoded);
      }
    }
  }
  EXPECT_EQ(capture.Text(), "");
}

// Run on a handle without a client: reaching for the store would end in
// the catch-all with no result.
TEST_F(Ops, FindByIdRefusesTextThatIsNoIdentifierWithoutTouchingTheStore) {
  // With the client gone, any store access would end in the catch-all; a single "_id error" line
  // therefore shows the text was rejected before the store was reached.
  h_->C.reset();
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {"", "the provided hex string is not a valid ObjectID"},
      {"64b7f0a1c2d3e4f50617283", "hex string has an odd length"},
      {"64z7f0a1c2d3e4f506172839", "invalid byte in hex string: U+007A 'z'"},
      {"64b7f0a1c2d3e4f506172839x", "invalid byte in hex string: U+0078 'x'"},
      {"64b7f0a1c2d3e4f5061728390a", "the provided hex string is not a valid ObjectID"},
      {"64b7 f0a1", "invalid byte in hex string: U+0020 ' '"},
      {std::string("64\x01"), "invalid byte in hex string: U+0001"},
      {"64\xc3\xa9", "invalid byte in hex string: U+00C3 '\xc3\x83'"},
  };
  // The cases cover empty text, 23 digits, non-hex bytes, a trailing extra byte, 26 valid digits,
  // a space, a control byte shown with no glyph, and a multi-byte sequence reported by its first
  // byte alone.
  for (const auto& c : cases) {
    StderrCapture capture;
    Value nothing;
    const std::optional<Document> found = h_->FindById("byid", c.text, nothing);
    ASSERT_TRUE(found.has_value()) << c.text;
    EXPECT_TRUE(found->empty());
    EXPECT_EQ(Messages(capture), std::vector<std::string>{"_id error " + c.fault}) << c.text;
  }
  // No refusal leaves a slot taken.
  EXPECT_EQ(h_->pool->in_use(), 0);
}

// The Update arguments are filter, update, upsert and multi. A miss without upsert counts as
// success and writes nothing, with multi or without it.
TEST_F(Ops, UpdateWithoutUpsertOnNoMatchWritesNothing) {
  SeedNumbered("nums", 1);
  StderrCapture capture;
  Value no_match("{'n':5}");
  Value set(Document{{"$set", Document{{"s", "x"}}}});
  EXPECT_TRUE(h_->Update("nums", no_match, set, false, false));
  EXPECT_TRUE(h_->Update("nums", no_match, set, false, true));
  ASSERT_EQ(Stored("nums").size(), 1u);
  EXPECT_FALSE(Stored("nums")[0].Has("s"));
  EXPECT_EQ(capture.Text(), "");
}

// Upsert on a text _id filter inserts a record under the converted ObjectId.
TEST_F(Ops, UpdateUpsertOnAnIdFilterInsertsThatId) {
  Value by_id(std::string("{'_id':'") + kHex + "'}");
  // The uint64 mask is stored as int64, and the stored record shows 5 as int64.
  Value set(Document{{"$set", Document{{"s", "x"}, {"mask", std::uint64_t{5}}}}});
  EXPECT_TRUE(h_->Update("up", by_id, set, true, false));
  EXPECT_EQ(Stored("up"),
            (std::vector<Document>{{{"_id", Id(kHex)}, {"s", "x"}, {"mask", std::int64_t{5}}}}));
}

TEST_F(Ops, UpdateMultiChangesEveryMatchAndOtherwiseOne) {
  // The databases are dropped at the start of each pass so that both passes begin with three g:1
  // records and one g:2 record.
  for (const bool multi : {false, true}) {
    direct_->DropAllDatabases();
    Seed("group", {Document{{"g", 1}}, Document{{"g", 1}}, Document{{"g", 1}},
                   Document{{"g", 2}}});
    Value group(Document{{"g", 1}});
    Value mark(Document{{"$set", Document{{"done", 1}}}});
    EXPECT_TRUE(h_->Update("group", group, mark, false, multi));
    int marked = 0;
    for (const Document& record : Stored("group")) {
      if (record.Has("done")) {
        ++marked;
        EXPECT_EQ(record.At("g"), Value(1));
      }
    }
    // Without multi, only one of the three matches is marked.
    EXPECT_EQ(marked, multi ? 3 : 1);
  }
}

// Each refusal logs exactly one message, labelled "更新错误", and nothing is written even though
// upsert is set.
TEST_F(Ops, UpdateRefusalsAreLoggedBehindTheLabel) {
  SeedNumbered("nums", 1);
  const struct {
    const char* name;
    Value q;
    Value u;
    // A text starting with "..." is compared only as the tail of the logged line.
    std::string text;  // the whole text, or its end after "..."
  } cases[] = {
      {"nothing as update", Value(), Value(), "update document must have at least one element"},
      {"empty text", Value(), Value("{}"), "update document must have at least one element"},
      {"ordinary field", Value(), Value(Document{{"n", 2}}),
       "update document must contain key beginning with '$'"},
      {"ordinary field first", Value(), Value(Document{{"n", 2}, {"$set", Document{{"n", 3}}}}),
       "update document must contain key beginning with '$'"},
      {"mask beyond int64", Value(),
       Value(Document{{"$set", Document{{"mask", std::uint64_t{1} << 63}}}}),
       "...9223372036854775808 overflows int64"},
  };
  for (const auto& c : cases) {
    StderrCapture capture;
    Value q = c.q;
    Value u = c.u;
    EXPECT_FALSE(h_->Update("nums", q, u, true, false)) << c.name;
    const std::vector<std::string> lines = Labelled(capture, "更新错误");
    ASSERT_EQ(lines.size(), 1u) << c.name << ":\n" << capture.Text();
    if (c.text.rfind("...", 0) == 0) {
      const std::string tail = c.text.substr(3);
      // The min() keeps substr in range if the logged line is shorter than the expected tail.
      EXPECT_EQ(lines[0].substr(lines[0].size() - std::min(lines[0].size(), tail.size())), tail)
          << lines[0];
    } else {
      EXPECT_EQ(lines[0], c.text) << c.name;
    }
    // Only the labelled line appears; the catch-all writes nothing for these cases.
    EXPECT_EQ(Messages(capture).size(), 1u) << capture.Text();
  }
  EXPECT_EQ(StoredWithoutIds("nums"), (std::vector<Document>{Document{{"n", 1}}}));
}

TEST_F(Ops, UpdateWhoseFilterDoesNotNormaliseIsRefused) {
  SeedNumbered("nums", 1);
  StderrCapture capture;
  Value bad("{'_id':{'$in':['a']}}");
  Value set(Document{{"$set", Document{{"s", "x"}}}});
  // The filter fails in the catch-all, which names the bad condition, and then a labelled line
  // follows; the record stays as it was even with upsert and multi.
  EXPECT_FALSE(h_->Update("nums", bad, set, true, true));
  ExpectCatchAll(capture, "\"_id\" condition \"$in\" holds list, not text");
  EXPECT_EQ(Labelled(capture, "更新错误"),
            std::vector<std::string>{"the filter could not be normalised"});
  EXPECT_EQ(StoredWithoutIds("nums"), (std::vector<Document>{Document{{"n", 1}}}));
}

// Three records with distinct identifiers; each case below must mark exactly the record whose n it
// names.
TEST_F(Ops, UpdateByIdFiltersOnTheIdentifier) {
  Seed("marks", {Document{{"_id", Id(kHex)}, {"n", 1}},
                 Document{{"_id", ObjectId{}}, {"n", 2}},
                 Document{{"_id", Id("64b7f0a1c2d3e4f50617283a")}, {"n", 3}}});
  StderrCapture capture;
  const struct {
    Value id;
    int n;
  } cases[] = {
      {Value(kHexUpper), 1},
      {Value("abc"), 2},
      {Value(Id("64b7f0a1c2d3e4f50617283a")), 3},
  };
  for (const auto& c : cases) {
    const std::string hit = "hit" + std::to_string(c.n);
    Value set(Document{{"$set", Document{{hit, true}}}});
    EXPECT_TRUE(h_->UpdateById("marks", c.id, set)) << util::FormatValue(c.id);
    for (const Document& record : Stored("marks")) {
      // A record carries the hit field exactly when its n matches the case, so no other record is
      // touched.
      EXPECT_EQ(record.Has(hit), record.At("n") == Value(c.n)) << util::FormatValue(record);
    }
  }
  Value refused(Document{{"plain", 1}});
  // An update without a "$" operator gives exactly one "UpdateByIdError" line and no other
  // message.
  EXPECT_FALSE(h_->UpdateById("marks", "64b7f0a1c2d3e4f50617283b", refused));
  EXPECT_EQ(Labelled(capture, "UpdateByIdError"),
            std::vector<std::string>{"update document must contain key beginning with '$'"});
  EXPECT_EQ(Messages(capture).size(), 1u) << capture.Text();
}

// Updates to "user" get an auto_updatetime in epoch seconds as an int64, written into the caller's
// own update document too; updates to "other" get no such field.
TEST_F(Ops, UserUpdatesCarryTheStampToTheStore) {
  Seed("user", {Document{{"_id", Id(kHex)}, {"n", 1}}});
  Seed("other", {Document{{"_id", Id(kHex)}, {"n", 1}}});
  // Taken before the updates, so it is a lower bound for any stamp they write.
  const std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  Value by_id(Document{{"_id", Id(kHex)}});
  Value update(Document{{"$set", Document{{"a", 1}}}});
  EXPECT_TRUE(h_->Update("user", by_id, update, false, false));
  const Value* stamp = update.AsDocument().At("$set").AsDocument().Find("auto_updatetime");
  ASSERT_NE(stamp, nullptr) << "the caller's own update document is stamped";
  EXPECT_GE(stamp->AsInt64(), before);
  Value increment(Document{{"$inc", Document{{"n", 1}}}});
  // An "$inc" through UpdateById must also reach the store; n goes from 1 to 2.
  EXPECT_TRUE(h_->UpdateById("user", Value(kHex), increment));
  Value plain(Document{{"$set", Document{{"a", 1}}}});
  EXPECT_TRUE(h_->Update("other", by_id, plain, false, false));

  const std::vector<Document> user = Stored("user");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].At("n"), Value(2));
  EXPECT_EQ(user[0].At("a"), Value(1));
  ASSERT_EQ(user[0].At("auto_updatetime").kind(), util::Kind::kInt64);
  EXPECT_GE(user[0].At("auto_updatetime").AsInt64(), before);
  EXPECT_FALSE(Stored("other")[0].Has("auto_updatetime"));
  // The caller's update for "other" is left unchanged.
  EXPECT_FALSE(plain.AsDocument().At("$set").AsDocument().Has("auto_updatetime"));

  // An update of "user" that is no document cannot be stamped: the catch-all
  // takes it and no label line follows.
  StderrCapture capture;
  Value nothing;
  // A null update cannot take the stamp, so the call ends in the catch-all before any labelled
  // refusal.
  EXPECT_FALSE(h_->Update("user", by_id, nothing, false, false));
  ExpectCatchAll(capture, "cannot store an entry into the null document");
  EXPECT_TRUE(Labelled(capture, "更新错误").empty());
}

// True only for 24 characters drawn from lower-case hex digits, the form Save returns its
// identifier in.
bool IsLowerHexId(const std::string& text) {
  return text.size() == 24 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Save overwrites any _id with a fresh ObjectId in the caller's document and returns it as hex, so
// saving the same document twice stores two records.
TEST_F(Ops, SaveSetsANewIdentifierInTheCallersDocument) {
  Value record(Document{{"_id", "old"}, {"s", "x"}});
  const std::string first = h_->Save("saved", record);
  ASSERT_TRUE(IsLowerHexId(first)) << first;
  EXPECT_EQ(record.AsDocument().At("_id"), Value(Id(first.c_str())));
  const std::string second = h_->Save("saved", record);
  ASSERT_TRUE(IsLowerHexId(second)) << second;
  EXPECT_NE(first, second);
  EXPECT_EQ(record.AsDocument().At("_id"), Value(Id(second.c_str())));
  EXPECT_EQ(Stored("saved"),
            (std::vector<Document>{{{"_id", Id(first.c_str())}, {"s", "x"}},
                                   {{"_id", Id(second.c_str())}, {"s", "x"}}}));
}

TEST_F(Ops, SaveOfWhatReadsAsAnEmptyDocumentStoresOnlyTheId) {
  // An empty document, JSON array text, non-JSON text and empty text each read as an empty
  // document, so only the new _id is stored.
  const Value records[] = {Value(Document{}), Value("[1,2]"), Value("not json"), Value("")};
  for (const Value& original : records) {
    // Dropped on each pass, so each stored list holds one record.
    direct_->DropAllDatabases();
    Value record = original;
    const std::string id = h_->Save("saved", record);
    ASSERT_TRUE(IsLowerHexId(id)) << util::FormatValue(original);
    EXPECT_EQ(Stored("saved"), (std::vector<Document>{Document{{"_id", Id(id.c_str())}}}));
  }
  // For a text value, the record is stored under a new identifier, but the caller's text is left
  // exactly as it was.
  Value text("{'_id':'replaced','s':'x'}");
  const std::string id = h_->Save("texts", text);
  EXPECT_EQ(Stored("texts"), (std::vector<Document>{{{"_id", Id(id.c_str())}, {"s", "x"}}}));
  EXPECT_EQ(text, Value("{'_id':'replaced','s':'x'}"));
}

// A null, a number or "null" text fails as a null document, and an unnormalisable _id fails in
// normalising; all of these fail in the catch-all, with no SaveError label and nothing stored.
TEST_F(Ops, SaveOfWhatIsNoDocumentInsertsNothing) {
  const struct {
    Value doc;
    std::string failure;
  } cases[] = {
      {Value(), "cannot store an entry into the null document"},
      {Value(5), "cannot store an entry into the null document"},
      {Value("null"), "cannot store an entry into the null document"},
      {Value("{'_id':{'$in':[1]}}"), "the record to insert could not be normalised"},
  };
  for (const auto& c : cases) {
    StderrCapture capture;
    Value doc = c.doc;
    EXPECT_EQ(h_->Save("saved", doc), "") << util::FormatValue(c.doc);
    ExpectCatchAll(capture, c.failure);
    EXPECT_TRUE(Labelled(capture, "SaveError").empty());
  }
  EXPECT_TRUE(Stored("saved").empty());
  // A failed Save gives its slot back.
  EXPECT_EQ(h_->pool->in_use(), 0);
}

// A handle whose client gives up selecting a server quickly, at an address
// where nothing listens.
std::unique_ptr<MongodbSim> UnreachableHandle() {
  // Port 1 on the loopback address has nothing listening; the handle's client is replaced by a
  // pool whose 200 ms server-selection timeout makes every call fail quickly.
  auto h = Handle("127.0.0.1:1", 2);
  std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)> uri(
      mongoc_uri_new("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=200"), mongoc_uri_destroy);
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri.get());
  // The error API has to be chosen before the pool hands out any client.
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
  h->C = ClientPool(pool, mongoc_client_pool_destroy);
  return h;
}

// When the store cannot be reached, finds return their empty results without logging, and each
// write logs one non-empty labelled line; the writes make three messages in total.
TEST(Unreachable, FindsAreEmptyAndSilentWritesAreLabelled) {
  auto h = UnreachableHandle();
  StderrCapture capture;
  Value nothing;
  std::optional<List> found = h->Find("c", nothing, nothing, nothing, false, -1, 0);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  found = h->Find("c", nothing, nothing, nothing, true, 0, 0);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, List{Value(Document{})});
  const std::optional<Document> one = h->FindById("c", kHex, nothing);
  ASSERT_TRUE(one.has_value());
  EXPECT_TRUE(one->empty());
  EXPECT_EQ(capture.Text(), "");

  Value set(Document{{"$set", Document{{"a", 1}}}});
  EXPECT_FALSE(h->Update("c", nothing, set, false, false));
  EXPECT_FALSE(h->UpdateById("c", Value(kHex), set));
  Value record(Document{{"a", 1}});
  EXPECT_EQ(h->Save("c", record), "");
  for (const char* label : {"更新错误", "UpdateByIdError", "SaveError"}) {
    const auto lines = Labelled(capture, label);
    ASSERT_EQ(lines.size(), 1u) << label << ":\n" << capture.Text();
    EXPECT_FALSE(lines[0].empty());
  }
  EXPECT_EQ(Messages(capture).size(), 3u) << capture.Text();
}

TEST_F(Ops, StoreCallsAfterTheDeadlineAreRefused) {
  SeedNumbered("nums", 2);
  // A deadline one second in the past, so every call made through this handle is already late.
  h_->Ctx = Deadline::In(std::chrono::seconds(-1));
  StderrCapture capture;
  Value nothing;
  std::optional<List> found = h_->Find("nums", nothing, nothing, nothing, false, -1, 0);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
  found = h_->Find("nums", nothing, nothing, nothing, true, -1, 0);
  // The single-mode find also falls back to [{}], compared here as an optional.
  EXPECT_EQ(found, List{Value(Document{})});
  EXPECT_EQ(h_->FindById("nums", kHex, nothing), Document{});
  Value set(Document{{"$set", Document{{"a", 1}}}});
  EXPECT_FALSE(h_->Update("nums", nothing, set, true, true));
  EXPECT_FALSE(h_->UpdateById("nums", Value(kHex), set));
  Value record(Document{{"a", 1}});
  EXPECT_EQ(h_->Save("nums", record), "");
  // Only the three writes log, each giving its label and kDeadlineExceeded; the finds stay silent.
  EXPECT_EQ(Messages(capture),
            (std::vector<std::string>{std::string("更新错误 ") + kDeadlineExceeded,
                                      std::string("UpdateByIdError ") + kDeadlineExceeded,
                                      std::string("SaveError ") + kDeadlineExceeded}));
  // Neither the upsert nor the save reached the store.
  EXPECT_EQ(Stored("nums").size(), 2u);
  EXPECT_FALSE(Stored("nums")[0].Has("a"));
}

// A caller that asks learns whether an operation failed, with the failure's
// text, and whether the store could not serve or the request was refused for
// itself. The store's own outages are proved with killed stores in the pass's
// store-fault tests.
TEST_F(Ops, FailuresAreReportedToACallerThatAsks) {
  Seed("found", {Document{{"_id", Id(kHex)}, {"n", 1}}});
  // One-slot handles, one already past its deadline and one with no client; these supply the cases
  // in which the store could not serve.
  auto late = Handle(testsupport::Store().address(), 1);
  late->Ctx = Deadline::In(std::chrono::seconds(-1));
  auto clientless = Handle(testsupport::Store().address(), 1);
  clientless->C.reset();
  Value nothing;
  // A case names the operation to run, the expected failed and store_unavailable flags, and the
  // expected text.
  struct Case {
    const char* name;
    std::function<void(OpFailure*)> run;
    bool failed;
    bool store_unavailable;
    std::string text;  // empty: any text
  };
  // Wraps fields in a "$set" update.
  const auto set = [](Document fields) { return Value(Document{{"$set", std::move(fields)}}); };
  const std::vector<Case> cases = {
      {"a record found", [&](OpFailure* f) { h_->FindById("found", kHex, nothing, f); }, false,
       false, ""},
      {"nothing found", [&](OpFailure* f) { h_->FindById("none", kHex, nothing, f); }, false,
       false, ""},
      {"text that is no identifier",
       [&](OpFailure* f) { h_->FindById("found", "xyz", nothing, f); }, true, false,
       "invalid byte in hex string: U+0078 'x'"},
      {"a filter the server refuses",
       [&](OpFailure* f) {
         Value bogus(Document{{"$bogus", 1}});
         // The server rejects the "$bogus" operator, so the find fails without the store being
         // counted as unavailable.
         h_->Find("found", bogus, nothing, nothing, false, -1, -1, f);
       },
       true, false, ""},
      {"an update without an operator",
       [&](OpFailure* f) {
         Value plain(Document{{"n", 2}});
         h_->Update("found", nothing, plain, false, false, f);
       },
       true, false, "update document must contain key beginning with '$'"},
      {"a mask beyond int64",
       [&](OpFailure* f) {
         Value mask = set(Document{{"mask", std::uint64_t{1} << 63}});
         h_->Update("found", nothing, mask, true, false, f);
       },
       true, false, ""},
      {"a write the server rejects",
       [&](OpFailure* f) {
         Value blank = set(Document{{" refused", 1}});
         h_->UpdateById("found", Value(kHex), blank, f);
       },
       true, false, ""},
      {"an update accepted",
       [&](OpFailure* f) {
         Value mark = set(Document{{"seen", true}});
         h_->UpdateById("found", Value(kHex), mark, f);
       },
       false, false, ""},
      {"a find past the deadline",
       [&](OpFailure* f) { late->Find("found", nothing, nothing, nothing, true, 0, 0, f); }, true,
       true, kDeadlineExceeded},
      {"an update past the deadline",
       [&](OpFailure* f) {
         Value mark = set(Document{{"seen", true}});
         late->Update("found", nothing, mark, false, false, f);
       },
       true, true, kDeadlineExceeded},
      {"a handle without a client",
       [&](OpFailure* f) { clientless->FindById("found", kHex, nothing, f); }, true, true,
       kNoClient},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    // Filled with stale values first, so each case proves that the operation resets all three
    // fields, including on success.
    OpFailure failure{true, "left from an earlier call", true};
    c.run(&failure);
    // Waits for the operation's stderr output to finish before the next case starts its own
    // capture.
    capture.Settle();
    EXPECT_EQ(failure.failed, c.failed);
    EXPECT_EQ(failure.store_unavailable, c.store_unavailable) << failure.text;
    // On success the text must be empty; on failure with no expected text, any non-empty text
    // passes.
    if (!c.failed) {
      EXPECT_EQ(failure.text, "");
    } else if (c.text.empty()) {
      EXPECT_NE(failure.text, "");
    } else {
      EXPECT_EQ(failure.text, c.text);
    }
  }
}

// Without a client, every operation ends in the catch-all with kNoClient as its first message,
// writes no labelled line, and releases its slot.
TEST_F(Ops, WithoutAClientEveryOperationEndsInTheCatchAllAndGivesItsSlotBack) {
  auto h = Handle(testsupport::Store().address(), 1);
  h->C.reset();
  Value nothing;
  Value doc(Document{{"a", 1}});
  Value set(Document{{"$set", Document{{"a", 1}}}});
  // Each lambda returns true when the result is the failure one: an absent optional for finds,
  // false for updates, and an empty identifier for Save.
  const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
      {"Find", [&] { return !h->Find("c", nothing, nothing, nothing, false, -1, 0); }},
      {"Find single", [&] { return !h->Find("c", nothing, nothing, nothing, true, 0, 0); }},
      {"FindById", [&] { return !h->FindById("c", kHex, nothing); }},
      {"Update", [&] { return !h->Update("c", nothing, set, true, true); }},
      {"UpdateById", [&] { return !h->UpdateById("c", Value(kHex), set); }},
      {"Save", [&] { return h->Save("c", doc).empty(); }},
  };
  for (const auto& [name, run] : operations) {
    StderrCapture capture;
    EXPECT_TRUE(run()) << name << " gave a result";
    ExpectCatchAll(capture, kNoClient);
    const std::vector<std::string> messages = Messages(capture);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], kNoClient) << name;
    // No label appears, because the failure goes to the catch-all and not to the labelled refusal
    // path.
    for (const char* label : {"更新错误", "UpdateByIdError", "SaveError", "_id error"}) {
      EXPECT_TRUE(Labelled(capture, label).empty()) << name << ": " << label;
    }
    EXPECT_EQ(h->pool->in_use(), 0) << name << " kept its slot";
  }
  // Save failed before it set an _id in the caller's record.
  EXPECT_EQ(doc.AsDocument(), (Document{{"a", 1}})) << "Save failed before touching the record";
}

// Holds `count` slots of `h` with one-call operations that wait for `gate`.
std::vector<std::thread> HoldSlots(MongodbSim& h, int count, std::shared_future<void> gate) {
  std::vector<std::thread> holders;
  for (int i = 0; i < count; ++i) {
    // h is captured by reference, so the caller must keep the handle alive until it has joined
    // these threads; each thread keeps its slot until the gate opens.
    holders.emplace_back([&h, gate] {
      h.OneCall(0, [&](const CallClient&) {
        gate.wait();
        return 1;
      });
    });
  }
  // Returns only once all `count` slots are taken, so the operation that follows is sure to find
  // the handle full.
  EXPECT_TRUE(PollUntil([&] { return h.pool->in_use() == count; }));
  return holders;
}

TEST_F(Ops, AFullHandleMakesTheNextOperationWait) {
  // Sizes 1 and 5 check that the wait happens when every slot is taken, not only with a single
  // slot.
  for (const int size : {1, 5}) {
    direct_->DropAllDatabases();
    auto h = Handle(testsupport::Store().address(), size);
    std::promise<void> release;
    std::vector<std::thread> holders = HoldSlots(*h, size, release.get_future().share());

    std::atomic<bool> saved{false};
    std::thread waiter([&] {
      Value record(Document{{"n", size}});
      // Runs on its own thread because it blocks until a holder lets go.
      saved = !h->Save("queued", record).empty();
    });
    // It waits for a client, which it takes before its slot.
    ASSERT_TRUE(PollUntil([&] { return ClientWaiters(h->RequireClient()) == 1; })) << size;
    EXPECT_FALSE(saved);
    // Nothing reaches the store while the Save waits.
    EXPECT_TRUE(Stored("queued").empty()) << "the waiting Save has not run";

    // Opening the gate frees the slots; the holders are joined before the waiter so that the
    // waiter's result is read only after every thread is done.
    release.set_value();
    for (auto& holder : holders) holder.join();
    waiter.join();
    EXPECT_TRUE(saved);
    const std::vector<Document> queued = Stored("queued");
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].At("n"), Value(size));
    // Once all threads end, no slot remains in use.
    EXPECT_EQ(h->pool->in_use(), 0);
  }
}

TEST_F(Ops, WaitingOperationsAreLetInInTheOrderInWhichTheyCame) {
  constexpr int kWaiters = 4;
  auto h = Handle(testsupport::Store().address(), 1);
  std::promise<void> release;
  std::vector<std::thread> holders = HoldSlots(*h, 1, release.get_future().share());
  std::vector<std::thread> waiters;
  // Each waiter starts only after the previous one is counted as waiting, which fixes their order
  // of arrival as 0, 1, 2, 3.
  for (int n = 0; n < kWaiters; ++n) {
    waiters.emplace_back([&h, n] {
      Value record(Document{{"n", n}});
      EXPECT_FALSE(h->Save("ordered", record).empty()) << n;
    });
    EXPECT_TRUE(PollUntil([&] { return ClientWaiters(h->RequireClient()) == n + 1; })) << n;
  }
  release.set_value();
  for (auto& holder : holders) holder.join();
  for (auto& waiter : waiters) waiter.join();
  std::vector<int> order;
  for (const Document& record : Stored("ordered")) order.push_back(record.At("n").AsInt32());
  // Records come back in insertion order, so the stored order is the order in which the waiters
  // were let in.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// Round-trips every value kind through EncodeDocument, the driver's insert and find, and
// DecodeDocument, including kinds built only as raw libbson values.
TEST(Store, HandleReachesTheStoreAndEveryKindSurvives) {
  const auto h = testsupport::OpenHandle(testsupport::Store().address(), "pooltest", 2);
  const PooledClient client(h->RequireClient());
  const Collection coll(client, "pooltest", "kinds");
  // Date, binary, timestamp and regex are built with libbson and decoded into raw entries, which
  // are then added to doc.
  Bson raw_source;
  bson_append_date_time(raw_source.get(), "date", -1, 1700000000123);
  const std::uint8_t bytes[] = {1, 2, 0, 255};
  bson_append_binary(raw_source.get(), "bin", -1, BSON_SUBTYPE_BINARY, bytes, 4);
  bson_append_timestamp(raw_source.get(), "ts", -1, 5, 6);
  bson_append_regex(raw_source.get(), "re", -1, "^a", "i");
  Document raws;
  std::string error;
  ASSERT_TRUE(DecodeDocument(raw_source.get(), raws, &error)) << error;

  const ObjectId id = Id(kHex);
  Document doc{{"_id", id},
               {"s", "text ü"},
               {"b", true},
               {"i32", std::int32_t{-5}},
               {"i64", std::int64_t{1} << 40},
               {"mask", std::uint64_t{3}},
               {"f", 2.5},
               {"nothing", nullptr},
               {"nested",
                Document{{"list", List{Value(1), Value("x"), Value(Document{{"k", nullptr}})}}}}};
  for (const auto& [key, value] : raws) doc.Set(key, value);

  // Inserted straight through the driver, not through a handle operation, so only the codec and
  // the store are involved.
  Bson encoded;
  ASSERT_TRUE(EncodeDocument(doc, encoded.get(), &error)) << error;
  bson_error_t berr;
  ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), encoded.get(), nullptr, nullptr, &berr))
      << berr.message;
  Bson filter;
  ASSERT_TRUE(EncodeDocument(Document{{"_id", id}}, filter.get(), &error)) << error;
  const std::unique_ptr<mongoc_cursor_t, decltype(&mongoc_cursor_destroy)> cursor(
      mongoc_collection_find_with_opts(coll.get(), filter.get(), nullptr, nullptr),
      mongoc_cursor_destroy);
  const bson_t* found = nullptr;
  ASSERT_TRUE(mongoc_cursor_next(cursor.get(), &found));
  Document back;
  ASSERT_TRUE(DecodeDocument(found, back, &error)) << error;

  // The only expected change is the uint64 mask, which comes back as int64.
  Document expected = doc;
  expected.Set("mask", std::int64_t{3});
  EXPECT_EQ(back, expected) << util::FormatValue(back) << "\n" << util::FormatValue(expected);
  // The date remains a raw value of date-time type after the round trip.
  EXPECT_EQ(back.At("date").AsRaw().type, BSON_TYPE_DATE_TIME);
}

// The driver takes names as C strings and asserts on an empty one; a NUL
// byte would silently send the call to the collection named by the text
// before it. Every one-call operation refuses such a name before any driver
// call, through the path of a request the store refused: finds give their
// empty result and write nothing, updates and inserts write their label and
// the reason. No operation aborts the process or ends in the catch-all.
TEST(Store, NamesTheDriverCannotTakeAreRefusedAsRequests) {
  // A SetWriter that writes x:1 into the set document, used by the Update and UpdateById overloads
  // that take a writer.
  struct SetX : SetWriter {
    bool Write(bson_t* set, std::string*) const override { return BSON_APPEND_INT32(set, "x", 1); }
  };
  const SetX set_x;
  // The length is given explicitly because a char* constructor would stop at the NUL, leaving only
  // "nul_target": 10 bytes, the NUL, then 4.
  const std::string cut("nul_target\0rest", 15);
  struct Name {
    const char* what;
    std::string db;
    std::string coll;
    std::string reason;
  };
  const std::vector<Name> names = {
      {"empty collection", "pooltest", "", "the collection name is empty"},
      {"collection with a NUL byte", "pooltest", cut,
       "a database or collection name may not hold a NUL byte"},
      {"empty database", "", "c", "the database name is empty"},
      {"database with a NUL byte", std::string("pool\0test", 9), "c",
       "a database or collection name may not hold a NUL byte"},
      // A read would go to database "pool", collection "test.c".
      {"database with a '.'", "pool.test", "c", "the database name may not hold a '.'"},
  };
  for (const Name& name : names) {
    // A fresh handle for each name, so that a bad database name applies to every operation in the
    // list.
    const auto h = testsupport::OpenHandle(testsupport::Store().address(), name.db, 2);
    const std::string& c = name.coll;
    Value nothing;
    Value q(Document{{"_id", 1}});
    Value u(Document{{"$set", Document{{"x", 1}}}});
    Value record(Document{{"x", 1}});
    // A raw filter for the Update overload that takes a bson_t*.
    Bson filter;
    BSON_APPEND_INT32(filter.get(), "_id", 1);
    struct Operation {
      const char* name;
      std::function<bool(OpFailure*)> run;  // true when the result is the empty one
      const char* label;                    // nullptr: the operation writes nothing
    };
    const std::vector<Operation> operations = {
        {"Find",
         [&](OpFailure* f) {
           const auto found = h->Find(c, nothing, nothing, nothing, false, -1, 0, f);
           return found && found->empty();
         },
         nullptr},
        {"Find single",
         [&](OpFailure* f) {
           const auto found = h->Find(c, nothing, nothing, nothing, true, 0, 0, f);
           return found && *found == List{Value(Document{})};
         },
         nullptr},
        {"FindById",
         [&](OpFailure* f) {
           const auto found = h->FindById(c, kHex, nothing, f);
           return found && found->empty();
         },
         nullptr},
        {"FindBsonById of a text",
         [&](OpFailure* f) {
           const auto found = h->FindBsonById(c, kHex, nothing, f);
           return found && found->get() == nullptr;
         },
         nullptr},
        {"FindBsonById of an identifier",
         [&](OpFailure* f) {
           const auto found = h->FindBsonById(c, Id(kHex), nothing, f);
           return found && found->get() == nullptr;
         },
         nullptr},
        {"FindsById",
         [&](OpFailure* f) { return h->FindsById(c, Id(kHex), nothing, f) == false; }, nullptr},
        {"Update", [&](OpFailure* f) { return !h->Update(c, q, u, true, false, f); }, "更新错误"},
        {"Update with a written set",
         [&](OpFailure* f) { return !h->Update(c, filter.get(), set_x, true, false, f); },
         "更新错误"},
        {"UpdateById",
         [&](OpFailure* f) { return !h->UpdateById(c, Value(kHex), u, f); }, "UpdateByIdError"},
        {"UpdateById with a written set",
         [&](OpFailure* f) { return !h->UpdateById(c, Value(kHex), set_x, f); },
         "UpdateByIdError"},
        {"UpdateById of an identifier",
         [&](OpFailure* f) { return !h->UpdateById(c, Id(kHex), set_x, f); }, "UpdateByIdError"},
        {"Save", [&](OpFailure*) { return h->Save(c, record).empty(); }, "SaveError"},
    };
    // Each operation must give its empty or false result, log only its label followed by the
    // reason, and release its slot.
    for (const Operation& op : operations) {
      SCOPED_TRACE(std::string(name.what) + ", " + op.name);
      StderrCapture capture;
      OpFailure failure;
      EXPECT_TRUE(op.run(&failure));
      capture.Settle();
      const std::vector<std::string> messages = Messages(capture);
      if (op.label == nullptr) {
        EXPECT_TRUE(messages.empty()) << capture.Text();
      } else {
        EXPECT_EQ(messages, std::vector<std::string>{std::string(op.label) + " " + name.reason});
      }
      // Save takes no OpFailure, so its failure fields are not checked.
      if (std::string(op.name) != "Save") {
        EXPECT_TRUE(failure.failed);
        EXPECT_FALSE(failure.store_unavailable);
        EXPECT_EQ(failure.text, name.reason);
      }
      EXPECT_EQ(h->pool->in_use(), 0);
    }
  }
  // Reading back through a separate client shows that nothing reached the truncated collection,
  // the database cut at its NUL, or the names a '.' would split into.
  testsupport::StoreClient direct(testsupport::Store().address());
  EXPECT_EQ(direct.Count("pooltest", "nul_target"), 0);
  EXPECT_EQ(direct.Count("pool", "c"), 0);
  EXPECT_EQ(direct.Count("pool", "test.c"), 0);
}

}  // namespace
}  // namespace mongodb
