/*
 * Tests how ObjToM, ObjToOth and ObjToMQ turn a Value into a DocHolder, how identifiers convert
 * between text and ObjectId, and how autoUpdateTime stamps user updates. Text is parsed as JSON
 * with either quote style, and "_id" text becomes an ObjectId only in the query form. A document
 * value is referred to rather than rebuilt, and any other value gives the null document.
 * StderrCapture checks what each call logs, so a single test covers both the result and the
 * output.
 */
#include "mongodb/normalize.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "mongodb/bson_codec.h"
#include "tests/support/stderr_capture.h"
#include "util/failure.h"

namespace mongodb {
namespace {

using testsupport::MessageOf;
using testsupport::StderrCapture;
using util::Document;
using util::List;
using util::ObjectId;
using util::Value;

// The same identifier in both letter cases: parsing either gives Id(kHex), and printing an
// ObjectId gives the lower-case form.
const char kHex[] = "64b7f0a1c2d3e4f506172839";
const char kHexUpper[] = "64B7F0A1C2D3E4F506172839";

// Called only with kHex or kHexUpper, whose FromHex result the StringTOBsonId test shows to be
// non-empty.
ObjectId Id(const char* hex) { return *ObjectId::FromHex(hex); }

// The current Unix second; it serves as the upper bound for a freshly written auto_updatetime.
std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool HasMessage(const std::vector<std::string>& lines, const std::string& message) {
  for (const auto& line : lines) {
    // MessageOf drops the part of a captured line before its message, so only the message text has
    // to match.
    if (MessageOf(line) == message) return true;
  }
  return false;
}

// nullopt stands for the null document.
std::optional<Document> Held(const DocHolder& holder) {
  // Copies the held document, so results compare by value against the expected optional.
  if (holder.IsNull()) return std::nullopt;
  return *holder.get();
}

TEST(ObjToMQ, TextIsReadAsJsonWithIdentifierRulesOnlyForQueries) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Document> query;  // through ObjToM
    std::optional<Document> other;  // through ObjToOth
  };
  const Document mixed{{"a", "x"},
                       {"n", 2.0},
                       {"o", Document{{"k", List{Value(1.0), Value(true), Value()}}}}};
  // JSON numbers come back as doubles, so 2 becomes 2.0. An "_id" of 23 digits, or one with "g",
  // becomes the zero ObjectId in the query form but stays text in the other form. Top-level null
  // gives the null document, while empty text, an array, a bare number or broken quoting give an
  // empty Document.
  const Case cases[] = {
      {"single quotes", "{'a':'x','n':2,'o':{'k':[1,true,null]}}", mixed, mixed},
      {"double quotes", R"({"a":"x","n":2,"o":{"k":[1,true,null]}})", mixed, mixed},
      {"id of 24 digits", std::string("{'_id':'") + kHexUpper + "'}",
       Document{{"_id", Id(kHex)}}, Document{{"_id", kHexUpper}}},
      {"id of 23 digits", "{'_id':'64b7f0a1c2d3e4f50617283'}", Document{{"_id", ObjectId{}}},
       Document{{"_id", "64b7f0a1c2d3e4f50617283"}}},
      {"id with a letter beyond f", "{'_id':'64b7f0a1c2d3e4f50617283g'}",
       Document{{"_id", ObjectId{}}}, Document{{"_id", "64b7f0a1c2d3e4f50617283g"}}},
      {"id conditions of text", std::string("{'_id':{'$gt':'") + kHex + "','$lt':'x'}}",
       Document{{"_id", Document{{"$gt", Id(kHex)}, {"$lt", ObjectId{}}}}},
       Document{{"_id", Document{{"$gt", kHex}, {"$lt", "x"}}}}},
      {"id of another kind", "{'_id':5}", Document{{"_id", 5.0}}, Document{{"_id", 5.0}}},
      {"sort order", "{'sort':1}", Document{{"sort", 1.0}}, Document{{"sort", 1.0}}},
      {"JSON null", "null", std::nullopt, std::nullopt},
      {"empty text", "", Document{}, Document{}},
      {"array at the top", "[{'a':1}]", Document{}, Document{}},
      {"number at the top", "7", Document{}, Document{}},
      {"apostrophe inside a value", "{'a':'it's'}", Document{}, Document{}},
  };
  StderrCapture capture;
  for (const Case& c : cases) {
    Value as_query(c.text);
    Value as_other(c.text);
    const std::unique_ptr<DocHolder> query = ObjToM(as_query);
    const std::unique_ptr<DocHolder> other = ObjToOth(as_other);
    ASSERT_NE(query, nullptr) << c.name;
    ASSERT_NE(other, nullptr) << c.name;
    EXPECT_EQ(Held(*query), c.query) << c.name;
    EXPECT_EQ(Held(*other), c.other) << c.name;
    EXPECT_EQ(as_query, Value(c.text)) << c.name << ": the caller's text is unchanged";
  }
  // Not one case logs anything, the malformed texts included.
  EXPECT_EQ(capture.Text(), "");
}

