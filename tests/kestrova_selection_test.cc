// Which tasks and source records a pass reads, end to end against a working
// and a target store: a carried task is left alone afterwards, a task that
// already carries the task mark is never read, and only source records with
// "s_grouptaskid" are read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kestrova/pass.h"
#include "kestrova/startup.h"
#include "tests/support/config_text.h"
#include "tests/support/pass_setup.h"
#include "tests/support/program.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/store_client.h"
#include "tests/support/store_environment.h"

namespace {

using testsupport::StoreClient;
using testsupport::TargetStore;
using testsupport::TestId;
using testsupport::WorkingStore;
using util::Document;
using util::Value;

const auto* const stores = testsupport::RegisterStores(2);

const Document kMarked{{"is_return_highdata", std::int32_t{1}}};

Document Task(int n, const std::string& source, const std::string& group) {
  return Document{{"_id", TestId(n)},          {"s_stype", "group"},
                  {"s_status", "已完成"},      {"s_groupname", group},
                  {"s_entname", "E"},          {"s_sourceinfo", source},
                  {"i_givenum", std::int32_t{1}}};
}

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::DropPassData(work_, high_);
    testsupport::SetPassGlobals(WorkingStore().address(), TargetStore().address(), 2);
  }

  // The pass's summary lines of one pass, in order.
  std::vector<std::string> RunPass() {
    testsupport::StderrCapture capture;
    job::kestrova();
    capture.Settle();
    std::vector<std::string> lines;
    for (const std::string& line : capture.Lines()) {
      const std::string message = testsupport::MessageOf(line);
      for (const char* head : {"本次处理任务总数：", "任务: "}) {
        const auto at = message.find(head);
        if (at != std::string::npos) lines.push_back(message.substr(at, message.size() - at - 2));
      }
    }
    return lines;
  }

  StoreClient work_{WorkingStore().address()};
  StoreClient high_{TargetStore().address()};
};

TEST_F(SelectionTest, AMarkedTaskIsNeverRead) {
  testsupport::SeedFieldsAndTask(work_, TestId(900), "fresh");
  testsupport::SeedCarriable(work_, high_, "fresh", 0, 2);
  // A task mark of any value counts: the pass selects only tasks without one.
  int n = 901;
  for (const Value& mark : {Value(std::int32_t{1}), Value(std::int32_t{0}), Value()}) {
    Document task = Task(n++, "old", "old-group");
    task.Set("is_return_highdata", mark);
    work_.Insert("work", "f_task", task);
  }
  testsupport::SeedCarriable(work_, high_, "old", 10, 3);

  EXPECT_EQ(RunPass(), (std::vector<std::string>{
                           "本次处理任务总数： 1",
                           "任务:  E 数据表:  fresh  处理总数为:  2 分配的数据总量为:  1"}));
  EXPECT_EQ(work_.Count("work", "old", kMarked), 0);
  EXPECT_EQ(work_.Count("work", "high_result"), 1);
  EXPECT_EQ(work_.Count("work", "high_result", Document{{"task_id", TestId(900).Hex()}}), 1);
}

TEST_F(SelectionTest, RecordsWithoutTheGroupingFieldAreNeitherCountedNorCarried) {
  testsupport::SeedFieldsAndTask(work_, TestId(900), "src");
  testsupport::SeedCarriable(work_, high_, "src", 0, 3);
  // Tagged and present in "bidding", but without "s_grouptaskid"; a null
  // value still counts as present.
  testsupport::SeedCarriable(work_, high_, "staging", 10, 3);
  for (int n = 10; n < 12; ++n) work_.Insert("work", "src", Document{{"_id", TestId(n)}});
  work_.Insert("work", "src", Document{{"_id", TestId(12)}, {"s_grouptaskid", Value()}});

  EXPECT_EQ(RunPass()[1], "任务:  E 数据表:  src  处理总数为:  4 分配的数据总量为:  1");
  EXPECT_EQ(work_.Count("work", "high_result", Document{{"kestrova_count", 4}}), 1);
  EXPECT_EQ(work_.Count("work", "src", kMarked), 4);
  for (int n : {10, 11}) {
    EXPECT_FALSE(work_.FindAll("work", "src", Document{{"_id", TestId(n)}})[0].Has(
        "is_return_highdata"));
  }
  EXPECT_EQ(high_.Count("high", "carried"), 4);
  EXPECT_EQ(high_.Count("high", "carried", Document{{"_id", TestId(10)}}), 0);
  EXPECT_EQ(high_.Count("high", "carried", Document{{"_id", TestId(11)}}), 0);
}

