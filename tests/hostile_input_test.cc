// Inputs found by fuzzing, kept as regression cases: values nested as deep as
// the JSON reader allows, and schedules whose next firing lies beyond the
// clock's range or can never come.
#include <pthread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "kestrova/cron.h"
#include "util/json.h"
#include "util/value.h"

namespace {

using Clock = std::chrono::system_clock;
using util::Value;

// Runs `work` on a thread with a stack of `bytes`, far less than the
// recursion of nested values would need.
void OnSmallStack(std::size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(DeepValues, CopyCompareFormatAndDestroyWithoutRecursion) {
  const std::size_t depth = util::kMaxJsonDepth;
  std::string objects;
  std::string objects_formatted;
  for (std::size_t i = 0; i < depth - 2; ++i) {
    objects += "{\"k\":";
    objects_formatted += "map[k:";
  }
  objects += "[1,{\"x\":null}]" + std::string(depth - 2, '}');
  objects_formatted += "[1 map[x:<nil>]]" + std::string(depth - 2, ']');
  const struct {
    const char* name;
    std::string text;
    std::string formatted;
  } cases[] = {
      {"arrays", std::string(depth, '[') + std::string(depth, ']'),
       std::string(depth, '[') + std::string(depth, ']')},
      {"objects", objects, objects_formatted},
  };
  for (const auto& c : cases) {
    OnSmallStack(256 * 1024, [&] {
      std::optional<Value> parsed = util::ParseJson(c.text);
      ASSERT_TRUE(parsed) << c.name;
      Value copy = *parsed;
      EXPECT_TRUE(copy == *parsed) << c.name;
      Value assigned;
      assigned = copy;
      EXPECT_TRUE(assigned == *parsed) << c.name;
      EXPECT_EQ(util::FormatValue(copy), c.formatted) << c.name;
      // A member replaced deep inside makes the copies differ.
      Value* inner = &assigned;
      while (inner->kind() == util::Kind::kList && !inner->AsList().empty()) {
        inner = &inner->AsList().front();
      }
      while (inner->kind() == util::Kind::kDocument && inner->AsDocument().Has("k")) {
        inner = &inner->AsDocument().At("k");
      }
      *inner = Value("changed");
      EXPECT_FALSE(assigned == *parsed) << c.name;
      // Copies, the parsed value and the assigned one all go out of scope
      // here, each destroyed on this small stack.
    });
  }
}

TEST(DeepValues, RefusedTextOneLevelTooDeepLeavesTheTargetAlone) {
  OnSmallStack(256 * 1024, [] {
    const std::size_t depth = util::kMaxJsonDepth;
    util::Document target{{"kept", "yes"}};
    util::DecodeJson("{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}", target);
    EXPECT_EQ(target, (util::Document{{"kept", "yes"}}));
  });
}

// 2024-01-01 00:00:00 UTC.
const Clock::time_point kReference = Clock::from_time_t(1704067200);

// Field schedules fire in local time: these cases read it as UTC.
std::optional<Clock::time_point> NextOf(const std::string& spec) {
  setenv("TZ", "UTC", 1);
  tzset();
  const cron::ParseResult parsed = cron::Parse(spec);
  const auto* schedule = std::get_if<cron::Schedule>(&parsed);
  if (schedule == nullptr) {
    ADD_FAILURE() << spec << " refused";
    return std::nullopt;
  }
  return cron::Next(*schedule, kReference);
}

TEST(FarFirings, IntervalsBeyondTheClocksRangeNeverFire) {
  // The clock ends at 2262-04-11 23:47:16 UTC: the last whole hour it holds
  // is 2088695 hours after the reference.
  EXPECT_EQ(NextOf("@every 2088695h"), kReference + std::chrono::hours(2088695));
  EXPECT_EQ(NextOf("@every 2088696h"), std::nullopt);
  EXPECT_EQ(NextOf("@every 2562047h"), std::nullopt);
  EXPECT_EQ(NextOf("@every 1000000h"), Clock::from_time_t(5304067200));
}

TEST(FarFirings, FieldsThatAllowNoValueNeverFire) {
  for (const char* spec : {", * * * * *", "* , * * * *", "* * , * * *", "* * * * , *",
                           "* * * , * *", "* * * * * ,"}) {
    EXPECT_EQ(NextOf(spec), std::nullopt) << spec;
  }
  // Either day field alone is enough when neither carries the star mark.
  EXPECT_EQ(NextOf("0 0 0 , * 1"), Clock::from_time_t(1704067200 + 86400 * 7));
  EXPECT_EQ(NextOf("0 0 0 2 * ,"), Clock::from_time_t(1704067200 + 86400));
}

}  // namespace
