// Store faults against real FerretDB processes: the working or the target
// store killed in the middle of a task (restarted on the same port at once,
// or only after server selection has given up), the working store killed as
// the task list is read, and the target store unreachable from the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kestrova/pass.h"
#include "kestrova/startup.h"
#include "tests/support/command_log.h"
#include "tests/support/config_text.h"
#include "tests/support/pass_setup.h"
#include "tests/support/ports.h"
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
using util::ObjectId;

const auto* const stores = testsupport::RegisterStores(2);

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

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Kills a store from inside the driver as a handle is about to send one find:
// the kill lands at that request, whatever the speed of the machine. It is
// attached before the handle's pool hands out its first client; on
// destruction it closes the handle, whose pool would otherwise call back
// into a trigger that is gone.
class KillAtFind {
 public:
  // Kills `store` as `handle` sends its first find on `collection` whose
  // filter's "_id" is `id` (any find on it when there is none).
  KillAtFind(std::unique_ptr<mongodb::MongodbSim>& handle, testsupport::FerretDb& store,
             std::string collection, std::optional<ObjectId> id)
      : handle_(handle),
        store_(store),
        collection_(std::move(collection)),
        id_(id),
        sent_([this](const testsupport::CommandLog::Event& event) { Sent(event); }) {
    sent_.Attach(handle_->RequireClient());
  }
  ~KillAtFind() { handle_.reset(); }
  KillAtFind(const KillAtFind&) = delete;
  KillAtFind& operator=(const KillAtFind&) = delete;

  // The store has been killed.
  bool Fired() const { return fired_; }

 private:
  void Sent(const testsupport::CommandLog::Event& event) {
    if (event.name != "find" || event.body.At("find") != util::Value(collection_)) return;
    if (id_) {
      const util::Value* filter = event.body.Find("filter");
      const util::Value* id =
          filter != nullptr && filter->IfDocument() ? filter->AsDocument().Find("_id") : nullptr;
      if (id == nullptr || *id != util::Value(*id_)) return;
    }
    if (claimed_.exchange(true)) return;
    store_.Stop();
    fired_ = true;
  }

  std::unique_ptr<mongodb::MongodbSim>& handle_;
  testsupport::FerretDb& store_;
  const std::string collection_;
  const std::optional<ObjectId> id_;
  std::atomic<bool> claimed_{false};
  std::atomic<bool> fired_{false};
  testsupport::CommandLog sent_;
};

constexpr char kHeldBack[] = "[debug [任务  G 留待下次执行，遇到存储故障的数据数： ";

