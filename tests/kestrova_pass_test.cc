/*
 * Runs one pass of kestrova() inside the test process against two registered stores. The fixture
 * clears both stores and points the pass globals at them. Each test seeds field-list entries,
 * tasks, source records and tag records, then runs the pass with standard error captured. RunPass
 * splits what it captured into the pass's own debug texts and every message, so tests can compare
 * the exact order of progress lines. Tests then read back the carried records in the target store
 * and the marks, counts and results left in the working store. Some tests also set the globals
 * noFields or Mgo before the pass.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "kestrova/pass.h"
#include "kestrova/startup.h"
#include "tests/support/command_log.h"
#include "tests/support/pass_setup.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/store_client.h"
#include "tests/support/store_environment.h"
#include "tests/support/store_handle.h"
#include "util/scope_exit.h"

namespace job {
namespace {

using testsupport::MessageOf;
using testsupport::StderrCapture;
using testsupport::StoreClient;
using testsupport::TargetStore;
using testsupport::WorkingStore;
using util::Document;
using util::List;
using util::ObjectId;
using util::Value;

// Two stores are registered when the test binary loads, and the fixture reaches them as
// WorkingStore and TargetStore.
const auto* const stores = testsupport::RegisterStores(2);

// The filter of each "find" in `sent` on `collection`.
std::vector<Document> FindFilters(const std::vector<Document>& sent,
                                  const std::string& collection) {
  std::vector<Document> filters;
  for (const Document& command : sent) {
    // Only commands whose "find" value equals the collection name match, so finds on other
    // collections are skipped.
    if (command.At("find") == Value(collection)) {
      // Every matching find is expected to carry a filter document.
      filters.push_back(command.At("filter").AsDocument());
    }
  }
  return filters;
}

ObjectId Id(int n) { return testsupport::TestId(n); }

// The system clock in whole seconds, as the pass reads it for stored times.
std::int64_t WholeSecondsNow() {
  // Flooring to whole seconds lets a stored time taken between two calls satisfy before <= stored
  // <= after, even when the calls fall inside the same second.
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Document Field(const std::string& name, Value sort) {
  return Document{{"name", name}, {"sort", std::move(sort)}};
}

class PassTest : public ::testing::Test {
 protected:
  // The store clients are rebuilt for every test, and both stores are emptied of pass data before
  // each one.
  void SetUp() override {
    work_ = std::make_unique<StoreClient>(WorkingStore().address());
    high_ = std::make_unique<StoreClient>(TargetStore().address());
    testsupport::DropPassData(*work_, *high_);
    // The pass reads its store addresses from globals, so they are set here instead of through a
    // configuration.
    testsupport::SetPassGlobals(WorkingStore().address(), TargetStore().address(), 2);
  }

  void SeedFields(const std::vector<Document>& fields) {
    work_->InsertMany("work", "high_fields", fields);
  }
  // The defaults give a task that meets the pass's eligibility filter: a "group" task with the
  // finished status and no is_return_highdata field.
  void SeedTask(const ObjectId& id, const std::string& source, Value givenum = std::int32_t{5},
                const std::string& group = "G", const std::string& ent = "E") {
    Document task{{"_id", id},          {"s_stype", "group"},   {"s_status", "已完成"},
                  {"s_groupname", group}, {"s_entname", ent}, {"s_sourceinfo", source}};
    // A null givenum leaves i_givenum out entirely, and the pass then reports the allotted amount
    // as <nil>.
    if (!givenum.IsNull()) task.Set("i_givenum", std::move(givenum));
    work_->Insert("work", "f_task", task);
  }
  // A source record with its tag record and, when `in_bidding`, the target
  // identifier present in "bidding".
  void SeedRecord(const std::string& source, const ObjectId& id, Value taginfo,
                  Document baseinfo, bool in_bidding = true) {
    // A text s_grouptaskid is enough, since the source query only asks that the field exist.
    work_->Insert("work", source, Document{{"_id", id}, {"s_grouptaskid", "t"}});
    work_->Insert("work", "marked",
                  Document{{"_id", id}, {"v_taginfo", std::move(taginfo)},
                           {"v_baseinfo", std::move(baseinfo)}});
    // With in_bidding, "bidding" holds the record's own id, which is the target used when the base
    // information has no "id".
    if (in_bidding) high_->Insert("ovk", "bidding", Document{{"_id", id}});
  }

  // The texts of the pass's own debug lines, in order, and every line.
  struct Outcome {
    std::vector<std::string> pass;
    std::vector<std::string> lines;
  };
  Outcome RunPass() {
    StderrCapture capture;
    // The pass runs synchronously, so every line it writes is in the capture once it returns.
    kestrova();
    // Settle is called before Lines so that output still buffered is included.
    capture.Settle();
    Outcome out;
    for (const std::string& line : capture.Lines()) {
      const std::string message = MessageOf(line);
      out.lines.push_back(message);
      // A pass line starts with "pass.cc " and wraps its text as "[debug [text]]", so the
      // substring after the opener drops the trailing "]]". For example, "pass.cc 12 [debug [X]]"
      // yields "X".
      const std::string head = "pass.cc ";
      const std::string open = "[debug [";
      const auto at = message.find(open);
      // The rfind with position 0 is a prefix test, so lines from other sources only go to
      // `lines`.
      if (message.rfind(head, 0) == 0 && at != std::string::npos) {
        out.pass.push_back(message.substr(at + open.size(),
                                          message.size() - at - open.size() - 2));
      }
    }
    return out;
  }

  std::unique_ptr<StoreClient> work_;
  std::unique_ptr<StoreClient> high_;
};

TEST_F(PassTest, NoEligibleTaskWritesNothing) {
  SeedFields({Field("a", std::int32_t{1})});
  // Each of these two tasks misses one eligibility condition, the first on its type and the second
  // on its status.
  work_->Insert("work", "f_task", Document{{"s_stype", "single"}, {"s_status", "已完成"}});
  work_->Insert("work", "f_task", Document{{"s_stype", "group"}, {"s_status", "进行中"}});
  const auto out = RunPass();
  EXPECT_EQ(out.pass, (std::vector<std::string>{"本次处理任务总数： 0", "所有任务处理完毕"}));
  EXPECT_EQ(work_->Count("work", "high_result"), 0);
}

TEST_F(PassTest, TaskWithoutRecordsStaysEligible) {
  SeedFields({Field("a", std::int32_t{1})});
  // Value() omits i_givenum, which is why both the allotted amounts print as <nil>.
  SeedTask(Id(1), "src", Value());
  const std::vector<std::string> expected = {
      "本次处理任务总数： 1",
      "开始处理任务数据： G E",
      "任务:  E 数据表:  src  处理总数为:  0 分配的数据总量为:  <nil>",
      "E 数据表： src 获取的数据总数为： 0 分配的数据总量为： <nil>",
      "G 数据处理完毕",
      "所有任务处理完毕",
  };
  EXPECT_EQ(RunPass().pass, expected);
  // The second run prints the same lines, which shows that a task with no records is not marked
  // and stays eligible.
  EXPECT_EQ(RunPass().pass, expected);
  EXPECT_FALSE(work_->FindAll("work", "f_task")[0].Has("is_return_highdata"));
  EXPECT_EQ(work_->Count("work", "high_result"), 0);
}

TEST_F(PassTest, CarriesATaggedRecordAndMarksEverything) {
  // The sort positions map to mask bits: sort n sets bit n-1. The x entry has a 64-bit sort, and
  // the expected mask shows it places no bit.
  SeedFields({Field("a", std::int32_t{1}), Field("b", std::int32_t{2}),
              Field("c", std::int32_t{40}), Field("x", std::int64_t{3})});
  // "gone" names no field of the base information, so it has no effect, while "drop" is removed
  // from the carried record.
  noFields = "drop,gone";
  SeedTask(Id(1), "src", std::int64_t{7});
  const ObjectId target = Id(99);
  // The record's own id is not in "bidding", but the "id" text of its base information is, so the
  // target identifier decides eligibility. The null value under c still sets bit 39.
  SeedRecord("src", Id(2), Document{{"a", 1}, {"c", nullptr}, {"x", 1}},
             Document{{"id", target.Hex()}, {"title", "t"}, {"drop", 1}, {"keep", List{1, 2}}},
             false);
  high_->Insert("ovk", "bidding", Document{{"_id", target}});
  const std::int64_t before = WholeSecondsNow();
  const auto out = RunPass();
  const std::int64_t after = WholeSecondsNow();

  EXPECT_EQ(out.pass,
            (std::vector<std::string>{"本次处理任务总数： 1", "开始处理任务数据： G E",
                                      " E  deal current --- 0",
                                      "任务:  E 数据表:  src  处理总数为:  1 分配的数据总量为:  7",
                                      "G 数据处理完毕", "所有任务处理完毕"}));
  // Equal sizes mean the pass wrote nothing to standard error apart from its own debug lines.
  EXPECT_EQ(out.lines.size(), out.pass.size());

  const auto carried = high_->FindAll("high", "carried");
  ASSERT_EQ(carried.size(), 1u);
  const Document& rec = carried[0];
  EXPECT_EQ(rec.At("_id"), Value(target));
  EXPECT_EQ(rec.At("id"), Value(target.Hex()));
  EXPECT_EQ(rec.At("title"), Value("t"));
  EXPECT_EQ(rec.At("keep"), Value(List{1, 2}));
  EXPECT_FALSE(rec.Has("drop"));
  // a at sort 1 gives bit 0 and c at sort 40 gives bit 39: 1 | 2^39 = 549755813889.
  EXPECT_EQ(rec.At("field_bitvalue"), Value(std::int64_t{1} | (std::int64_t{1} << 39)));
  for (const char* time_field : {"i_comeintime", "i_updatetime"}) {
    ASSERT_EQ(rec.At(time_field).kind(), util::Kind::kInt64) << time_field;
    EXPECT_GE(rec.At(time_field).AsInt64(), before);
    EXPECT_LE(rec.At(time_field).AsInt64(), after);
  }

  const Document source = work_->FindAll("work", "src")[0];
  EXPECT_EQ(source.At("is_return_highdata"), Value(std::int32_t{1}));
  EXPECT_EQ(source.At("return_highdatetime").kind(), util::Kind::kInt64);
  EXPECT_EQ(work_->FindAll("work", "f_task")[0].At("is_return_highdata"), Value(std::int32_t{1}));

  const auto results = work_->FindAll("work", "high_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].At("task_id"), Value(Id(1).Hex()));
  EXPECT_EQ(results[0].At("kestrova_count"), Value(std::int32_t{1}));
  // given_count keeps the 64-bit kind of i_givenum instead of being narrowed.
  EXPECT_EQ(results[0].At("given_count"), Value(std::int64_t{7}));
  EXPECT_EQ(results[0].At("createtime").kind(), util::Kind::kInt64);
  EXPECT_EQ(results[0].At("updatetime").kind(), util::Kind::kInt64);
  EXPECT_EQ(results[0].At("_id").kind(), util::Kind::kObjectId);
}

// The operators go out as 32-bit integers, as deployments expect them; the
// selection tests show what the store then selects.
TEST_F(PassTest, TaskAndSourceQueriesGoOutInTheirExactForm) {
  SeedFields({Field("a", std::int32_t{1})});
  SeedTask(Id(1), "src");
  // The working handle's pool reports to the log for as long as it lives, so
  // the handle goes before the log does.
  testsupport::CommandLog log;
  // The global handle is replaced by one whose client reports each command to the log, so the
  // pass's own finds can be inspected.
  Mgo = testsupport::OpenHandle(WorkingStore().address(), "work", 2);
  log.Attach(Mgo->RequireClient());
  const util::ScopeExit close_first([] { Mgo.reset(); });
  RunPass();
  const std::vector<Document> finds = log.Sent("find");
  // The filter must match exactly, including the 32-bit 0 of $exists. A 64-bit or boolean operand
  // would compare unequal here.
  EXPECT_EQ(FindFilters(finds, "f_task"),
            (std::vector<Document>{Document{
                {"s_stype", "group"},
                {"s_status", "已完成"},
                {"is_return_highdata", Document{{"$exists", std::int32_t{0}}}}}}));
  EXPECT_EQ(FindFilters(finds, "src"),
            (std::vector<Document>{
                Document{{"s_grouptaskid", Document{{"$exists", std::int32_t{1}}}}}}));
  for (const Document& command : finds) {
    if (command.At("find") == Value("high_fields")) {
      // The field list is sorted ascending by "sort", sent as a double.
      EXPECT_EQ(command.At("sort"), Value(Document{{"sort", 1.0}}));
    }
    if (command.At("find") == Value("src")) {
      EXPECT_EQ(command.At("batchSize"), Value(std::int32_t{100}));
    }
  }
}

TEST_F(PassTest, WithoutIdTheTagRecordsOwnIdentifierIsUsed) {
  SeedFields({Field("a", std::int32_t{1})});
  SeedTask(Id(1), "src");
  SeedRecord("src", Id(2), Document{{"a", 1}}, Document{{"title", "t"}});
  RunPass();
  const auto carried = high_->FindAll("high", "carried");
  ASSERT_EQ(carried.size(), 1u);
  // With no "id" in the base information, the carried record takes the tag record's _id, Id(2),
  // and only bit 0 is set.
  EXPECT_EQ(carried[0].At("_id"), Value(Id(2)));
  EXPECT_EQ(carried[0].At("field_bitvalue"), Value(std::int64_t{1}));
}

TEST_F(PassTest, RecordsPassedOverAreCountedButNotCarried) {
  SeedFields({Field("a", std::int32_t{1})});
  // A text i_givenum is passed through unchanged into both the progress line and given_count.
  SeedTask(Id(1), "src", "many");
  // No tag record at all; tag information absent or null; base
  // information that is not a Document.
  work_->Insert("work", "src", Document{{"_id", Id(10)}, {"s_grouptaskid", nullptr}});
  work_->Insert("work", "src", Document{{"_id", Id(11)}, {"s_grouptaskid", 1}});
  work_->Insert("work", "marked", Document{{"_id", Id(11)}, {"v_baseinfo", Document{}}});
  work_->Insert("work", "src", Document{{"_id", Id(12)}, {"s_grouptaskid", 1}});
  work_->Insert("work", "marked",
                Document{{"_id", Id(12)}, {"v_taginfo", nullptr}, {"v_baseinfo", Document{}}});
  work_->Insert("work", "src", Document{{"_id", Id(13)}, {"s_grouptaskid", 1}});
  work_->Insert("work", "marked", Document{{"_id", Id(13)}, {"v_taginfo", Document{{"a", 1}}},
                                           {"v_baseinfo", "text"}});
  // Target identifier not in "bidding".
  SeedRecord("src", Id(14), Document{{"a", 1}}, Document{{"t", 1}}, false);
  // "id" that is not text.
  SeedRecord("src", Id(15), Document{{"a", 1}}, Document{{"id", 15}});

  const auto out = RunPass();
  // All six records are counted, although none of them is carried.
  EXPECT_EQ(out.pass[3], "任务:  E 数据表:  src  处理总数为:  6 分配的数据总量为:  many");
  std::vector<std::string> others;
  for (const auto& line : out.lines) {
    if (line.rfind("pass.cc ", 0) != 0) others.push_back(line);
  }
  // Exactly one message comes from outside the pass's debug lines, and none of the records passed
  // over produces anything else.
  EXPECT_EQ(others, (std::vector<std::string>{
                        "_id error the provided hex string is not a valid ObjectID"}));
  EXPECT_EQ(high_->Count("high", "carried"), 0);
  // No source record is marked, so each of them will be fetched again at the next firing.
  EXPECT_EQ(work_->Count("work", "src", Document{{"is_return_highdata", 1}}), 0);
  const auto results = work_->FindAll("work", "high_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].At("kestrova_count"), Value(std::int32_t{6}));
  EXPECT_EQ(results[0].At("given_count"), Value("many"));
}

// Tag information that is present but no Document names no field: each such
// record is counted, named and passed over, and the pass carries the rest,
// the tasks after it included.
TEST_F(PassTest, TagInformationOfAnotherKindIsNamedAndPassedOver) {
  SeedFields({Field("a", std::int32_t{1})});
  SeedTask(Id(1), "src", std::int32_t{7});
  SeedTask(Id(2), "other", std::int32_t{1}, "G2", "E2");
  // A date-time, which the value model keeps raw.
  mongodb::Bson date_time;
  // The date-time is decoded through the BSON codec so that the test gets a Value of the raw kind,
  // which no Value constructor here yields.
  BCON_APPEND(date_time.get(), "v", BCON_DATE_TIME(0));
  Document raw;
  std::string error;
  ASSERT_TRUE(mongodb::DecodeDocument(date_time.get(), raw, &error)) << error;
  const std::vector<std::pair<Value, std::string>> kinds = {
      {Value("a"), "text"},
      {Value(List{"a"}), "list"},
      {Value(std::int32_t{1}), "32-bit integer"},
      {Value(std::int64_t{1}), "64-bit integer"},
      {Value(2.5), "floating point"},
      {Value(true), "boolean"},
      {Value(Id(99)), "ObjectId"},
      {raw.At("v"), "BSON value"},
  };
  std::vector<std::string> named;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const ObjectId id = Id(10 + static_cast<int>(i));
    SeedRecord("src", id, kinds[i].first, Document{{"t", 1}});
    // Each skipped record is logged with its hex id and the name of its kind, in insertion order.
    named.push_back("v_taginfo 不是文档，跳过标签记录： " + id.Hex() + " " + kinds[i].second);
  }
  SeedRecord("src", Id(30), Document{{"a", 1}}, Document{{"t", 2}});
  SeedRecord("other", Id(31), Document{{"a", 1}}, Document{{"t", 3}});

  const auto out = RunPass();
  std::vector<std::string> expected = {"本次处理任务总数： 2", "开始处理任务数据： G E",
                                       " E  deal current --- 0"};
  expected.insert(expected.end(), named.begin(), named.end());
  // The count of 9 is the eight kinds passed over plus Id(30). The second task still runs and
  // carries its single record.
  expected.insert(expected.end(),
                  {"任务:  E 数据表:  src  处理总数为:  9 分配的数据总量为:  7", "G 数据处理完毕",
                   "开始处理任务数据： G2 E2", " E2  deal current --- 0",
                   "任务:  E2 数据表:  other  处理总数为:  1 分配的数据总量为:  1",
                   "G2 数据处理完毕", "所有任务处理完毕"});
  EXPECT_EQ(out.pass, expected);
  EXPECT_EQ(out.lines.size(), out.pass.size()) << "no line but the pass's own";

  EXPECT_EQ(testsupport::CarriedIds(*high_), (std::vector<ObjectId>{Id(30), Id(31)}));
  // Only Id(30) is marked in "src", so the eight records of another kind stay unmarked.
  EXPECT_EQ(testsupport::MarkedIds(*work_, "src"), (std::vector<ObjectId>{Id(30)}));
  EXPECT_EQ(work_->Count("work", "f_task", Document{{"is_return_highdata", 1}}), 2);
  EXPECT_EQ(work_->Count("work", "high_result",
                         Document{{"task_id", Id(1).Hex()}, {"kestrova_count", 9}}),
            1);
  EXPECT_EQ(work_->Count("work", "high_result",
                         Document{{"task_id", Id(2).Hex()}, {"kestrova_count", 1}}),
            1);
}

// Records refused for themselves, a mask that cannot be stored and a write
// the store rejects, would be refused at every firing: they are left
// unmarked, and the task is done with the rest.
TEST_F(PassTest, MaskWithTheTopBitFailsTheUpsertAndThePassGoesOn) {
  // "top" at sort 64 maps to bit 63, so the mask 1 | 2^63 = 9223372036854775809 cannot be encoded
  // as a signed 64-bit integer.
  SeedFields({Field("a", std::int32_t{1}), Field("top", std::int32_t{64})});
  SeedTask(Id(1), "src");
  SeedRecord("src", Id(2), Document{{"a", 1}, {"top", 1}}, Document{});
  SeedRecord("src", Id(3), Document{{"a", 1}}, Document{});
  // The test store refuses a field name that begins with a blank.
  SeedRecord("src", Id(4), Document{{"a", 1}}, Document{{" refused", 1}});
  const auto out = RunPass();
  const auto failed =
      std::find_if(out.lines.begin(), out.lines.end(),
                   [](const std::string& l) { return l.rfind("更新错误 ", 0) == 0; });
  ASSERT_NE(failed, out.lines.end());
  // The failure text carries the overflowing value, 2^63 + 1.
  EXPECT_NE(failed->find("9223372036854775809 overflows int64"), std::string::npos) << *failed;
  EXPECT_NE(std::find(out.pass.begin(), out.pass.end(),
                      "任务  G " + Id(2).Hex() + " 入库错误，请检查"),
            out.pass.end());
  const auto carried = high_->FindAll("high", "carried");
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried[0].At("_id"), Value(Id(3)));
  EXPECT_NE(std::find(out.pass.begin(), out.pass.end(),
                      "任务  G " + Id(4).Hex() + " 入库错误，请检查"),
            out.pass.end());
  EXPECT_EQ(work_->Count("work", "src", Document{{"is_return_highdata", 1}}), 1);
  // The record with the unencodable mask is not marked.
  EXPECT_EQ(work_->Count("work", "src", Document{{"_id", Id(2)}, {"is_return_highdata", 1}}), 0);

  // The task is still marked done and counts all three records, the two failures included.
  EXPECT_EQ(work_->FindAll("work", "f_task")[0].At("is_return_highdata"), Value(std::int32_t{1}));
  const auto results = work_->FindAll("work", "high_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].At("kestrova_count"), Value(std::int32_t{3}));
  for (const std::string& text : out.pass) {
    EXPECT_EQ(text.find("留待下次执行"), std::string::npos) << text;
  }
}

// The test store refuses to store a field named by the empty text or one
// beginning with a blank, so a base information holding one is carried only
// when the exclusion list removes exactly that name.
TEST_F(PassTest, ExclusionListIsCutAtCommasWithNothingTrimmed) {
  const struct {
    const char* no_fields;
    std::vector<std::string> base;
    std::vector<std::string> kept;
  } cases[] = {
      {"a, b", {"a", "b", " b"}, {"b", "field_bitvalue"}},
      {"", {"a", ""}, {"a", "field_bitvalue"}},
      {"field_bitvalue", {"a"}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_fields);
    // SetUp clears the stores only once per test, so each case clears them again before seeding.
    testsupport::DropPassData(*work_, *high_);
    SeedFields({Field("a", std::int32_t{1})});
    SeedTask(Id(1), "src");
    Document base;
    for (const auto& name : c.base) base.Set(name, 1);
    SeedRecord("src", Id(2), Document{{"a", 1}}, base);
    noFields = c.no_fields;
    RunPass();
    const auto carried = high_->FindAll("high", "carried");
    ASSERT_EQ(carried.size(), 1u);
    std::vector<std::string> kept;
    for (const auto& [name, value] : carried[0]) {
      // The identifier and the two time fields are left out because every carried record has them.
      if (name != "_id" && name != "i_comeintime" && name != "i_updatetime") kept.push_back(name);
    }
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> expected = c.kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
  }
}

TEST_F(PassTest, ProgressLineBeforeEveryThousandthRecord) {
  SeedFields({Field("a", std::int32_t{1})});
  SeedTask(Id(1), "one", std::int32_t{1}, "G", "One");
  SeedTask(Id(2), "many", std::int32_t{1}, "G", "Many");
  work_->Insert("work", "one", Document{{"_id", Id(1)}, {"s_grouptaskid", 1}});
  std::vector<Document> many;
  // 1001 records put a record at index 1000, which is the second progress point for this task.
  for (int i = 0; i < 1001; ++i) many.push_back(Document{{"_id", Id(1000 + i)}, {"s_grouptaskid", 1}});
  work_->InsertMany("work", "many", many);
  std::vector<std::string> progress;
  for (const auto& text : RunPass().pass) {
    if (text.find("deal current") != std::string::npos) progress.push_back(text);
  }
  // A progress line comes before record 0 and before every record whose index is a multiple of
  // 1000, so one record gives one line and 1001 records give two.
  EXPECT_EQ(progress, (std::vector<std::string>{" One  deal current --- 0",
                                                " Many  deal current --- 0",
                                                " Many  deal current --- 1000"}));
  EXPECT_EQ(work_->FindAll("work", "high_result", Document{{"task_id", Id(2).Hex()}})[0].At(
                "kestrova_count"),
            Value(std::int32_t{1001}));
}

TEST_F(PassTest, EmptyFieldListEndsTheProcessWithStatusOne) {
  // The threadsafe style re-runs the test binary for the death test instead of forking the current
  // process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SeedTask(Id(1), "src");
  // No field list is seeded, so the pass ends the process with status 1 and the message on
  // standard error.
  EXPECT_EXIT(kestrova(), ::testing::ExitedWithCode(1), "字段顺序配置为空");
}

}  // namespace
}  // namespace job
