#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kestrova/startup.h"
#include "tests/support/stderr_capture.h"
#include "util/json.h"

namespace job {
namespace {

using util::Document;
using util::Value;

// Runs each case in a fresh temporary working directory holding config.json.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrova-startup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    Sysconfig.Clear();
  }
  void TearDown() override {
    std::filesystem::current_path(old_dir_);
    std::filesystem::remove_all(dir_);
  }
  void WriteConfig(const std::string& text) { std::ofstream(dir_ + "/config.json") << text; }

  // The start-up outcome and what it printed on standard output.
  std::pair<std::optional<std::string>, std::string> Run() {
    ::testing::internal::CaptureStdout();
    auto fault = InitSteps();
    return {fault, ::testing::internal::GetCapturedStdout()};
  }

  std::string dir_;
  std::filesystem::path old_dir_;
};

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
  EXPECT_EQ(MgoB->DbName, "ovk");
  EXPECT_EQ(MgoB->MongodbAddr, "127.0.0.1:2");
  EXPECT_EQ(MgoB->UserName, "u");
  EXPECT_EQ(MgoB->Password, "p2");
  EXPECT_NE(MgoH->pool.get(), MgoB->pool.get());
  EXPECT_EQ(noFields, "a,b");
}

TEST_F(StartupTest, MissingFileStopsAfterPrintingAnEmptyMap) {
  auto [fault, printed] = Run();
  EXPECT_EQ(printed, "map[]\n");
  ASSERT_TRUE(fault);
  EXPECT_EQ(*fault, "config.json: not found");
}

// Credentials written into an address print masked, host by host; texts
// under other keys, and hosts without "@", print as they are.
TEST(MaskedConfig, HidesThePartOfEachHostBeforeTheLastAt) {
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

// A valid configuration as JSON fragments, so a case can replace one member.
using Block = std::vector<std::pair<std::string, std::string>>;

std::string ConfigWith(const std::string& path, const std::string& json) {
  std::vector<std::pair<std::string, Block>> blocks = {
      {"bidding", {{"addr", "\"127.0.0.1:1\""}, {"db", "\"w\""}, {"username", "\"\""},
                   {"password", "\"\""}}},
      {"bidding_high", {{"addr", "\"127.0.0.1:2\""}, {"db", "\"t\""}, {"username", "\"\""},
                        {"password", "\"\""}}},
  };
  std::string text = "{\"spec\": \"@every 1s\"";
  for (auto& [name, members] : blocks) {
    if (path == name) {
      text += ", \"" + name + "\": " + json;
      continue;
    }
    std::string block;
    bool replaced = false;
    for (auto& [key, value] : members) {
      const bool here = path == name + "." + key;
      replaced |= here;
      block += (block.empty() ? "" : ", ") + ("\"" + key + "\": ") + (here ? json : value);
    }
    if (!replaced && path.rfind(name + ".", 0) == 0) {
      block += ", \"" + path.substr(name.size() + 1) + "\": " + json;
    }
    text += ", \"" + name + "\": {" + block + "}";
  }
  return text + "}";
}

TEST_F(StartupTest, RequiredKeysAndPoolSizes) {
  const struct {
    const char* path;
    const char* json;
    const char* fault;  // nullptr: start-up completes
    std::int64_t size;  // then the working handle's pool size
  } cases[] = {
      {"bidding", "\"text\"", "\"bidding\" must be an object, found text", 0},
      {"bidding.addr", "null", "\"bidding\".\"addr\" must be a text, found nothing", 0},
      {"bidding.db", "5", "\"bidding\".\"db\" must be a text, found floating point", 0},
      {"bidding.username", "true", "\"bidding\".\"username\" must be a text, found boolean", 0},
      {"bidding.password", "[]", "\"bidding\".\"password\" must be a text, found list", 0},
      {"bidding_high", "null", "\"bidding_high\" must be an object, found nothing", 0},
      {"bidding_high.password", "{}",
       "\"bidding_high\".\"password\" must be a text, found Document", 0},
      {"bidding.size", "0",
       "\"bidding\".\"size\" must come out as a whole number from 1 to 2147483647, not 0", 0},
      {"bidding.size", "\"abc\"",
       "\"bidding\".\"size\" must come out as a whole number from 1 to 2147483647, not abc", 0},
      {"bidding.size", "-3",
       "\"bidding\".\"size\" must come out as a whole number from 1 to 2147483647, not -3", 0},
      {"bidding.size", "3000000000",
       "\"bidding\".\"size\" must come out as a whole number from 1 to 2147483647, not 3e+09", 0},
      {"bidding.size", "8.9", nullptr, 8},
      {"bidding.size", "\"12\"", nullptr, 12},
      {"bidding.size", "true", nullptr, 5},
      {"bidding.size", "null", nullptr, 5},
      {"bidding.coll", "7", nullptr, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " = " + c.json);
    WriteConfig(ConfigWith(c.path, c.json));
    Sysconfig.Clear();
    auto [fault, printed] = Run();
    if (c.fault == nullptr) {
      ASSERT_FALSE(fault) << *fault;
      EXPECT_EQ(Mgo->Size, c.size);
    } else {
      ASSERT_TRUE(fault);
      EXPECT_EQ(*fault, std::string("config.json: ") + c.fault);
    }
  }
}

TEST_F(StartupTest, NoFieldsFallsBackToTheEmptyText) {
  for (const char* no_fields : {"", ", \"no_fields\": null", ", \"no_fields\": 3"}) {
    std::string text = ConfigWith("", "");
    text.insert(text.size() - 1, no_fields);
    WriteConfig(text);
    Sysconfig.Clear();
    noFields = "stale";
    ASSERT_FALSE(Run().first);
    EXPECT_EQ(noFields, "");
  }
}

TEST(StartupExit, AStopEndsTheProcessWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StopStartup("config.json: \"spec\" must be a text, found absent"),
              ::testing::ExitedWithCode(kConfigFaultStatus),
              "config.json: \"spec\" must be a text, found absent");
}

}  // namespace
}  // namespace job
