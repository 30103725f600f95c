// Overlapping passes: each pass starts on a thread of its own, as the job
// starts one at each firing, while the earlier ones are still inside the same
// task, one more pass than the working handle has clients. The passes run
// side by side, no handle ever has more one-call operations in flight than
// its slots, nothing deadlocks, and no record is marked without its upsert.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrova/pass.h"
#include "kestrova/startup.h"
#include "tests/support/command_log.h"
#include "tests/support/pass_setup.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/store_client.h"
#include "tests/support/store_environment.h"
#include "util/scope_exit.h"

namespace {

using testsupport::StoreClient;
using testsupport::TargetStore;
using testsupport::WorkingStore;
using util::Document;

const auto* const stores = testsupport::RegisterStores(2);

int Occurrences(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(part) != std::string::npos;
  }));
}

// The most one-call operations seen in flight and waiting on one handle.
struct SlotUse {
  std::atomic<std::int64_t> in_use{0};
  std::atomic<std::int64_t> waiting{0};

  void Sample(const mongodb::FairSemaphore& semaphore) {
    const std::int64_t now_in_use = semaphore.in_use();
    const std::int64_t now_waiting = semaphore.waiting();
    if (now_in_use > in_use) in_use = now_in_use;
    if (now_waiting > waiting) waiting = now_waiting;
  }
};

