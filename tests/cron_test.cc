#include "cron/cron.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/stderr_capture.h"

namespace cron {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Renders a set of values with consecutive runs joined: "1-5,7".
std::string SetText(std::uint64_t bits) {
  std::string text;
  for (int value = 0; value < 64; ++value) {
    if (!((bits >> value) & 1)) continue;
    int last = value;
    while (last < 63 && ((bits >> (last + 1)) & 1)) ++last;
    if (!text.empty()) text += ',';
    text += std::to_string(value);
    if (last > value) text += '-' + std::to_string(last);
    value = last;
  }
  return text.empty() ? "none" : text;
}

// A parse outcome as one comparable line: the six fields separated by "|"
// with "*" before a day field that carries the star mark, "every Ns", or the
// kind of refusal and its message.
std::string Describe(const ParseResult& result) {
  if (const auto* error = std::get_if<ParseError>(&result)) {
    switch (error->refusal) {
      case Refusal::kEmptyText: return "empty: " + error->message;
      case Refusal::kZeroStep: return "zero step: " + error->message;
      case Refusal::kMalformed: return "refused: " + error->message;
    }
  }
  const Schedule& schedule = std::get<Schedule>(result);
  if (const auto* every = std::get_if<FixedInterval>(&schedule)) {
    return "every " + std::to_string(every->interval.count()) + "s";
  }
  const auto& f = std::get<FieldSchedule>(schedule);
  return SetText(f.seconds) + "|" + SetText(f.minutes) + "|" +
         SetText(f.hours) + "|" + (f.day_of_month_star ? "*" : "") +
         SetText(f.days_of_month) + "|" + SetText(f.months) + "|" +
         (f.day_of_week_star ? "*" : "") + SetText(f.days_of_week);
}

TEST(CronParse, Table) {
  struct Case {
    std::string spec;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Six fields, seconds first.
      {"0 30 2 * * *", "0|30|2|*1-31|1-12|*0-6"},
      {"0 0 0 1 * mon", "0|0|0|1|1-12|1"},
      {"0 0 0 * * mon", "0|0|0|*1-31|1-12|1"},
      {"0 0 0 */2 * mon",
       "0|0|0|*1,3,5,7,9,11,13,15,17,19,21,23,25,27,29,31|1-12|1"},
      {"0 0 0 30 2 *", "0|0|0|30|2|*0-6"},
      {"0 0 0 31 * *", "0|0|0|31|1-12|*0-6"},
      {"0 0 0 1,,15 * *", "0|0|0|1,15|1-12|*0-6"},
      {"0 0 9 * * MON-fri", "0|0|9|*1-31|1-12|1-5"},
      {"0 0 0 * * 7", "refused: End of range (7) above maximum (6): 7"},
      {"60 * * * * *", "refused: End of range (60) above maximum (59): 60"},
      {"0 0 0 0 * *", "refused: Beginning of range (0) below minimum (1): 0"},
      {"0 0 10-5 * * *",
       "refused: Beginning of range (10) beyond end of range (5): 10-5"},
      {"0 0 30/5 * * *",
       "refused: Beginning of range (30) beyond end of range (23): 30/5"},
      {"*/-2 * * * * *", "refused: Negative number (-2) not allowed: -2"},
      // Five fields: the first is still the second, the day of week is "*".
      {"*/10 * * * *", "0,10,20,30,40,50|0-59|0-23|*1-31|1-12|*0-6"},
      // Item forms.
      {"0 5/15 * * * *", "0|5,20,35,50|0-23|*1-31|1-12|*0-6"},
      {"0 10-40/10 * * * *", "0|10,20,30,40|0-23|*1-31|1-12|*0-6"},
      {"*-5 ? +3 1 JAN-mar,Dec sun", "0-59|0-59|3|1|1-3,12|0"},
      {"0 0 0 ?,15 * mon,*", "0|0|0|*1-31|1-12|*0-6"},
      {"0 0 0 1 1 * ", "0|0|0|1|1|*0-6"},
      {"\t0  0\n0 1 1 *", "0|0|0|1|1|*0-6"},
      {"0 0 0 ,, * *", "0|0|0|none|1-12|*0-6"},
      {"0 0 0 * * */100", "0|0|0|*1-31|1-12|*0"},
      // Named schedules.
      {"@yearly", "0|0|0|1|1|*0-6"},
      {"@annually", "0|0|0|1|1|*0-6"},
      {"@monthly", "0|0|0|1|1-12|*0-6"},
      {"@weekly", "0|0|0|*1-31|1-12|0"},
      {"@daily", "0|0|0|*1-31|1-12|*0-6"},
      {"@midnight", "0|0|0|*1-31|1-12|*0-6"},
      {"@hourly", "0|0|0-23|*1-31|1-12|*0-6"},
      {"@Daily", "refused: Unrecognized descriptor: @Daily"},
      {"@daily ", "refused: Unrecognized descriptor: @daily "},
      {" @daily", "refused: Expected 5 or 6 fields, found 1:  @daily"},
      {"@every", "refused: Unrecognized descriptor: @every"},
      // Intervals: below a second counts as one, fractions are dropped.
      {"@every 90s", "every 90s"},
      {"@every 500ms", "every 1s"},
      {"@every -5s", "every 1s"},
      {"@every 0", "every 1s"},
      {"@every 1h30m", "every 5400s"},
      {"@every 2.5s", "every 2s"},
      {"@every +1.5m", "every 90s"},
      {"@every .5m1s", "every 31s"},
      {"@every 2000000000ns", "every 2s"},
      {"@every 3000000us", "every 3s"},
      {"@every 4000000\u00B5s", "every 4s"},
      {"@every 5000000\u03BCs", "every 5s"},
      {"@every 6000ms", "every 6s"},
      {"@every ", "refused: Failed to parse duration @every : empty duration"},
      {"@every 5",
       "refused: Failed to parse duration @every 5: missing unit after \"5\""},
      {"@every 1h 30m",
       "refused: Failed to parse duration @every 1h 30m: unknown unit \"h \""},
      {"@every 1d", "refused: Failed to parse duration @every 1d: unknown unit \"d\""},
      {"@every -", "refused: Failed to parse duration @every -: sign without a number"},
      {"@every .s",
       "refused: Failed to parse duration @every .s: number expected at \".s\""},
      {"@every 9999999999h",
       "refused: Failed to parse duration @every 9999999999h: out of range"},
      // The whole hours fit; their fraction carries the sum past the limit.
      {"@every 2562047.9999h",
       "refused: Failed to parse duration @every 2562047.9999h: out of range"},
      // Field counts.
      {"   ", "refused: Expected 5 or 6 fields, found 0:    "},
      {"* * * *", "refused: Expected 5 or 6 fields, found 4: * * * *"},
      {"1 2 3 4 5 6 7", "refused: Expected 5 or 6 fields, found 7: 1 2 3 4 5 6 7"},
      // Item faults.
      {"1-2-3 * * * * *", "refused: Too many hyphens: 1-2-3"},
      {"*-2-3 * * * * *", "0-59|0-59|0-23|*1-31|1-12|*0-6"},
      {"*/2/3 * * * * *", "refused: Too many slashes: */2/3"},
      {"x * * * * *",
       "refused: Failed to parse int from x: not a decimal whole number"},
      {"0 0 mon * * *",
       "refused: Failed to parse int from mon: not a decimal whole number"},
      {"0 0 0 * january *",
       "refused: Failed to parse int from january: not a decimal whole number"},
      {"*/x * * * * *",
       "refused: Failed to parse int from x: not a decimal whole number"},
      {"99999999999999999999 * * * * *",
       "refused: Failed to parse int from 99999999999999999999: out of the "
       "64-bit range"},
      {"9223372036854775807 * * * * *",
       "refused: End of range (9223372036854775807) above maximum (59): "
       "9223372036854775807"},
      // The first fault met decides: fields left to right, then items, then
      // start, end or hyphens, slashes or step, bounds.
      {"61 0 mon * * *", "refused: End of range (61) above maximum (59): 61"},
      {"0 0 0 * * 1,9,x", "refused: End of range (9) above maximum (6): 9"},
      {"x-1-2 * * * * *",
       "refused: Failed to parse int from x: not a decimal whole number"},
      {"1-2-3/4/5 * * * * *", "refused: Too many hyphens: 1-2-3/4/5"},
      {"70/x * * * * *",
       "refused: Failed to parse int from x: not a decimal whole number"},
      {"5-70/0 * * * * *", "zero step: Step of 0 not allowed: 5-70/0"},
      {"0-0/-1 * * * * *", "refused: Negative number (-1) not allowed: -1"},
      // Refusals the scheduler leaves to its caller to report.
      {"", "empty: Empty schedule text"},
      {"*/0 * * * * *", "zero step: Step of 0 not allowed: */0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(Parse(c.spec)), c.expected) << "spec: \"" << c.spec << "\"";
  }
}

// Fixes the process's time zone for one test and restores it afterwards.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// "YYYY-MM-DD hh:mm:ss" with an optional ".mmm", read as local time.
Clock::time_point LocalMoment(const std::string& text) {
  std::tm local{};
  int millis = 0;
  const int read = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%3d",
                               &local.tm_year, &local.tm_mon, &local.tm_mday,
                               &local.tm_hour, &local.tm_min, &local.tm_sec,
                               &millis);
  EXPECT_GE(read, 6) << text;
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  local.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(millis);
}

// A firing as local "YYYY-MM-DD hh:mm:ss", or "never".
std::string LocalText(const std::optional<Clock::time_point>& firing) {
  if (!firing) return "never";
  const auto whole = std::chrono::floor<std::chrono::seconds>(*firing);
  const std::time_t moment = Clock::to_time_t(whole);
  std::tm local{};
  localtime_r(&moment, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return whole == *firing ? text : std::string(text) + " with a fraction";
}

std::optional<Clock::time_point> NextOf(const std::string& spec,
                                        Clock::time_point reference) {
  const ParseResult parsed = Parse(spec);
  EXPECT_TRUE(std::holds_alternative<Schedule>(parsed)) << spec;
  if (!std::holds_alternative<Schedule>(parsed)) return std::nullopt;
  return Next(std::get<Schedule>(parsed), reference);
}

TEST(CronNext, FromFixedMoments) {
  struct Case {
    const char* zone;
    std::string spec;
    std::string reference;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Strictly after the reference: started on a firing, the next is a day on.
      {"UTC", "0 30 2 * * *", "2024-03-10 02:30:00", "2024-03-11 02:30:00"},
      {"UTC", "0 30 2 * * *", "2024-03-10 02:29:59.900", "2024-03-10 02:30:00"},
      {"UTC", "0 30 2 * * *", "2024-03-10 02:30:00.001", "2024-03-11 02:30:00"},
      // Neither day field starred: either suffices. 1 June 2024 is a Saturday.
      {"UTC", "0 0 0 1 * mon", "2024-05-29 12:00:00", "2024-06-01 00:00:00"},
      {"UTC", "0 0 0 1 * mon", "2024-06-01 00:00:00", "2024-06-03 00:00:00"},
      // A starred day field: both must match.
      {"UTC", "0 0 0 * * mon", "2024-05-31 00:00:00", "2024-06-03 00:00:00"},
      {"UTC", "0 0 0 */2 * mon", "2024-06-03 00:00:00", "2024-06-17 00:00:00"},
      {"UTC", "0 0 9 * * MON-fri", "2024-05-31 09:00:00", "2024-06-03 09:00:00"},
      {"UTC", "0 0 0 30 2 *", "2024-01-01 00:00:00", "never"},
      {"UTC", "0 0 0 ,, * *", "2024-01-01 00:00:00", "never"},
      {"UTC", "0 0 0 31 * *", "2024-01-31 00:00:00", "2024-03-31 00:00:00"},
      {"UTC", "0 0 0 31 * *", "2024-03-31 00:00:00", "2024-05-31 00:00:00"},
      {"UTC", "0 0 0 31 * *", "2024-07-31 00:00:00", "2024-08-31 00:00:00"},
      {"UTC", "0 0 0 1,,15 * *", "2024-01-01 00:00:00", "2024-01-15 00:00:00"},
      {"UTC", "0 0 0 1,,15 * *", "2024-01-15 00:00:00", "2024-02-01 00:00:00"},
      {"UTC", "*/10 * * * *", "2024-01-01 12:00:05", "2024-01-01 12:00:10"},
      {"UTC", "59 59 23 31 12 *", "2024-01-01 00:00:00", "2024-12-31 23:59:59"},
      {"UTC", "@yearly", "2024-12-31 23:59:59", "2025-01-01 00:00:00"},
      {"UTC", "@weekly", "2024-06-01 10:00:00", "2024-06-02 00:00:00"},
      {"UTC", "@hourly", "2024-02-29 23:00:00", "2024-03-01 00:00:00"},
      // Leap days, and the search's end at 31 December of the fifth year on:
      // 2100 is no leap year.
      {"UTC", "0 0 12 29 2 *", "2023-03-01 00:00:00", "2024-02-29 12:00:00"},
      {"UTC", "0 0 12 29 2 *", "2024-02-29 12:00:00", "2028-02-29 12:00:00"},
      {"UTC", "0 0 12 29 2 *", "2099-03-01 00:00:00", "2104-02-29 12:00:00"},
      {"UTC", "0 0 12 29 2 *", "2098-03-01 00:00:00", "never"},
      // Intervals count from the reference's whole second.
      {"UTC", "@every 90s", "2024-01-01 10:00:00.750", "2024-01-01 10:01:30"},
      {"UTC", "@every 500ms", "2024-01-01 10:00:00.750", "2024-01-01 10:00:01"},
      // Local time of another zone.
      {"Asia/Shanghai", "0 30 2 * * *", "2024-03-10 02:30:00", "2024-03-11 02:30:00"},
      {"Asia/Shanghai", "0 0 0 * * mon", "2024-06-02 23:59:59", "2024-06-03 00:00:00"},
  };
  for (const Case& c : cases) {
    const LocalZone zone(c.zone);
    EXPECT_EQ(LocalText(NextOf(c.spec, LocalMoment(c.reference))), c.expected)
        << c.zone << " \"" << c.spec << "\" after " << c.reference;
  }
}

TEST(CronNext, ClockChangesStillMoveForward) {
  // When the clock skips or repeats an hour, the exact firing is open, but
  // each firing must lie after its reference and the search must end.
  const LocalZone zone("America/New_York");
  struct Case {
    std::string spec;
    std::string reference;
  };
  const std::vector<Case> cases = {
      {"0 30 2 * * *", "2024-03-10 00:00:00"},
      {"* * * * * *", "2024-03-10 01:59:59"},
      {"* * * * * *", "2024-11-03 01:59:59"},
      {"0 30 1 * * *", "2024-11-03 01:00:00"},
  };
  for (const Case& c : cases) {
    Clock::time_point reference = LocalMoment(c.reference);
    for (int firing = 0; firing < 3; ++firing) {
      const auto next = NextOf(c.spec, reference);
      ASSERT_TRUE(next.has_value()) << c.spec;
      EXPECT_GT(*next, reference) << c.spec << " after " << c.reference;
      EXPECT_LE(*next - reference, 25h) << c.spec << " after " << c.reference;
      reference = *next;
    }
  }
}

// Found by fuzzing: schedules whose next firing lies beyond the clock's
// range, or can never come, give none.
TEST(CronNext, IntervalsBeyondTheClocksRangeNeverFire) {
  const LocalZone zone("UTC");
  const Clock::time_point reference = LocalMoment("2024-01-01 00:00:00");
  // The clock ends at 2262-04-11 23:47:16 UTC: the last whole hour it holds
  // is 2088695 hours after the reference.
  EXPECT_EQ(NextOf("@every 2088695h", reference), reference + std::chrono::hours(2088695));
  EXPECT_EQ(NextOf("@every 2088696h", reference), std::nullopt);
  EXPECT_EQ(NextOf("@every 2562047h", reference), std::nullopt);
  EXPECT_EQ(NextOf("@every 1000000h", reference), Clock::from_time_t(5304067200));
}

TEST(CronNext, FieldsThatAllowNoValueNeverFire) {
  const LocalZone zone("UTC");
  const Clock::time_point reference = LocalMoment("2024-01-01 00:00:00");
  for (const char* spec : {", * * * * *", "* , * * * *", "* * , * * *", "* * * * , *",
                           "* * * , * *", "* * * * * ,"}) {
    EXPECT_EQ(NextOf(spec, reference), std::nullopt) << spec;
  }
  // Either day field alone is enough when neither carries the star mark.
  EXPECT_EQ(NextOf("0 0 0 , * 1", reference), Clock::from_time_t(1704067200 + 86400 * 7));
  EXPECT_EQ(NextOf("0 0 0 2 * ,", reference), Clock::from_time_t(1704067200 + 86400));
}

// What a job saw of its firings, shared with the job's detached threads.
struct Firings {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread::id> threads;
  std::vector<Clock::time_point> moments;
  bool released = false;

  bool WaitForCount(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return threads.size() >= count; });
  }
};

