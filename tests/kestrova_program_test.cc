#include <gtest/gtest.h>

#include "tests/support/config_text.h"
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

const auto* const stores = testsupport::RegisterStores(1);

// Both blocks on the test store, with passwords of their own.
testsupport::ConfigText Config(const std::string& spec) {
  const std::string addr = testsupport::Store().address();
  testsupport::ConfigText config = testsupport::ProgramConfig(addr, addr, spec);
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
    std::size_t n = 0;
    for (std::size_t at = err.find("所有任务处理完毕"); at != std::string::npos;
         at = err.find("所有任务处理完毕", at + 1)) {
      ++n;
    }
    return n >= 2;
  })) << program.Stderr();
  EXPECT_TRUE(program.Running());

  const std::string out = program.Stdout();
  EXPECT_TRUE(Has(out, "password:******")) << out;
  EXPECT_FALSE(Has(out + program.Stderr(), "secret"));
  EXPECT_TRUE(Has(out, "spec:@every 1s")) << out;
  EXPECT_EQ(store.Count("high", "carried", Document{{"_id", id}}), 1);
  EXPECT_EQ(store.Count("work", "f_task", Document{{"is_return_highdata", 1}}), 1);
}

TEST(Program, RefusedScheduleIsLoggedTwiceAndTheProcessIdles) {
  Program program(Config("@daily ").Text());
  ASSERT_TRUE(program.WaitForStderr(
      [](const std::string& err) { return SplitLines(err).size() >= 2; }));
  const auto lines = SplitLines(program.Stderr());
  ASSERT_EQ(lines.size(), 2u) << program.Stderr();
  EXPECT_EQ(MessageOf(lines[0]), "Unrecognized descriptor: @daily ");
  EXPECT_TRUE(Has(MessageOf(lines[1]), "[debug [err Unrecognized descriptor: @daily ]]"))
      << lines[1];
  EXPECT_EQ(MessageOf(lines[1]).rfind("schedule.cc ", 0), 0u) << lines[1];
  EXPECT_FALSE(program.WaitForExit(std::chrono::milliseconds(1500)));
  EXPECT_EQ(SplitLines(program.Stderr()).size(), 2u);
}

TEST(Program, MissingSpecStopsStartUpAfterOpeningTheHandles) {
  Program program(Config("x").Set("", "spec", "5").Text());
  EXPECT_EQ(program.WaitForExit(std::chrono::seconds(30)), 2);
  EXPECT_EQ(MessageOf(SplitLines(program.Stderr()).at(0)),
            "config.json: \"spec\" must be a text, found floating point");
}

}  // namespace