TEST(ObjToMQ, IdConditionThatIsNotTextStopsTheQueryForm) {
  // An "_id" condition holding a list, or a non-text operand, makes the query form return nullptr
  // and log a line that starts with "_id" condition. The other form still builds a document.
  const char* texts[] = {"{'_id':{'$in':['a','b']}}", "{'_id':{'$gt':5}}"};
  for (const char* text : texts) {
    StderrCapture capture;
    Value query(text);
    EXPECT_EQ(ObjToM(query), nullptr) << text;
    ASSERT_TRUE(capture.WaitFor([](const auto& lines) {
      for (const auto& line : lines) {
        if (MessageOf(line).rfind("\"_id\" condition \"", 0) == 0) return true;
      }
      return false;
    })) << capture.Text();
    capture.Settle();

    Value other(text);
    const std::unique_ptr<DocHolder> projection = ObjToOth(other);
    ASSERT_NE(projection, nullptr);
    // In the non-query form the condition document is kept as it is.
    EXPECT_TRUE(projection->get()->At("_id").IfDocument() != nullptr);
  }
}

TEST(ObjToMQ, DocumentIsReferredToAndNeverChanged) {
  Value given(Document{{"_id", kHex}, {"n", 1}});
  Document& caller = given.AsDocument();
  // Both forms return a holder whose get() is the caller's own Document, and neither converts the
  // text "_id" inside it.
  for (const bool is_query : {true, false}) {
    const std::unique_ptr<DocHolder> holder = ObjToMQ(given, is_query);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->get(), &caller);
    EXPECT_EQ(caller.At("_id"), Value(kHex)) << "identifier rules apply to text only";
  }
  const std::unique_ptr<DocHolder> holder = ObjToM(given);
  // Writes through Writable appear in the caller's document, because nothing was copied.
  holder->Writable().Set("later", "seen");
  EXPECT_EQ(caller.At("later"), Value("seen"));
}

TEST(ObjToMQ, OtherValuesGiveTheNullDocument) {
  // Every non-text, non-document value, an ObjectId included, gives a null holder. That holder
  // finds nothing, throws on Writable, and encodes as an empty BSON document.
  const Value others[] = {Value(), Value(5), Value(2.5), Value(true),
                          Value(List{Value("a")}), Value(Id(kHex))};
  for (const Value& original : others) {
    Value query = original;
    const std::unique_ptr<DocHolder> holder = ObjToM(query);
    ASSERT_NE(holder, nullptr);
    EXPECT_TRUE(holder->IsNull()) << util::FormatValue(original);
    EXPECT_EQ(holder->Find("_id"), nullptr);
    EXPECT_THROW(holder->Writable(), util::Failure);
    Bson encoded;
    std::string error;
    EXPECT_TRUE(holder->Encode(encoded.get(), &error));
    EXPECT_TRUE(bson_empty(encoded.get())) << "sent as an empty document";
  }
}

TEST(Identifiers, BsonIdToSId) {
  const struct {
    Value uid;
    std::string text;
  } cases[] = {
      {Value(), ""},
      {Value(5), ""},
      {Value(Document{{"_id", Id(kHex)}}), ""},
      {Value(""), ""},
      {Value("not an id"), "not an id"},
      {Value(kHexUpper), kHexUpper},
      {Value(*ObjectId::FromHex(kHexUpper)), kHex},
  };
  for (const auto& c : cases) EXPECT_EQ(BsonIdToSId(c.uid), c.text) << util::FormatValue(c.uid);
}

TEST(Identifiers, StringTOBsonId) {
  const struct {
    std::string text;
    ObjectId id;
  } cases[] = {
      {"", ObjectId{}},
      {"64b7f0a1c2d3e4f5061728", ObjectId{}},
      {"64b7f0a1c2d3e4f50617283900", ObjectId{}},
      {"64b7f0a1c2d3e4f50617283z", ObjectId{}},
      {kHex, Id(kHex)},
      {kHexUpper, Id(kHex)},
  };
  StderrCapture capture;
  for (const auto& c : cases) EXPECT_EQ(StringTOBsonId(c.text), c.id) << c.text;
  EXPECT_EQ(capture.Text(), "");
}

