// Store faults against real FerretDB processes: the target store killed in
// the middle of a pass and restarted on the same port, and the target store
// unreachable from the start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/pass.h"
#include "tests/support/pass_setup.h"
#include "tests/support/program.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/store_client.h"
#include "tests/support/store_environment.h"

namespace {

using testsupport::StoreClient;
using testsupport::TestId;
using util::Document;
using util::ObjectId;

const auto* const stores = testsupport::RegisterStores(2);

testsupport::FerretDb& Working() { return testsupport::Store(0); }
testsupport::FerretDb& Target() { return testsupport::Store(1); }

using std::chrono::seconds;

// A store that is down makes each operation wait for the driver's server
// selection (30 s) before it fails; these limits only turn a hang into a
// failure.
constexpr seconds kPassLimit(180);

bool Eventually(const std::function<bool()>& done, seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One pass on a thread of its own, as a firing starts it.
class PassThread {
 public:
  PassThread() : thread_([this] {
    job::kestrova();
    done_ = true;
  }) {}
  ~PassThread() {
    // A pass that never ends would leave the process with a thread still
    // using the stores; the test has failed by then, so it ends here.
    if (!done_) {
      std::fprintf(stdout, "the pass did not end; stopping the test program\n");
      std::fflush(nullptr);
      std::_Exit(1);
    }
    thread_.join();
  }
  bool Ends(seconds limit) {
    return Eventually([this] { return done_.load(); }, limit);
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::set<std::string> HexOf(const std::vector<ObjectId>& ids) {
  std::set<std::string> out;
  for (const ObjectId& id : ids) out.insert(id.Hex());
  return out;
}

int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(StoreFaults, TargetKilledMidPassLosesNothingAndALaterPassCarriesTheRest) {
  // FerretDB's lookups slow down with the collection's size, so a thousand
  // records keep the test short while the kill still lands mid-pass.
  constexpr int kRecords = 1000;
  {
    StoreClient work(Working().address()), high(Target().address());
    testsupport::DropPassData(work, high);
    testsupport::SeedFieldsAndTask(work, TestId(1'000'000), "src");
    testsupport::SeedCarriable(work, high, "src", 0, kRecords);
  }
  testsupport::SetPassGlobals(Working().address(), Target().address(), 5);
  StoreClient work(Working().address());
  const Document marked{{"is_return_highdata", std::int32_t{1}}};

  testsupport::StderrCapture capture;
  {
    PassThread first;
    ASSERT_TRUE(Eventually([&] { return work.Count("work", "src", marked) >= kRecords / 5; },
                           kPassLimit));
    Target().Stop();
    // The target stays away for a while, as a restarted server does; what
    // waits in the driver's server selection meanwhile goes on afterwards.
    std::this_thread::sleep_for(seconds(2));
    Target().Start();
    ASSERT_TRUE(first.Ends(kPassLimit));
  }
  const std::string first_log = capture.Text();

  StoreClient high(Target().address());
  const std::set<std::string> carried = HexOf(testsupport::CarriedIds(high));
  const std::set<std::string> after_first = HexOf(testsupport::MarkedIds(work, "src"));
  EXPECT_GT(after_first.size(), static_cast<std::size_t>(kRecords / 5));
  EXPECT_LE(after_first.size(), carried.size());
  for (const std::string& id : after_first) {
    EXPECT_TRUE(carried.count(id)) << "record " << id << " is marked without its target record";
  }
  // A record whose upsert failed while the target was away is named in its
  // line and left unmarked.
  for (int n = 0; n < kRecords; ++n) {
    const std::string id = TestId(n).Hex();
    if (first_log.find(id + " 入库错误") != std::string::npos) {
      EXPECT_FALSE(after_first.count(id)) << id;
    }
  }
  EXPECT_EQ(Occurrences(first_log, "所有任务处理完毕"), 1);
  EXPECT_EQ(work.Count("work", "high_result", Document{{"kestrova_count", kRecords}}), 1);

  // A later firing, with the target back: FerretDB matches the task query's
  // 32-bit "$exists" 0 against every task, so the marked task is read again
  // and its records are carried once more, the rest among them.
  {
    PassThread later;
    ASSERT_TRUE(later.Ends(kPassLimit));
  }
  EXPECT_EQ(testsupport::MarkedIds(work, "src").size(), static_cast<std::size_t>(kRecords));
  EXPECT_EQ(StoreClient(Target().address()).Count("high", "carried"), kRecords);
  EXPECT_EQ(work.Count("work", "f_task", marked), 1);
  EXPECT_EQ(work.Count("work", "high_result", Document{{"kestrova_count", kRecords}}), 2);
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(StoreFaults, TargetUnreachableFromStartLeavesEverySourceRecordUnmarked) {
  StoreClient work(Working().address()), high(Target().address());
  testsupport::DropPassData(work, high);
  testsupport::SeedFieldsAndTask(work, TestId(1'000'000), "src");
  testsupport::SeedCarriable(work, high, "src", 0, 1);

  testsupport::Program program(testsupport::ProgramConfig(
      Working().address(), "127.0.0.1:" + std::to_string(testsupport::DeadPort()), "@every 1s"));
  // Opening the handles does not wait for a server: the first firing's pass
  // begins within a second or two of the start.
  ASSERT_TRUE(program.WaitForStderr(
      [](const std::string& err) { return Has(err, "本次处理任务总数： 1"); }, seconds(20)))
      << program.Stderr();
  ASSERT_TRUE(program.WaitForStderr(
      [](const std::string& err) { return Has(err, "所有任务处理完毕"); }, kPassLimit))
      << program.Stderr();
  EXPECT_TRUE(program.Running());
  const std::string err = program.Stderr();
  for (const char* line : {"开始处理任务数据： G E", " E  deal current --- 0",
                           "任务:  E 数据表:  src  处理总数为:  1 分配的数据总量为:  1",
                           "G 数据处理完毕"}) {
    EXPECT_TRUE(Has(err, line)) << line << "\n" << err;
  }
  EXPECT_FALSE(Has(err, "入库错误")) << err;
  EXPECT_EQ(work.Count("work", "src", Document{{"is_return_highdata", std::int32_t{1}}}), 0);
  EXPECT_TRUE(Has(program.Stdout(), "bidding_high:map[addr:127.0.0.1:")) << program.Stdout();
}

}  // namespace
