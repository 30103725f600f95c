/*
 * Tests start-up, which reads config.json from the current directory, prints a masked map of it on
 * standard output, opens the store handles Mgo, MgoH and MgoB and sets noFields. InitSteps hands
 * back an optional fault text instead of exiting, while StopStartup ends the process with
 * kConfigFaultStatus. Each fixture case runs inside a fresh temporary directory with Sysconfig
 * cleared, so settings from an earlier case cannot leak in. MaskedConfig is checked without the
 * fixture, straight from parsed JSON.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "kestrova/startup.h"
#include "tests/support/config_cases.h"
#include "tests/support/config_text.h"
#include "tests/support/files.h"
#include "util/json.h"

namespace job {
namespace {

using util::Value;

// Runs each case in a fresh temporary working directory holding config.json.
class StartupTest : public ::testing::Test {
 protected:
  // The old directory is saved before switching so TearDown can return to it, and Sysconfig is
  // cleared because it lives on across cases in the same process.
  void SetUp() override {
    old_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    Sysconfig.Clear();
  }
  void TearDown() override { std::filesystem::current_path(old_dir_); }
  void WriteConfig(const std::string& text) {
    testsupport::WriteFile(dir_.File("config.json"), text);
  }

  // The start-up outcome and what it printed on standard output.
  std::pair<std::optional<std::string>, std::string> Run() {
    ::testing::internal::CaptureStdout();
    // Capture starts before InitSteps so that the masked print is part of the returned text.
    auto fault = InitSteps();
    return {fault, ::testing::internal::GetCapturedStdout()};
  }

  const testsupport::TempDir dir_{"startup"};
  std::filesystem::path old_dir_;
};

// The working block has no size, so its pool takes the default 5, while the target's 8.9 is cut to
// 8. Passwords at any depth print masked, including a number and one inside a list.
const char* const kGood = R"({
  "bidding": {"addr": "127.0.0.1:1", "db": "work", "username": "", "password": "p1"},
  "bidding_high": {"addr": "127.0.0.1:2", "size": 8.9, "db": "x", "username": "u",
                   "password": "p2", "coll": "carried"},
  "extra": {"password": 12, "list": [{"password": "deep"}]},
  "spec": "@every 1s", "no_fields": "a,b"
})";

TEST_F(StartupTest, PrintsTheMaskedConfigurationAndOpensTheHandles) {
  WriteConfig(kGood);
  auto [fault, printed] = Run();
  ASSERT_FALSE(fault) << *fault;
  EXPECT_EQ(printed,
            "map[bidding:map[addr:127.0.0.1:1 db:work password:****** username:] "
            "bidding_high:map[addr:127.0.0.1:2 coll:carried db:x password:****** size:8.9 "
            "username:u] extra:map[list:[map[password:******]] password:******] "
            "no_fields:a,b spec:@every 1s]\n");
  EXPECT_EQ(Mgo->Size, 5);
  EXPECT_EQ(Mgo->DbName, "work");
  EXPECT_EQ(Mgo->Password, "p1");
  EXPECT_EQ(MgoH->Size, 8);
  EXPECT_EQ(MgoH->DbName, "x");
  // MgoB takes the target block's address and credentials but the database "ovk" rather than "x",
  // and it gets a pool separate from MgoH's.
  EXPECT_EQ(MgoB->DbName, "ovk");
  EXPECT_EQ(MgoB->MongodbAddr, "127.0.0.1:2");
  EXPECT_EQ(MgoB->UserName, "u");
  EXPECT_EQ(MgoB->Password, "p2");
  EXPECT_NE(MgoH->pool.get(), MgoB->pool.get());
  EXPECT_EQ(noFields, "a,b");
}

TEST_F(StartupTest, MissingFileStopsAfterPrintingAnEmptyMap) {
  auto [fault, printed] = Run();
  // Even when the file is missing, the empty map is printed before the fault comes back.
  EXPECT_EQ(printed, "map[]\n");
  ASSERT_TRUE(fault);
  EXPECT_EQ(*fault, "config.json: not found");
}

// Credentials written into an address print masked, host by host; texts
// under other keys, and hosts without "@", print as they are.
TEST(MaskedConfig, HidesThePartOfEachHostBeforeTheLastAt) {
  // Each entry pairs a JSON text with its exact print. For "u:se@cret@h" everything before the
  // last "@" goes, leaving "******@h", and an empty host between two commas stays empty.
  const struct {
    const char* json;
    const char* printed;
  } cases[] = {
      {R"({"addr": "u:secret@h:1"})", "map[addr:******@h:1]"},
      {R"({"addr": "h1,u:secret@h2:27018, v:other@h3"})", "map[addr:h1,******@h2:27018,******@h3]"},
      {R"({"addr": "u:se@cret@h"})", "map[addr:******@h]"},
      {R"({"addr": "@h,,h4"})", "map[addr:******@h,,h4]"},
      {R"({"addr": ""})", "map[addr:]"},
      {R"({"addr": ["u:secret@h", 5, {"password": "secret"}]})",
       "map[addr:[******@h 5 map[password:******]]]"},
      {R"({"b": {"addr": "u:secret@h", "password": "", "note": "u:p@h"}})",
       "map[b:map[addr:******@h note:u:p@h password:******]]"},
      {R"({"list": [{"addr": "secret@h"}], "x": {"y": {"addr": "h"}}})",
       "map[list:[map[addr:******@h]] x:map[y:map[addr:h]]]"},
  };
  for (const auto& c : cases) {
    const std::optional<Value> config = util::ParseJson(c.json);
    ASSERT_TRUE(config) << c.json;
    EXPECT_EQ(MaskedConfig(config->AsDocument()), c.printed) << c.json;
  }
}

// The stops that the program's own tests meet, here in the process. The
// schedule is not start-up's to check: the program stops at it only when it
// registers the job, so start-up itself completes on those cases.
TEST_F(StartupTest, RequiredKeysAndPoolSizesStopStartUp) {
  // Both case lists run inside one test, so Sysconfig is cleared again before every case.
  for (const auto& cases :
       {testsupport::WrongTypeAtEveryRequiredKey(), testsupport::PoolSizesOutOfRange()}) {
    for (const testsupport::ConfigCase& c : cases) {
      WriteConfig(c.content);
      Sysconfig.Clear();
      const auto [fault, printed] = Run();
      // A case whose expected message concerns "spec" must instead pass start-up with no fault.
      const bool schedule_fault = c.message.starts_with("config.json: \"spec\" ");
      EXPECT_EQ(fault, schedule_fault ? std::nullopt : std::optional(c.message)) << c.name;
    }
  }
}

// A "coll" in the working block that is no text does not stop start-up.
TEST_F(StartupTest, PoolSizeIsTakenAsAWholeNumberOrDefaultsToFive) {
  // The quoted "12" is read as the number 12, while true and null fall back to 5 like an absent
  // size.
  const struct {
    const char* size;  // raw JSON; empty: no size
    std::int64_t taken;
  } cases[] = {
      {"", 5}, {"8.9", 8}, {"\"12\"", 12}, {"true", 5}, {"null", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // "coll" is given as raw 7, a number, to show that a working "coll" that is no text is
    // accepted.
    WriteConfig(testsupport::ConfigText()
                    .Set("bidding", "size", c.size)
                    .Set("bidding", "coll", "7")
                    .Text());
    Sysconfig.Clear();
    const auto [fault, printed] = Run();
    ASSERT_FALSE(fault) << *fault;
    EXPECT_EQ(Mgo->Size, c.taken);
  }
}

TEST_F(StartupTest, NoFieldsFallsBackToTheEmptyText) {
  for (const char* no_fields : {"", "null", "3"}) {
    WriteConfig(testsupport::ConfigText().Set("", "no_fields", no_fields).Text());
    Sysconfig.Clear();
    // Presetting "stale" proves start-up wrote the empty text itself rather than leaving an
    // earlier value.
    noFields = "stale";
    ASSERT_FALSE(Run().first);
    EXPECT_EQ(noFields, "");
  }
}

TEST(StartupExit, AStopEndsTheProcessWithStatusTwo) {
  // Threadsafe style runs the death test in a freshly started process, so StopStartup's exit ends
  // only that child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StopStartup("config.json: \"spec\" must be a text, found absent"),
              ::testing::ExitedWithCode(kConfigFaultStatus),
              "config.json: \"spec\" must be a text, found absent");
}

}  // namespace
}  // namespace job
