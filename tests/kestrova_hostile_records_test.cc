// Records of hostile shapes in the source, tag and base information: very
// deep nesting, huge arrays, every BSON type FerretDB stores, empty, long and
// non-ASCII keys. One pass carries what the store accepts exactly as it was
// read, logs and leaves unmarked what the store refuses, passes over what the
// rules pass over, and ends normally.
#include <gtest/gtest.h>

#include <bson/bson.h>

#include <set>
#include <string>
#include <vector>

#include "kestrova/pass.h"
#include "kestrova/startup.h"
#include "mongodb/bson_codec.h"
#include "mongodb/normalize.h"
#include "tests/support/pass_setup.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/store_client.h"
#include "tests/support/store_environment.h"

namespace {

using testsupport::StoreClient;
using testsupport::TargetStore;
using testsupport::TestId;
using testsupport::WorkingStore;
using util::Document;
using util::List;
using util::ObjectId;
using util::Value;

const auto* const stores = testsupport::RegisterStores(2);

Value Nested(int depth) {
  Value v("bottom");
  for (int i = 0; i < depth; ++i) v = Value(Document{{"level", std::int32_t{i}}, {"next", v}});
  return v;
}

// Every BSON type FerretDB stores (it refuses decimal128, the deprecated
// types, min and max keys, and nested arrays), decoded as the pass reads it.
Document EveryType() {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65a0000000000000000000ff");
  const std::uint8_t bytes[] = {0, 1, 2, 0xff};
  mongodb::Bson raw;
  BCON_APPEND(raw.get(), "double", BCON_DOUBLE(-0.5), "text", BCON_UTF8("文本 \x01"),
              "document", "{", "a", BCON_INT32(1), "}", "array", "[", BCON_INT32(1),
              BCON_UTF8("b"), "{", "c", BCON_NULL, "}", "]", "binary",
              BCON_BIN(BSON_SUBTYPE_BINARY, bytes, 4), "uuid", BCON_BIN(BSON_SUBTYPE_UUID, bytes, 4),
              "oid", BCON_OID(&oid), "bool", BCON_BOOL(false), "date",
              BCON_DATE_TIME(-86400000), "null", BCON_NULL, "regex", BCON_REGEX("^a.*$", "im"),
              "int32", BCON_INT32(-2147483647 - 1), "timestamp", BCON_TIMESTAMP(1700000000, 7),
              "int64", BCON_INT64(INT64_MAX));
  Document decoded;
  std::string error;
  EXPECT_TRUE(mongodb::DecodeDocument(raw.get(), decoded, &error)) << error;
  return decoded;
}

Document ManyKeys(int count) {
  Document doc;
  for (int i = 0; i < count; ++i) doc.Set("key " + std::to_string(i), std::int32_t{i});
  doc.Set("", std::int32_t{-1});
  doc.Set("title", nullptr);
  return doc;
}

// A record of the task: its source record, and its tag record (none when
// `tag` is empty).
struct Seeded {
  std::string name;
  Value source_id;
  Document source_extra;
  Document tag;
  enum { kCarried, kRefused, kPassedOver } outcome;
};

class HostileRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = std::make_unique<StoreClient>(WorkingStore().address());
    high_ = std::make_unique<StoreClient>(TargetStore().address());
    testsupport::DropPassData(*work_, *high_);
    testsupport::SeedFieldsAndTask(*work_, TestId(1'000'000), "src");
    if (!job::Mgo) {
      testsupport::SetPassGlobals(WorkingStore().address(), TargetStore().address(), 5);
    }
  }

  // Seeds the record; a record with a tag record gets its "bidding" entry.
  void Seed(const Seeded& record) {
    Document source = record.source_extra;
    source.Set("_id", record.source_id);
    source.Set("s_grouptaskid", "t");
    work_->Insert("work", "src", source);
    if (record.tag.empty()) return;
    Document tag = record.tag;
    tag.Set("_id", record.source_id);
    work_->Insert("work", "marked", tag);
    high_->Insert("ovk", "bidding", Document{{"_id", record.source_id}});
  }

  std::string RunPass() {
    testsupport::StderrCapture capture;
    job::kestrova();
    capture.Settle();
    return capture.Text();
  }

  std::unique_ptr<StoreClient> work_;
  std::unique_ptr<StoreClient> high_;
};

Document Tag(Document base) {
  return Document{{"v_taginfo", Document{{"title", 1}}}, {"v_baseinfo", std::move(base)}};
}