// A store killed in the middle of a task never costs a record: either the
// pass carried every record and marked the task, or it leaves the task
// unmarked, without a result record, and the next firing carries it whole.
TEST(StoreFaults, StoreKilledMidTaskLosesNoRecordAndTheNextFiringCarriesTheTaskWhole) {
  // Ten batches of the source read: a kill at record 200 leaves batches
  // still to fetch.
  constexpr int kRecords = 1000;
  enum class Killed { kWorking, kTarget };
  struct Case {
    const char* name;
    Killed killed;
    int at;  // the record at whose look-up the store is killed
    // How long the store stays away; none: until the first pass has ended.
    std::optional<seconds> away;
    bool holds_back;  // the first pass must leave the task for the next
    std::string line;  // a line the first pass must write
  };
  const std::vector<Case> cases = {
      // The source read loses its cursor with the store: the records behind
      // it are not read.
      {"working store killed at a tag look-up and restarted", Killed::kWorking, 200, seconds(0),
       true, "mgo cur err "},
      // The look-up is retried once the store is back, and an upsert may
      // still meet the broken connection: either way nothing may be lost.
      {"target store killed at a look-up and restarted", Killed::kTarget, 200, seconds(2), false,
       ""},
      // The look-up of the record killed at, and of the one after it, fail
      // in server selection: both are passed over, and the task stays.
      {"target store down longer than server selection", Killed::kTarget, kRecords - 2,
       std::nullopt, true, std::string(kHeldBack) + "2]]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      StoreClient work(WorkingStore().address()), high(TargetStore().address());
      testsupport::SeedCarriableTask(work, high, kRecords);
    }
    testsupport::SetPassGlobals(WorkingStore().address(), TargetStore().address(), 5);
    testsupport::FerretDb& store = c.killed == Killed::kWorking ? WorkingStore() : TargetStore();
    KillAtFind kill(c.killed == Killed::kWorking ? job::Mgo : job::MgoB, store,
                    c.killed == Killed::kWorking ? "marked" : "bidding", TestId(c.at));
    const Document marked{{"is_return_highdata", std::int32_t{1}}};

    testsupport::StderrCapture capture;
    {
      PassThread first;
      ASSERT_TRUE(Eventually([&] { return kill.Fired(); }, kPassLimit));
      if (c.away) {
        std::this_thread::sleep_for(*c.away);
        store.Start();
      }
      ASSERT_TRUE(first.Ends(kPassLimit));
    }
    if (!c.away) store.Start();
    const std::string first_log = capture.Text();

    StoreClient work(WorkingStore().address()), high(TargetStore().address());
    const std::set<std::string> carried = HexOf(testsupport::CarriedIds(high));
    const std::set<std::string> after_first = HexOf(testsupport::MarkedIds(work, "src"));
    for (const std::string& id : after_first) {
      EXPECT_TRUE(carried.count(id)) << "record " << id << " is marked without its target record";
    }
    // A record whose upsert failed is named in its line and left unmarked.
    for (int n = 0; n < kRecords; ++n) {
      const std::string id = TestId(n).Hex();
      if (Has(first_log, id + " 入库错误")) {
        EXPECT_FALSE(after_first.count(id)) << id;
      }
    }
    EXPECT_EQ(testsupport::Occurrences(first_log, "所有任务处理完毕"), 1u);
    if (!c.line.empty()) {
      EXPECT_TRUE(Has(first_log, c.line)) << first_log;
    }

    const bool held_back = Has(first_log, kHeldBack);
    if (c.holds_back) {
      EXPECT_TRUE(held_back) << first_log;
    }
    if (!held_back) {
      // Carried whole at the first firing.
      EXPECT_EQ(after_first.size(), static_cast<std::size_t>(kRecords));
      EXPECT_EQ(work.Count("work", "f_task", marked), 1);
      EXPECT_EQ(work.Count("work", "high_result", Document{{"kestrova_count", kRecords}}), 1);
      continue;
    }
    EXPECT_LT(after_first.size(), static_cast<std::size_t>(kRecords));
    EXPECT_EQ(work.Count("work", "f_task", marked), 0) << "the task was marked with records lost";
    EXPECT_EQ(work.Count("work", "high_result"), 0);

    // The next firing, with the store back, reads the task whole again.
    {
      PassThread next;
      ASSERT_TRUE(next.Ends(kPassLimit));
    }
    EXPECT_EQ(testsupport::MarkedIds(work, "src").size(), static_cast<std::size_t>(kRecords));
    EXPECT_EQ(high.Count("high", "carried"), kRecords);
    EXPECT_EQ(work.Count("work", "f_task", marked), 1);
    const std::vector<Document> results = work.FindAll("work", "high_result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].At("task_id"), util::Value(TestId(testsupport::kCarriableTask).Hex()));
    EXPECT_EQ(results[0].At("kestrova_count"), util::Value(kRecords));
  }
}

// The working store dies as the task list is asked for, just after the field
// list was read: the failure is named before the task count of 0.
TEST(StoreFaults, TaskListLostToTheStoreIsNamedBeforeTheTaskCount) {
  {
    StoreClient work(WorkingStore().address()), high(TargetStore().address());
    testsupport::SeedCarriableTask(work, high, 1);
  }
  testsupport::SetPassGlobals(WorkingStore().address(), TargetStore().address(), 5);
  KillAtFind kill(job::Mgo, WorkingStore(), "f_task", std::nullopt);
  testsupport::StderrCapture capture;
  {
    PassThread pass;
    ASSERT_TRUE(pass.Ends(kPassLimit));
  }
  ASSERT_TRUE(kill.Fired());
  WorkingStore().Start();
  const std::vector<std::string> lines = testsupport::SplitLines(capture.Text());
  const auto count = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return Has(line, "[debug [本次处理任务总数： 0]]");
  });
  ASSERT_NE(count, lines.end()) << capture.Text();
  ASSERT_NE(count, lines.begin());
  const std::string reason = "[debug [任务列表读取失败： ";
  const auto at = (count - 1)->find(reason);
  ASSERT_NE(at, std::string::npos) << capture.Text();
  EXPECT_GT((count - 1)->size(), at + reason.size() + 2) << "the driver's message is missing";
  EXPECT_EQ(testsupport::Occurrences(capture.Text(), "所有任务处理完毕"), 1u);
  EXPECT_EQ(StoreClient(WorkingStore().address()).Count("work", "high_result"), 0);
}

TEST(StoreFaults, TargetUnreachableFromStartLeavesEverySourceRecordUnmarked) {
  StoreClient work(WorkingStore().address()), high(TargetStore().address());
  testsupport::SeedCarriableTask(work, high, 1);

  testsupport::Program program(
      testsupport::ProgramConfig(WorkingStore().address(), testsupport::DeadAddress(), "@every 1s")
          .Text());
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
  // The record's look-up met no target: the task is left for a later firing.
  EXPECT_TRUE(Has(err, std::string(kHeldBack) + "1]]")) << err;
  EXPECT_EQ(work.Count("work", "src", Document{{"is_return_highdata", std::int32_t{1}}}), 0);
  EXPECT_EQ(work.Count("work", "f_task", Document{{"is_return_highdata", std::int32_t{1}}}), 0);
  EXPECT_EQ(work.Count("work", "high_result"), 0);
  EXPECT_TRUE(Has(program.Stdout(), "bidding_high:map[addr:127.0.0.1:")) << program.Stdout();
}

}  // namespace