// A stamp the call just made: a 64-bit integer of the current second.
void ExpectFreshStamp(const Document& set, std::int64_t before) {
  // before is read ahead of the call, so the stamp must lie between it and the second at which it
  // is checked.
  const Value* stamp = set.Find("auto_updatetime");
  ASSERT_NE(stamp, nullptr) << util::FormatValue(set);
  ASSERT_EQ(stamp->kind(), util::Kind::kInt64);
  EXPECT_GE(stamp->AsInt64(), before);
  EXPECT_LE(stamp->AsInt64(), NowSeconds());
}

TEST(AutoUpdateTime, OtherCollectionsAreLeftAlone) {
  // Only the collection named exactly "user" is stamped, so case, plural and a trailing space all
  // leave the update untouched. A null holder for another collection does not throw.
  for (const char* coll : {"User", "users", "", "user "}) {
    Value update(Document{{"$set", Document{{"a", 1}}}});
    const Document before = update.AsDocument();
    const std::unique_ptr<DocHolder> holder = ObjToM(update);
    autoUpdateTime("user", coll, holder.get());
    EXPECT_EQ(update.AsDocument(), before) << coll;
  }
  EXPECT_NO_THROW(autoUpdateTime("db", "users", nullptr));
}

TEST(AutoUpdateTime, StampsTheSetPartOfUserUpdates) {
  const std::int64_t before = NowSeconds();
  const struct {
    const char* name;
    Document update;
    Document set_without_stamp;
  } cases[] = {
      {"no $set", Document{{"$inc", Document{{"n", 1}}}}, Document{}},
      {"$set of 5", Document{{"$set", 5}}, Document{}},
      {"$set list", Document{{"$set", List{Value(1)}}}, Document{}},
      {"$set text", Document{{"$set", "{'a':'x'}"}}, Document{{"a", "x"}}},
      {"old stamp", Document{{"$set", Document{{"auto_updatetime", std::int64_t{1}}, {"a", 2}}}},
       Document{{"a", 2}}},
  };
  for (const auto& c : cases) {
    Value update(c.update);
    const std::unique_ptr<DocHolder> holder = ObjToM(update);
    autoUpdateTime(c.name, "user", holder.get());
    Document& changed = update.AsDocument();
    for (const auto& [key, value] : c.update) {
      if (key != "$set") {
        EXPECT_EQ(changed.At(key), value) << c.name;
      }
    }
    Document set = changed.At("$set").AsDocument();
    ExpectFreshStamp(set, before);
    set.Erase("auto_updatetime");
    EXPECT_EQ(set, c.set_without_stamp) << c.name;
  }
}

TEST(AutoUpdateTime, CallersSetDocumentIsStampedInPlace) {
  const std::int64_t before = NowSeconds();
  Value update(Document{{"$set", Document{{"a", 1}}}});
  Document& set = update.AsDocument().At("$set").AsDocument();
  const std::unique_ptr<DocHolder> holder = ObjToM(update);
  autoUpdateTime("", "user", holder.get());
  EXPECT_EQ(&update.AsDocument().At("$set").AsDocument(), &set);
  EXPECT_EQ(set.At("a"), Value(1));
  ExpectFreshStamp(set, before);
}

TEST(AutoUpdateTime, UpdateThatIsNoDocumentFails) {
  // For "user", a missing holder, a null document, or a "$set" text whose "_id" condition stops
  // the query form all throw Failure. The last case also logs its reason.
  EXPECT_THROW(autoUpdateTime("", "user", nullptr), util::Failure);
  DocHolder null_document;
  EXPECT_THROW(autoUpdateTime("", "user", &null_document), util::Failure);

  StderrCapture capture;
  Value update(Document{{"$set", "{'_id':{'$in':[1]}}"}});
  const std::unique_ptr<DocHolder> holder = ObjToM(update);
  EXPECT_THROW(autoUpdateTime("", "user", holder.get()), util::Failure);
  ASSERT_TRUE(capture.WaitFor([](const auto& lines) {
    return HasMessage(lines, "\"_id\" condition \"$in\" holds list, not text");
  })) << capture.Text();
  capture.Settle();
}

}  // namespace
}  // namespace mongodb