TEST_F(HostileRecords, OnePassCarriesRefusesOrPassesOverEachAndEndsNormally) {
  List huge;
  for (std::int32_t i = 0; i < 100000; ++i) huge.emplace_back(i);
  const std::string long_key(10000, 'k');
  const std::vector<Seeded> records = {
      {"nesting 200 deep", TestId(1), {}, Tag(Document{{"deep", Nested(200)}}), Seeded::kCarried},
      {"array of 100000 members", TestId(2), {}, Tag(Document{{"huge", huge}}), Seeded::kCarried},
      {"every BSON type", TestId(3), {}, Tag(EveryType()), Seeded::kCarried},
      // The empty "no_fields" names the empty key, which is taken out.
      {"empty key at the top", TestId(4), {}, Tag(Document{{"", 1}, {"title", "t"}}),
       Seeded::kCarried},
      {"long and non-ASCII keys", TestId(5), {}, Tag(Document{{long_key, 1}, {"键 名", 2}}),
       Seeded::kCarried},
      // FerretDB reads a key with a leading blank or a tab as a path with an
      // empty field name and refuses the update.
      {"key with a leading blank", TestId(12), {}, Tag(Document{{" lead", 3}}), Seeded::kRefused},
      {"key that is a tab", TestId(13), {}, Tag(Document{{"\t", 4}}), Seeded::kRefused},
      {"tag information with 10000 keys, nested 200 deep",
       TestId(6),
       {},
       Document{{"v_taginfo", [] {
                   Document keys = ManyKeys(10000);
                   keys.Set("deep", Nested(200));
                   return keys;
                 }()},
                {"v_baseinfo", Document{{"title", "many"}}}},
       Seeded::kCarried},
      {"hostile source record", TestId(7),
       [&] {
         Document extra = EveryType();
         extra.Set("deep", Nested(200));
         extra.Set("huge", huge);
         extra.Set("", "empty");
         return extra;
       }(),
       Tag(Document{{"title", "source"}}), Seeded::kCarried},
      {"the pass's own fields already present", TestId(8), {},
       Tag(Document{{"field_bitvalue", "text"}, {"i_comeintime", List{1, 2}},
                    {"i_updatetime", Document{{"x", 1}}}}),
       Seeded::kCarried},
      // The store refuses an empty key inside an update's "$set" document.
      {"empty key nested", TestId(9), {}, Tag(Document{{"x", Document{{"", 1}}}}),
       Seeded::kRefused},
      {"text identifier", Value("not-an-identifier"), {}, {}, Seeded::kPassedOver},
      {"number identifier", Value(std::int32_t{7}), {}, {}, Seeded::kPassedOver},
      {"id that is a deep document", TestId(10), {},
       Tag(Document{{"id", Nested(200)}, {"title", "x"}}), Seeded::kPassedOver},
      {"base information that is a huge list", TestId(11), {},
       Document{{"v_taginfo", Document{{"title", 1}}}, {"v_baseinfo", huge}}, Seeded::kPassedOver},
      // Named by a line of its own, checked below.
      {"tag information that is a huge list", TestId(14), {},
       Document{{"v_taginfo", huge}, {"v_baseinfo", Document{{"title", "x"}}}},
       Seeded::kPassedOver},
  };
  for (const Seeded& record : records) Seed(record);
  const std::string log = RunPass();

  EXPECT_NE(log.find("[debug [任务:  E 数据表:  src  处理总数为:  " +
                     std::to_string(records.size()) + " 分配的数据总量为:  1]]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[debug [所有任务处理完毕]]"), std::string::npos) << log;

  std::set<std::string> marked;
  for (const ObjectId& id : testsupport::MarkedIds(*work_, "src")) marked.insert(id.Hex());
  for (const Seeded& record : records) {
    const std::string id = mongodb::BsonIdToSId(record.source_id);
    const std::vector<Document> target =
        record.source_id.IfObjectId() != nullptr
            ? high_->FindAll("high", "carried", Document{{"_id", record.source_id}})
            : std::vector<Document>{};
    const bool refused_line = log.find("[debug [任务  G " + id + " 入库错误，请检查]]") != std::string::npos;
    switch (record.outcome) {
      case Seeded::kCarried: {
        EXPECT_TRUE(marked.count(id)) << record.name;
        EXPECT_FALSE(refused_line) << record.name;
        ASSERT_EQ(target.size(), 1u) << record.name;
        Document got = target[0];
        for (const char* time : {"i_comeintime", "i_updatetime"}) {
          EXPECT_EQ(got.At(time).kind(), util::Kind::kInt64) << record.name;
          got.Erase(time);
        }
        got.Erase("_id");
        Document expected = record.tag.At("v_baseinfo").AsDocument();
        expected.Set("field_bitvalue", std::int64_t{1});
        expected.Erase("i_comeintime");
        expected.Erase("i_updatetime");
        expected.Erase("");
        EXPECT_TRUE(got == expected) << record.name;
        break;
      }
      case Seeded::kRefused:
        EXPECT_FALSE(marked.count(id)) << record.name;
        EXPECT_TRUE(refused_line) << record.name << "\n" << log;
        EXPECT_TRUE(target.empty()) << record.name;
        break;
      case Seeded::kPassedOver:
        EXPECT_FALSE(marked.count(id)) << record.name;
        EXPECT_FALSE(refused_line) << record.name;
        EXPECT_TRUE(target.empty()) << record.name;
        break;
    }
  }
  // The three records whose identifiers are no identifier text each gave
  // the look-up's "_id error" line.
  std::size_t id_errors = 0;
  for (const std::string& line : testsupport::SplitLines(log)) {
    if (testsupport::MessageOf(line).starts_with("_id error ")) ++id_errors;
  }
  EXPECT_EQ(id_errors, 3u) << log;
  EXPECT_NE(log.find("[debug [v_taginfo 不是文档，跳过标签记录： " + TestId(14).Hex() + " list]]"),
            std::string::npos)
      << log;
  EXPECT_EQ(work_->Count("work", "f_task", Document{{"is_return_highdata", std::int32_t{1}}}), 1);
}

}  // namespace
