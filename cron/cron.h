// A cron-style scheduler: schedule texts, their firing rule, and a firing
// loop that runs registered jobs on threads of their own.
//
// A schedule text is either five or six white-space separated fields
// (second, minute, hour, day of month, month, day of week; five fields leave
// the day of week "*") or a named schedule beginning with "@", including
// "@every <duration>". All firings are in the process's local time zone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace cron {

// The allowed values of each field as bit sets (bit v set: value v allowed).
// A day field carries the star mark when one of its items was "*" or "?";
// the marks decide whether the two day fields must both match or either.
struct FieldSchedule {
  std::uint64_t seconds = 0;
  std::uint64_t minutes = 0;
  std::uint64_t hours = 0;
  std::uint64_t days_of_month = 0;
  std::uint64_t months = 0;
  std::uint64_t days_of_week = 0;
  bool day_of_month_star = false;
  bool day_of_week_star = false;
};

// Fires every `interval` (at least one second) after the previous firing.
struct FixedInterval {
  std::chrono::seconds interval;
};

using Schedule = std::variant<FieldSchedule, FixedInterval>;

// Why a schedule text was refused. Empty texts and steps of 0 are told apart
// because the scheduler leaves reporting them to its caller.
enum class Refusal { kEmptyText, kZeroStep, kMalformed };

struct ParseError {
  Refusal refusal;
  std::string message;
};

using ParseResult = std::variant<Schedule, ParseError>;

// Reads a schedule text exactly as written (no trimming). The first fault
// met, reading fields and items left to right, refuses the whole text.
ParseResult Parse(std::string_view spec);

// Reads the duration of "@every <duration>", such as "1h30m", "-2.5s" or
// "0", into nanoseconds, or gives the reason it cannot be read.
std::variant<std::int64_t, std::string> ParseDuration(std::string_view text);

// The earliest local whole second strictly after `reference` at which
// `schedule` fires. A field schedule searches up to the end of 31 December
// of the fifth year after the reference's year and returns nothing when it
// finds no firing there; an interval returns nothing when its firing lies
// beyond the clock's range.
std::optional<std::chrono::system_clock::time_point> Next(
    const Schedule& schedule, std::chrono::system_clock::time_point reference);

// Owns a firing loop on one background thread. Each firing runs its job on
// a new detached thread, so a job may outlive the scheduler. Thread-safe.
class Scheduler {
 public:
  Scheduler() = default;
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Registers `job` under `spec`. On refusal registers nothing and returns
  // the message; except for an empty text or a step of 0, it has already
  // written the message as a console line of its own.
  std::optional<std::string> AddFunc(std::string_view spec,
                                     std::function<void()> job);

  // Starts the firing loop and returns at once; firings are computed from
  // this moment. Does nothing when already running.
  void Start();

  // Ends the firing loop and waits for its thread; jobs already started
  // keep running. Does nothing when not running.
  void Stop();

 private:
  struct Entry {
    Schedule schedule;
    std::function<void()> job;
    std::optional<std::chrono::system_clock::time_point> next;
  };

  void RunLoop();

  // Serialises Start and Stop, which start and join the loop thread.
  std::mutex lifecycle_mutex_;
  // Guards the members below; the loop waits on `wake_` with it.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Entry> entries_;
  bool running_ = false;
  bool stop_requested_ = false;
  std::thread loop_;
};

}  // namespace cron
