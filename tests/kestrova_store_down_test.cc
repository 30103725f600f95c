// The working store goes down while the program runs: the next firing finds
// no field list, and the process ends with status 1 instead of hanging.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/pass_setup.h"
#include "tests/support/program.h"
#include "tests/support/store_client.h"
#include "tests/support/store_environment.h"

namespace {

using std::chrono::seconds;
using testsupport::StoreClient;
using testsupport::TestId;

const auto* const stores = testsupport::RegisterStores(2);

testsupport::FerretDb& Working() { return testsupport::Store(0); }
testsupport::FerretDb& Target() { return testsupport::Store(1); }

// A store that is down makes the field list's read wait for the driver's
// server selection (30 s); the limit only turns a hang into a failure.
constexpr seconds kLimit(180);

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(StoreFaults, WorkingStoreDownAtAFiringEndsTheProcessWithStatusOne) {
  {
    StoreClient work(Working().address()), high(Target().address());
    testsupport::DropPassData(work, high);
    testsupport::SeedFieldsAndTask(work, TestId(1'000'000), "src");
    testsupport::SeedCarriable(work, high, "src", 0, 1);
  }
  testsupport::Program program(
      testsupport::ProgramConfig(Working().address(), Target().address(), "@every 1s"));
  ASSERT_TRUE(program.WaitForStderr(
      [](const std::string& err) { return Has(err, "所有任务处理完毕"); }, kLimit))
      << program.Stderr();
  Working().Stop();
  // The next firing finds no field list once server selection gives up.
  EXPECT_EQ(program.WaitForExit(kLimit), 1) << program.Stderr();
  EXPECT_TRUE(Has(program.Stderr(), "[debug [字段顺序配置为空]]")) << program.Stderr();
}

}  // namespace
