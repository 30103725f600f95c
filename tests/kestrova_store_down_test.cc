// The working store goes down while the program runs: the next firing cannot
// read the field list, says so, and the process ends with status 1 instead
// of hanging.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/config_text.h"
#include "tests/support/pass_setup.h"
#include "tests/support/program.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/store_client.h"
#include "tests/support/store_environment.h"

namespace {

using std::chrono::seconds;
using testsupport::StoreClient;
using testsupport::TargetStore;
using testsupport::WorkingStore;

const auto* const stores = testsupport::RegisterStores(2);

// A store that is down makes the field list's read wait for the driver's
// server selection (30 s); the limit only turns a hang into a failure.
constexpr seconds kLimit(180);

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(StoreFaults, WorkingStoreDownAtAFiringEndsTheProcessWithStatusOne) {
  {
    StoreClient work(WorkingStore().address()), high(TargetStore().address());
    testsupport::SeedCarriableTask(work, high, 1);
  }
  testsupport::Program program(
      testsupport::ProgramConfig(WorkingStore().address(), TargetStore().address(), "@every 1s")
          .Text());
  ASSERT_TRUE(program.WaitForStderr(
      [](const std::string& err) { return Has(err, "所有任务处理完毕"); }, kLimit))
      << program.Stderr();
  WorkingStore().Stop();
  // The next firing finds no field list once server selection gives up, and
  // says why before the line about the empty list.
  EXPECT_EQ(program.WaitForExit(kLimit), 1) << program.Stderr();
  const std::vector<std::string> lines = testsupport::SplitLines(program.Stderr());
  const auto empty = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return Has(line, "[debug [字段顺序配置为空]]");
  });
  ASSERT_NE(empty, lines.end()) << program.Stderr();
  ASSERT_NE(empty, lines.begin());
  const std::string reason = "[debug [字段顺序配置读取失败： No suitable servers found";
  EXPECT_TRUE(Has(*(empty - 1), reason)) << program.Stderr();
}

}  // namespace