// Samples how many one-call operations are in flight and waiting on each
// handle until it is destroyed.
class SlotSampler {
 public:
  SlotSampler()
      : thread_([this] {
          while (running_) {
            working.Sample(*job::Mgo->pool);
            target.Sample(*job::MgoH->pool);
            existence.Sample(*job::MgoB->pool);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~SlotSampler() {
    running_ = false;
    thread_.join();
  }

  SlotUse working, target, existence;

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

TEST(Overlap, PassesStartedWhileAnEarlierOneRunsShareTheirSlots) {
  constexpr int kRecords = 400;
  constexpr std::int64_t kSlots = 2;
  constexpr int kPasses = 3;
  StoreClient work(WorkingStore().address()), high(TargetStore().address());
  testsupport::SeedCarriableTask(work, high, kRecords);
  testsupport::SetPassGlobals(WorkingStore().address(), TargetStore().address(), kSlots);

  testsupport::StderrCapture capture;
  const auto begun = [](const std::vector<std::string>& lines) {
    return Occurrences(lines, "本次处理任务总数：");
  };
  const auto ended = [](const std::vector<std::string>& lines) {
    return Occurrences(lines, "所有任务处理完毕");
  };
  int most_at_once = 0;
  const auto track = [&](const std::vector<std::string>& lines) {
    most_at_once = std::max(most_at_once, begun(lines) - ended(lines));
  };
  std::vector<std::thread> passes;
  {
    SlotSampler sampler;
    // The test holds every slot of the target handle, so the first passes
    // stop at their first upsert, inside the task. The working handle has as
    // many clients as slots, and each of those passes pins one with its open
    // read, so the last pass waits for a client of its own. Then one slot is
    // let go: the passes go on side by side, their upserts one at a time
    // (FerretDB, unlike MongoDB, does not retry an upsert that races another
    // upsert of the same new record, and these passes carry the same
    // records).
    for (std::int64_t i = 0; i < kSlots; ++i) job::MgoH->Open();
    bool held = true;
    for (int i = 0; i < kPasses && held; ++i) {
      passes.emplace_back(job::kestrova);
      const auto held_inside = [&](const std::vector<std::string>& lines) {
        track(lines);
        if (i < kSlots) return begun(lines) == i + 1 && job::MgoH->pool->waiting() == i + 1;
        return mongodb::ClientWaiters(job::Mgo->C.get()) == 1;
      };
      held = capture.WaitFor(held_inside, std::chrono::seconds(60));
      EXPECT_TRUE(held) << "pass " << i << " was not held\n" << capture.Text();
    }
    EXPECT_EQ(most_at_once, kSlots);
    job::MgoH->Close();
    // Every pass ends; the limit only turns a deadlock into a failure (a pass
    // still running then holds the program in the join below until the test
    // runner's timeout).
    EXPECT_TRUE(capture.WaitFor(
        [&](const std::vector<std::string>& lines) {
          track(lines);
          return begun(lines) == static_cast<int>(passes.size()) &&
                 ended(lines) == static_cast<int>(passes.size());
        },
        std::chrono::seconds(300)))
        << capture.Text();
    for (std::int64_t i = 1; i < kSlots; ++i) job::MgoH->Close();
    for (std::thread& pass : passes) pass.join();
    for (const SlotUse* use : {&sampler.working, &sampler.target, &sampler.existence}) {
      EXPECT_LE(use->in_use, kSlots);
    }
    ::testing::Test::RecordProperty("working_slots_in_use", std::to_string(sampler.working.in_use));
    ::testing::Test::RecordProperty("working_waiting", std::to_string(sampler.working.waiting));
  }

  const std::vector<std::string> lines = capture.Lines();
  EXPECT_EQ(Occurrences(lines, "入库错误"), 0);

  const std::vector<util::ObjectId> marked = testsupport::MarkedIds(work, "src");
  const std::vector<util::ObjectId> carried = testsupport::CarriedIds(high);
  const std::set<std::string> carried_hex = [&] {
    std::set<std::string> out;
    for (const auto& id : carried) out.insert(id.Hex());
    return out;
  }();
  EXPECT_EQ(marked.size(), static_cast<std::size_t>(kRecords));
  EXPECT_EQ(carried.size(), static_cast<std::size_t>(kRecords));
  for (const auto& id : marked) EXPECT_TRUE(carried_hex.count(id.Hex())) << id.Hex();
  // Each pass that read the task stored its own result record.
  EXPECT_EQ(work.Count("work", "high_result", Document{{"kestrova_count", kRecords}}),
            Occurrences(lines, "本次处理任务总数： 1"));
}

// One-call operations take a client of their handle per call, so a pass
// inside its task holds no client of the existence and target handles while
// its read stays open. The first pass is held inside its task, in the source
// mark of its first record (its read open), while the second pass, which
// reads the same task, carries every record, on target handles of one client
// each.
TEST(Overlap, ASecondPassCarriesWhileTheFirstIsInsideItsTaskOnTargetHandlesOfOneClient) {
  constexpr int kRecords = 5;
  StoreClient work(WorkingStore().address()), high(TargetStore().address());
  testsupport::SeedCarriableTask(work, high, kRecords);
  testsupport::SetPassGlobals(WorkingStore().address(), TargetStore().address(), 4, 1);

  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  testsupport::CommandLog log([&](const testsupport::CommandLog::Event& sent) {
    const util::Value* coll = sent.body.Find("update");
    if (sent.name == "update" && coll != nullptr && *coll == util::Value("src") &&
        !holding.exchange(true)) {
      released.wait();
    }
  });
  log.Attach(job::Mgo->C.get());
  // The pool calls back into the log until it is destroyed.
  util::ScopeExit close_working_handle([] { job::Mgo.reset(); });

  testsupport::StderrCapture capture;
  const auto ended = [](const std::vector<std::string>& lines) {
    return Occurrences(lines, "所有任务处理完毕");
  };
  std::thread first(job::kestrova);
  EXPECT_TRUE(capture.WaitFor([&](const std::vector<std::string>&) { return holding.load(); },
                              std::chrono::seconds(60)));
  std::thread second(job::kestrova);
  const bool second_ended = capture.WaitFor(
      [&](const std::vector<std::string>& lines) { return ended(lines) == 1; },
      std::chrono::seconds(60));
  EXPECT_TRUE(second_ended) << capture.Text();
  // The first pass is still held inside its task.
  EXPECT_EQ(ended(capture.Lines()), 1);
  EXPECT_EQ(testsupport::MarkedIds(work, "src").size(), static_cast<std::size_t>(kRecords));
  EXPECT_EQ(testsupport::CarriedIds(high).size(), static_cast<std::size_t>(kRecords));
  EXPECT_EQ(work.Count("work", "high_result", Document{{"kestrova_count", kRecords}}), 1);

  release.set_value();
  first.join();
  second.join();
  EXPECT_TRUE(capture.WaitFor(
      [&](const std::vector<std::string>& lines) { return ended(lines) == 2; },
      std::chrono::seconds(60)));
  EXPECT_EQ(Occurrences(capture.Lines(), "入库错误"), 0);
  EXPECT_EQ(work.Count("work", "high_result", Document{{"kestrova_count", kRecords}}), 2);
}

}  // namespace
