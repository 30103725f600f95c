/*
 * Starts the built program as a child process against one test store, with a configuration text
 * that names both store blocks and a schedule. Each test waits on the child's standard error for
 * given lines, then checks its outputs, its running state or its exit status, and the records the
 * store holds. Passwords set in the configuration must show up only masked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/config_text.h"
#include "tests/support/pass_setup.h"
#include "tests/support/program.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/store_client.h"
#include "tests/support/store_environment.h"

namespace {

using testsupport::MessageOf;
using testsupport::Program;
using testsupport::SplitLines;
using util::Document;
using util::ObjectId;

ObjectId Id(int n) { return testsupport::TestId(n); }

const auto* const stores = testsupport::RegisterStores(1);

// Both blocks on the test store, with passwords of their own.
testsupport::ConfigText Config(const std::string& spec) {
  // Both blocks point at the same store, so work, target and "bidding" collections all live in one
  // server.
  const std::string addr = testsupport::Store().address();
  testsupport::ConfigText config = testsupport::ProgramConfig(addr, addr, spec);
  // The values are JSON text, so passwords are given with their quotes.
  config.Set("bidding", "password", "\"w-secret\"")
      .Set("bidding_high", "password", "\"h-secret\"")
      .Set("bidding_high", "size", "2");
  return config;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Program, StartsUpAndRunsAPassAtEveryFiring) {
  testsupport::StoreClient store(testsupport::Store().address());
  store.Drop("work");
  store.Drop("high");
  store.Drop("ovk");
  // FromHex is dereferenced directly because the literal is a valid 24-digit hex id.
  const ObjectId id = *ObjectId::FromHex("65a000000000000000000010");
  store.Insert("work", "high_fields", Document{{"name", "title"}, {"sort", 1}});
  store.Insert("work", "f_task", Document{{"s_stype", "group"}, {"s_status", "已完成"},
                                          {"s_groupname", "g"}, {"s_entname", "e"},
                                          {"s_sourceinfo", "src"}});
  store.Insert("work", "src", Document{{"_id", id}, {"s_grouptaskid", "1"}});
  store.Insert("work", "marked", Document{{"_id", id},
                                          {"v_taginfo", Document{{"title", 1}}},
                                          {"v_baseinfo", Document{{"title", "x"}}}});
  store.Insert("ovk", "bidding", Document{{"_id", id}});

  Program program(Config("@every 1s").Text());
  // Two passes: the program keeps firing after the first.
  ASSERT_TRUE(program.WaitForStderr([](const std::string& err) {
    // At least two completions show that the schedule fired again after the first pass.
    return testsupport::Occurrences(err, "所有任务处理完毕") >= 2;
  })) << program.Stderr();
  EXPECT_TRUE(program.Running());

  const std::string out = program.Stdout();
  EXPECT_TRUE(Has(out, "password:******")) << out;
  // Neither password's text appears in either output stream.
  EXPECT_FALSE(Has(out + program.Stderr(), "secret"));
  EXPECT_TRUE(Has(out, "spec:@every 1s")) << out;
  // The second pass finds no eligible task, so the record is carried only once.
  EXPECT_EQ(store.Count("high", "carried", Document{{"_id", id}}), 1);
  EXPECT_EQ(store.Count("work", "f_task", Document{{"is_return_highdata", 1}}), 1);
}

// One firing over two tasks, the first holding tag records whose tag
// information is a text, a list, and a document naming a field-list entry
// at position 0: each bad value stops only its record, and the entry only
// its own bit.
TEST(Program, BadTagRecordsAndAnUnplaceableEntryHoldBackNoTask) {
  testsupport::StoreClient store(testsupport::Store().address());
  store.Drop("work");
  store.Drop("high");
  store.Drop("ovk");
  store.InsertMany("work", "high_fields",
                   {Document{{"name", "title"}, {"sort", 1}}, Document{{"name", "zero"}, {"sort", 0}}});
  const auto task = [](int n, const std::string& source, int given) {
    return Document{{"_id", Id(n)},          {"s_stype", "group"},
                    {"s_status", "已完成"},  {"s_groupname", "G" + source},
                    {"s_entname", "E" + source}, {"s_sourceinfo", source},
                    {"i_givenum", given}};
  };
  store.Insert("work", "f_task", task(100, "a", 4));
  store.Insert("work", "f_task", task(101, "b", 1));
  const struct {
    int id;
    const char* source;
    util::Value taginfo;
  } records[] = {
      {1, "a", util::Value("title")},
      {2, "a", util::Value(util::List{"title"})},
      {3, "a", util::Value(Document{{"zero", 1}, {"title", 1}})},
      {4, "a", util::Value(Document{{"title", 1}})},
      {5, "b", util::Value(Document{{"title", 1}})},
  };
  for (const auto& record : records) {
    store.Insert("work", record.source, Document{{"_id", Id(record.id)}, {"s_grouptaskid", 1}});
    store.Insert("work", "marked",
                 Document{{"_id", Id(record.id)}, {"v_taginfo", record.taginfo},
                          {"v_baseinfo", Document{{"n", record.id}}}});
    store.Insert("ovk", "bidding", Document{{"_id", Id(record.id)}});
  }

  // The next firing comes long after the first pass has marked both tasks.
  Program program(Config("@every 5s").Text());
  ASSERT_TRUE(program.WaitForStderr(
      [](const std::string& err) { return Has(err, "所有任务处理完毕"); }))
      << program.Stderr();
  EXPECT_TRUE(program.Running());
  // The lines of the first firing's pass.
  std::vector<std::string> pass;
  for (const std::string& line : SplitLines(program.Stderr())) {
    pass.push_back(MessageOf(line));
    // Reading stops at the first completion line, which confines the checks to the first firing.
    if (Has(pass.back(), "所有任务处理完毕")) break;
  }
  const auto with = [&](const std::string& text) {
    return std::count_if(pass.begin(), pass.end(),
                         [&](const std::string& line) { return Has(line, text); });
  };
  ASSERT_GE(pass.size(), 2u) << program.Stderr();
  // The invalid entry is reported before the task total, which places it at field-list loading
  // time.
  EXPECT_TRUE(Has(pass[0], "[debug [字段顺序配置项位置无效，不参与标记： zero 0]]")) << pass[0];
  EXPECT_TRUE(Has(pass[1], "[debug [本次处理任务总数： 2]]")) << pass[1];
  EXPECT_EQ(with("zero"), 1) << program.Stderr();
  EXPECT_EQ(with("[debug [v_taginfo 不是文档，跳过标签记录： " + Id(1).Hex() + " text]]"), 1)
      << program.Stderr();
  EXPECT_EQ(with("[debug [v_taginfo 不是文档，跳过标签记录： " + Id(2).Hex() + " list]]"), 1)
      << program.Stderr();
  EXPECT_EQ(with("[debug [Ga 数据处理完毕]]"), 1) << program.Stderr();
  EXPECT_EQ(with("[debug [Gb 数据处理完毕]]"), 1) << program.Stderr();
  program.Kill();

  EXPECT_EQ(testsupport::CarriedIds(store), (std::vector<ObjectId>{Id(3), Id(4), Id(5)}));
  // Id(3) names both "zero" and "title", but only title's bit 0 is set.
  EXPECT_EQ(store.FindAll("high", "carried", Document{{"_id", Id(3)}}).at(0).At("field_bitvalue"),
            util::Value(std::int64_t{1}));
  EXPECT_EQ(testsupport::MarkedIds(store, "a"), (std::vector<ObjectId>{Id(3), Id(4)}));
  EXPECT_EQ(testsupport::MarkedIds(store, "b"), (std::vector<ObjectId>{Id(5)}));
  // Both tasks are marked although task 100 held records that were skipped.
  EXPECT_EQ(testsupport::MarkedIds(store, "f_task"), (std::vector<ObjectId>{Id(100), Id(101)}));
  for (const auto& [task_id, count] : {std::pair{Id(100), 4}, std::pair{Id(101), 1}}) {
    // Each task's count includes its skipped records: 4 for task 100 and 1 for task 101.
    EXPECT_EQ(store.Count("work", "high_result",
                          Document{{"task_id", task_id.Hex()}, {"kestrova_count", count}}),
              1)
        << task_id.Hex();
  }
  EXPECT_EQ(store.Count("work", "high_result"), 2);
}

TEST(Program, RefusedScheduleIsLoggedTwiceAndTheProcessIdles) {
  // The trailing blank makes "@daily " an unrecognized descriptor.
  Program program(Config("@daily ").Text());
  ASSERT_TRUE(program.WaitForStderr(
      [](const std::string& err) { return SplitLines(err).size() >= 2; }));
  const auto lines = SplitLines(program.Stderr());
  ASSERT_EQ(lines.size(), 2u) << program.Stderr();
  // The refusal appears once as a bare message and once as a debug line from schedule.cc.
  EXPECT_EQ(MessageOf(lines[0]), "Unrecognized descriptor: @daily ");
  EXPECT_TRUE(Has(MessageOf(lines[1]), "[debug [err Unrecognized descriptor: @daily ]]"))
      << lines[1];
  EXPECT_EQ(MessageOf(lines[1]).rfind("schedule.cc ", 0), 0u) << lines[1];
  // The process stays up without a schedule and writes no further lines.
  EXPECT_FALSE(program.WaitForExit(std::chrono::milliseconds(1500)));
  EXPECT_EQ(SplitLines(program.Stderr()).size(), 2u);
}

TEST(Program, MissingSpecStopsStartUpAfterOpeningTheHandles) {
  // The top-level "spec" is set to the number 5, which is read as floating point and refused.
  Program program(Config("x").Set("", "spec", "5").Text());
  // A configuration error ends the process with status 2 within the wait.
  EXPECT_EQ(program.WaitForExit(std::chrono::seconds(30)), 2);
  EXPECT_EQ(MessageOf(SplitLines(program.Stderr()).at(0)),
            "config.json: \"spec\" must be a text, found floating point");
}

}  // namespace