TEST(CronScheduler, FiresEverySecondOnThreadsOfTheirOwn) {
  const auto firings = std::make_shared<Firings>();
  Scheduler scheduler;
  // Each job stays alive until released, so its thread cannot be reused by
  // the next firing and a firing never waits for an earlier job.
  ASSERT_EQ(scheduler.AddFunc("@every 1s", [firings] {
    std::unique_lock<std::mutex> lock(firings->mutex);
    firings->threads.push_back(std::this_thread::get_id());
    firings->moments.push_back(Clock::now());
    firings->changed.notify_all();
    firings->changed.wait(lock, [&] { return firings->released; });
  }), std::nullopt);
  scheduler.Start();
  const bool fired_twice = firings->WaitForCount(2);
  scheduler.Stop();
  {
    std::lock_guard<std::mutex> lock(firings->mutex);
    firings->released = true;
    firings->changed.notify_all();
  }
  ASSERT_TRUE(fired_twice);

  std::lock_guard<std::mutex> lock(firings->mutex);
  const std::set<std::thread::id> distinct(firings->threads.begin(),
                                           firings->threads.end());
  EXPECT_EQ(distinct.size(), firings->threads.size());
  EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
  // One firing per whole second: never two in the same second.
  for (std::size_t i = 1; i < firings->moments.size(); ++i) {
    EXPECT_LT(std::chrono::floor<std::chrono::seconds>(firings->moments[i - 1]),
              std::chrono::floor<std::chrono::seconds>(firings->moments[i]));
  }
}