TEST_F(SelectionTest, TasksSharingASourceCollectionEachReadAllOfIt) {
  testsupport::SeedFieldsAndTask(work_, TestId(900), "shared");
  work_.Insert("work", "f_task", Task(901, "shared", "G2"));
  testsupport::SeedCarriable(work_, high_, "shared", 0, 5);

  EXPECT_EQ(RunPass(), (std::vector<std::string>{
                           "本次处理任务总数： 2",
                           "任务:  E 数据表:  shared  处理总数为:  5 分配的数据总量为:  1",
                           "任务:  E 数据表:  shared  处理总数为:  5 分配的数据总量为:  1"}));
  for (int task : {900, 901}) {
    EXPECT_EQ(work_.Count("work", "high_result",
                          Document{{"task_id", TestId(task).Hex()}, {"kestrova_count", 5}}),
              1);
  }
  EXPECT_EQ(work_.Count("work", "f_task", kMarked), 2);
  EXPECT_EQ(high_.Count("high", "carried"), 5);
}

// The program itself, firing every second: the first firing carries the
// task, and the firings after it read no task and write nothing.
TEST_F(SelectionTest, ACarriedTaskIsLeftAloneAtLaterFirings) {
  testsupport::SeedFieldsAndTask(work_, TestId(900), "src");
  testsupport::SeedCarriable(work_, high_, "src", 0, 3);
  testsupport::Program program(
      testsupport::ProgramConfig(WorkingStore().address(), TargetStore().address(), "@every 1s")
          .Text());
  const auto passes_ended = [](const std::string& err, std::size_t n) {
    return testsupport::Occurrences(err, "所有任务处理完毕") >= n;
  };
  ASSERT_TRUE(program.WaitForStderr([&](const std::string& err) { return passes_ended(err, 1); }))
      << program.Stderr();
  ASSERT_EQ(work_.Count("work", "high_result"), 1);

  // Overwrite what a second carrying would write again, so that a later
  // firing that carried the task once more cannot go unseen, even within
  // the same second.
  const Document sentinel{{"$set", Document{{"return_highdatetime", std::int64_t{1}}}}};
  work_.UpdateMany("work", "src", Document{}, sentinel);
  high_.UpdateMany("high", "carried", Document{},
                   Document{{"$set", Document{{"i_updatetime", std::int64_t{1}}}}});

  ASSERT_TRUE(program.WaitForStderr([&](const std::string& err) { return passes_ended(err, 4); }))
      << program.Stderr();
  program.Kill();
  const std::string err = program.Stderr();
  EXPECT_NE(err.find("本次处理任务总数： 1"), std::string::npos) << err;
  const auto first_zero = err.find("本次处理任务总数： 0");
  ASSERT_NE(first_zero, std::string::npos) << err;
  EXPECT_EQ(err.find("本次处理任务总数： 1", first_zero), std::string::npos) << err;
  EXPECT_EQ(work_.Count("work", "high_result"), 1);
  EXPECT_EQ(work_.Count("work", "src", Document{{"return_highdatetime", std::int64_t{1}}}), 3);
  EXPECT_EQ(high_.Count("high", "carried", Document{{"i_updatetime", std::int64_t{1}}}), 3);
}

}  // namespace
