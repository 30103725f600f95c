// The working store down at the program's firings: each such pass says that
// the field list could not be read and ends, the process and its schedule go
// on, and the first firing after the store is back carries the task whole.
// A field list that the store delivers empty still ends the process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/config_text.h"
#include "tests/support/pass_setup.h"
#include "tests/support/program.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/store_client.h"
#include "tests/support/store_environment.h"
#include "util/value.h"

namespace {

using std::chrono::seconds;
using testsupport::StoreClient;
using testsupport::TargetStore;
using testsupport::TestId;
using testsupport::WorkingStore;
using util::Document;

const auto* const stores = testsupport::RegisterStores(2);

// A store that is down makes the field list's read wait for the driver's
// server selection (30 s); the limit only turns a hang into a failure.
constexpr seconds kLimit(180);

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

testsupport::ConfigText Config() {
  return testsupport::ProgramConfig(WorkingStore().address(), TargetStore().address(),
                                    "@every 2s");
}

TEST(StoreDown, FiringsWhileTheWorkingStoreIsDownEndOnlyTheirPasses) {
  constexpr int kRecords = 3;
  {
    StoreClient work(WorkingStore().address()), high(TargetStore().address());
    testsupport::SeedCarriableTask(work, high, kRecords);
  }
  WorkingStore().Stop();
  testsupport::Program program(Config().Text());
  const std::string failed = "[debug [字段顺序配置读取失败： No suitable servers found";
  ASSERT_TRUE(program.WaitForStderr([&](const std::string& err) { return Has(err, failed); },
                                    kLimit))
      << program.Stderr();
  // Passes that began later are still waiting for a server; the schedule
  // goes on meanwhile.
  EXPECT_FALSE(program.WaitForExit(seconds(3))) << program.Stderr();
  const std::string while_down = program.Stderr();
  EXPECT_FALSE(Has(while_down, "字段顺序配置为空")) << while_down;
  EXPECT_FALSE(Has(while_down, "本次处理任务总数：")) << while_down;
  EXPECT_EQ(testsupport::Occurrences(while_down, "pass.cc "),
            testsupport::Occurrences(while_down, failed)) << while_down;

  WorkingStore().Start();
  // A pass that reads no task comes after the one that marked the task,
  // which had carried and marked every record before.
  ASSERT_TRUE(program.WaitForStderr(
      [](const std::string& err) { return Has(err, "[debug [本次处理任务总数： 0]]"); }, kLimit))
      << program.Stderr();
  EXPECT_TRUE(program.Running());
  program.Kill();

  StoreClient work(WorkingStore().address()), high(TargetStore().address());
  EXPECT_EQ(work.Count("work", "f_task", Document{{"is_return_highdata", 1}}), 1);
  EXPECT_EQ(testsupport::CarriedIds(high).size(), static_cast<std::size_t>(kRecords));
  EXPECT_EQ(testsupport::MarkedIds(work, "src").size(), static_cast<std::size_t>(kRecords));
  // Passes that read the task before any of them marked it each stored a
  // result record, every one of them with the whole task.
  const auto results = work.FindAll("work", "high_result");
  ASSERT_GE(results.size(), 1u);
  for (const Document& result : results) {
    EXPECT_EQ(result.At("kestrova_count"), util::Value(std::int32_t{kRecords}));
  }
  EXPECT_FALSE(Has(program.Stderr(), "字段顺序配置为空")) << program.Stderr();
}

TEST(StoreDown, FieldListDeliveredEmptyEndsTheProcessWithStatusOne) {
  {
    StoreClient work(WorkingStore().address()), high(TargetStore().address());
    testsupport::DropPassData(work, high);
    work.Insert("work", "f_task",
                Document{{"s_stype", "group"}, {"s_status", "已完成"}, {"s_sourceinfo", "src"}});
  }
  testsupport::Program program(Config().Text());
  EXPECT_EQ(program.WaitForExit(kLimit), 1) << program.Stderr();
  const auto lines = testsupport::SplitLines(program.Stderr());
  ASSERT_EQ(lines.size(), 1u) << program.Stderr();
  EXPECT_TRUE(testsupport::MessageOf(lines[0]).ends_with("[debug [字段顺序配置为空]]")) << lines[0];
}

}  // namespace