TEST(CronScheduler, StopAndDestructionEndAFarOffWait) {
  const auto started = std::chrono::steady_clock::now();
  {
    Scheduler stopped;
    ASSERT_EQ(stopped.AddFunc("@every 1h", [] {}), std::nullopt);
    stopped.Start();
    stopped.Stop();
    stopped.Stop();

    Scheduler idle;
    idle.Start();

    Scheduler destroyed;
    ASSERT_EQ(destroyed.AddFunc("@yearly", [] {}), std::nullopt);
    destroyed.Start();
    destroyed.Start();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// Whether a console line opens with "YYYY/MM/DD hh:mm:ss ".
bool HasDateTimePrefix(const std::string& line) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00 ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == '0' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

TEST(CronScheduler, RefusedTextWritesItsLineAndRegistersNothing) {
  testsupport::StderrCapture capture;
  const auto refused = std::make_shared<Firings>();
  const auto accepted = std::make_shared<Firings>();
  const auto record = [](const std::shared_ptr<Firings>& firings) {
    return [firings] {
      std::lock_guard<std::mutex> lock(firings->mutex);
      firings->threads.push_back(std::this_thread::get_id());
      firings->changed.notify_all();
    };
  };

  Scheduler scheduler;
  EXPECT_EQ(scheduler.AddFunc("* * * * * 7", record(refused)),
            "End of range (7) above maximum (6): 7");
  EXPECT_EQ(scheduler.AddFunc("@every 1x", record(refused)),
            "Failed to parse duration @every 1x: unknown unit \"x\"");
  EXPECT_EQ(scheduler.AddFunc("", record(refused)), "Empty schedule text");
  EXPECT_EQ(scheduler.AddFunc("*/0 * * * * *", record(refused)),
            "Step of 0 not allowed: */0");

  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u) << capture.Text();
  EXPECT_TRUE(HasDateTimePrefix(lines[0])) << lines[0];
  EXPECT_EQ(testsupport::MessageOf(lines[0]), "End of range (7) above maximum (6): 7");
  EXPECT_EQ(testsupport::MessageOf(lines[1]),
            "Failed to parse duration @every 1x: unknown unit \"x\"");

  // A job registered while running fires; the refused ones never do.
  scheduler.Start();
  ASSERT_EQ(scheduler.AddFunc("* * * * * *", record(accepted)), std::nullopt);
  EXPECT_TRUE(accepted->WaitForCount(2));
  scheduler.Stop();
  std::lock_guard<std::mutex> lock(refused->mutex);
  EXPECT_TRUE(refused->threads.empty());
}

}  // namespace
}  // namespace cron
