/*
 * Turns schedule text into a Schedule and runs jobs on one. Parse reads either a descriptor
 * ("@daily" and the like, or "@every" with a duration) or five or six whitespace-separated fields
 * (seconds, minutes, hours, day of month, month, day of week) into one bit mask per field. Next
 * gives the first firing after a reference time: a fixed interval is added to the reference's
 * whole second, while a field schedule is found by walking the local calendar from coarse fields
 * to fine ones, at most five years ahead. Scheduler keeps its entries under mutex_; Start gives
 * each entry its next firing and starts RunLoop, which sleeps until the earliest one, starts due
 * jobs on detached threads and computes their next firings from the current time.
 */
#include "cron/cron.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <limits>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "util/logger.h"

namespace cron {
namespace {

using Clock = std::chrono::system_clock;

// A parsed value or the refusal that stopped it; each reader hands an error back to its caller
// unchanged.
template <typename T>
using Parsed = std::variant<T, ParseError>;

// AddFunc writes only refusals of this kind to the console.
ParseError Malformed(std::string message) {
  return ParseError{Refusal::kMalformed, std::move(message)};
}

// ---------------------------------------------------------------------------
// Durations of "@every".

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// A duration suffix and its length in nanoseconds.
struct DurationUnit {
  std::string_view name;
  std::int64_t nanos;
};

// Suffixes must match exactly, case included, so "S" or "d" count as unknown; microseconds have
// three spellings.
constexpr std::array<DurationUnit, 8> kDurationUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\u00B5s", 1'000},
    {"\u03BCs", 1'000},
    {"ms", 1'000'000},
    {"s", kNanosPerSecond},
    {"m", 60 * kNanosPerSecond},
    {"h", 3'600 * kNanosPerSecond},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads one or more number-and-unit components and sums them in nanoseconds, giving the total or a
// reason for the refusal. For example, "1h30m" gives 3600e9 + 1800e9 = 5.4e12, and "1.5s" reads
// whole 1, fraction 5 and scale 10, giving 1e9 + 5 * 1e9 / 10 = 1.5e9.
std::variant<std::int64_t, std::string> ParseDuration(std::string_view text) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (text.empty()) return std::string("empty duration");
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A bare zero needs no unit, with or without a sign; any other number does.
  if (text == "0") return std::int64_t{0};
  if (text.empty()) return std::string("sign without a number");

  std::int64_t total = 0;
  while (!text.empty()) {
    const std::string_view component = text;
    bool has_digits = false;
    std::int64_t whole = 0;
    while (!text.empty() && IsDigit(text.front())) {
      const int digit = text.front() - '0';
      // Refuses the digit before whole * 10 + digit could pass the 64-bit maximum.
      if (whole > (kMax - digit) / 10) return std::string("out of range");
      whole = whole * 10 + digit;
      has_digits = true;
      text.remove_prefix(1);
    }
    // The fraction keeps as many digits as fit in 18; later ones are below
    // any unit's resolution.
    std::int64_t fraction = 0;
    std::int64_t scale = 1;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      while (!text.empty() && IsDigit(text.front())) {
        // The cap keeps scale within 64 bits; any later digit is still consumed, but it no longer
        // counts.
        if (scale < 1'000'000'000'000'000'000) {
          fraction = fraction * 10 + (text.front() - '0');
          scale *= 10;
        }
        has_digits = true;
        text.remove_prefix(1);
      }
    }
    // Refuses a component with no digits, as in "s" or ".s".
    if (!has_digits) {
      return "number expected at \"" + std::string(component) + "\"";
    }

    // A unit reaches up to the next digit or dot, so "1h30m" splits into "h" and then "30m".
    const auto unit_end = std::find_if(text.begin(), text.end(), [](char c) {
      return IsDigit(c) || c == '.';
    });
    const std::string_view unit_name(text.begin(), unit_end);
    text.remove_prefix(unit_name.size());
    if (unit_name.empty()) {
      return "missing unit after \"" + std::string(component) + "\"";
    }
    const auto unit = std::find_if(
        kDurationUnits.begin(), kDurationUnits.end(),
        [&](const DurationUnit& u) { return u.name == unit_name; });
    if (unit == kDurationUnits.end()) {
      return "unknown unit \"" + std::string(unit_name) + "\"";
    }

    // Refuses the component before whole * unit could overflow.
    if (whole > kMax / unit->nanos) return std::string("out of range");
    std::int64_t value = whole * unit->nanos;
    // The fraction adds less than one unit, which may still carry a value
    // just below the limit past it.
    const auto fraction_nanos = static_cast<std::int64_t>(static_cast<long double>(fraction) *
                                                          unit->nanos / scale);
    if (fraction_nanos > kMax - value) return std::string("out of range");
    value += fraction_nanos;
    if (value > kMax - total) return std::string("out of range");
    total += value;
  }
  // The sign applies to the whole sum; because total never passes the maximum, its negation always
  // fits.
  return negative ? -total : total;
}

namespace {

ParseResult ParseInterval(std::string_view spec, std::string_view duration) {
  const auto read = ParseDuration(duration);
  if (const auto* reason = std::get_if<std::string>(&read)) {
    return Malformed("Failed to parse duration " + std::string(spec) + ": " +
                     *reason);
  }
  // Anything below one second, zero or negative included, fires every
  // second; otherwise fractions of a second are dropped.
  const std::int64_t nanos = std::get<std::int64_t>(read);
  // For example, "1500ms" gives 1 second, "90s" gives 90 and "-5s" gives 1.
  const std::int64_t seconds = std::max<std::int64_t>(1, nanos / kNanosPerSecond);
  return Schedule{FixedInterval{std::chrono::seconds(seconds)}};
}

// ---------------------------------------------------------------------------
// Field schedules.

struct Name {
  std::string_view text;
  int value;
};

// ReadValue lowercases its text before comparing it, so "JAN" and "Jan" both give 1.
constexpr std::array<Name, 12> kMonthNames{{
    {"jan", 1}, {"feb", 2}, {"mar", 3}, {"apr", 4}, {"may", 5}, {"jun", 6},
    {"jul", 7}, {"aug", 8}, {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12},
}};

// Sunday is 0, the same encoding that DayAllowed gets from c_encoding.
constexpr std::array<Name, 7> kWeekdayNames{{
    {"sun", 0}, {"mon", 1}, {"tue", 2}, {"wed", 3},
    {"thu", 4}, {"fri", 5}, {"sat", 6},
}};

// A field's inclusive range, plus the names it accepts in place of numbers.
struct FieldBounds {
  int min;
  int max;
  std::span<const Name> names;
};

// Each entry's position matches the field's position in the text. Every maximum is below 64, so
// each value has a bit of its own in a FieldBits mask.
constexpr std::array<FieldBounds, 6> kFields{{
    {0, 59, {}},
    {0, 59, {}},
    {0, 23, {}},
    {1, 31, {}},
    {1, 12, kMonthNames},
    {0, 6, kWeekdayNames},
}};

// Bit v is set when value v is allowed. The star flag records an item written as "*" or "?", which
// changes the day rule.
struct FieldBits {
  std::uint64_t bits = 0;
  bool star = false;
};

// Always gives at least one part: empty text gives one empty part, and adjacent separators give
// empty parts. This is why ParseItem can index [0] without a check.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Leading and trailing white space is skipped, and all-white text gives no fields at all.
std::vector<std::string_view> SplitAtWhiteSpace(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  std::vector<std::string_view> fields;
  std::size_t start = text.find_first_not_of(kWhiteSpace);
  while (start != std::string_view::npos) {
    const std::size_t end = text.find_first_of(kWhiteSpace, start);
    fields.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(kWhiteSpace, end);
  }
  return fields;
}

// A decimal whole number with an optional sign; negative numbers are refused.
Parsed<std::int64_t> ReadNumber(std::string_view text) {
  // Cut from text without the sign, if any; the error messages quote text itself.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) {
    digits.remove_prefix(1);
  }
  const auto fail = [&](std::string_view reason) {
    return Malformed("Failed to parse int from " + std::string(text) + ": " +
                     std::string(reason));
  };
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) {
    return fail("not a decimal whole number");
  }
  // Accumulates the magnitude as a negative number so that the 64-bit minimum
  // is read too.
  std::int64_t value = 0;
  for (const char c : digits) {
    const int digit = c - '0';
    // Refuses the digit before value * 10 - digit could fall below the 64-bit minimum.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
      return fail("out of the 64-bit range");
    }
    value = value * 10 - digit;
  }
  if (!negative) {
    // The minimum's magnitude has no positive counterpart, so "9223372036854775808" is refused
    // here.
    if (value < -kMax) return fail("out of the 64-bit range");
    value = -value;
  }
  // The sign is refused only after reading, so "-0" is accepted as 0, while "-5" is reported as
  // "Negative number (-5)".
  if (value < 0) {
    return Malformed("Negative number (" + std::to_string(value) +
                     ") not allowed: " + std::string(text));
  }
  return value;
}

// Only the month and weekday fields have names; in any other field a word falls through to
// ReadNumber and is refused there.
Parsed<std::int64_t> ReadValue(std::string_view text, const FieldBounds& field) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  for (const Name& name : field.names) {
    if (name.text == lower) return std::int64_t{name.value};
  }
  return ReadNumber(text);
}

// One comma-separated item: "*", "?", a value or a range, with an optional
// step. Faults are checked in reading order: start, end or hyphens, slashes
// or step, then bounds.
Parsed<FieldBits> ParseItem(std::string_view item, const FieldBounds& field) {
  // Splitting the step off first means "1-10/2" becomes range "1-10" with step "2".
  const auto range_and_step = Split(item, '/');
  const auto start_and_end = Split(range_and_step[0], '-');
  const bool single_value = start_and_end.size() == 1;

  FieldBits result;
  std::int64_t start = field.min;
  std::int64_t end = field.max;
  if (start_and_end[0] == "*" || start_and_end[0] == "?") {
    result.star = true;
  } else {
    const auto first = ReadValue(start_and_end[0], field);
    if (const auto* error = std::get_if<ParseError>(&first)) return *error;
    start = std::get<std::int64_t>(first);
    end = start;
    if (start_and_end.size() == 2) {
      const auto last = ReadValue(start_and_end[1], field);
      if (const auto* error = std::get_if<ParseError>(&last)) return *error;
      end = std::get<std::int64_t>(last);
    } else if (start_and_end.size() > 2) {
      return Malformed("Too many hyphens: " + std::string(item));
    }
  }

  std::int64_t step = 1;
  if (range_and_step.size() == 2) {
    const auto read = ReadNumber(range_and_step[1]);
    if (const auto* error = std::get_if<ParseError>(&read)) return *error;
    step = std::get<std::int64_t>(read);
    if (step == 0) {
      return ParseError{Refusal::kZeroStep,
                        "Step of 0 not allowed: " + std::string(item)};
    }
    // A single value with a step runs to the field's maximum. For example, "5/15" in minutes gives
    // 5, 20, 35 and 50.
    if (single_value) end = field.max;
  } else if (range_and_step.size() > 2) {
    return Malformed("Too many slashes: " + std::string(item));
  }

  // Checked after the step, so a value that breaks several rules is reported by its first fault in
  // reading order.
  if (start < field.min) {
    return Malformed("Beginning of range (" + std::to_string(start) +
                     ") below minimum (" + std::to_string(field.min) +
                     "): " + std::string(item));
  }
  if (end > field.max) {
    return Malformed("End of range (" + std::to_string(end) +
                     ") above maximum (" + std::to_string(field.max) +
                     "): " + std::string(item));
  }
  if (start > end) {
    return Malformed("Beginning of range (" + std::to_string(start) +
                     ") beyond end of range (" + std::to_string(end) +
                     "): " + std::string(item));
  }

  // The bounds keep every value below 64; the step may be huge, so the loop
  // leaves before an addition could overflow.
  for (std::int64_t value = start;; value += step) {
    result.bits |= std::uint64_t{1} << value;
    // Example: "1-10/4" sets 1, 5 and 9; at 9, end - value = 1 is less than 4, so the loop stops.
    if (end - value < step) break;
  }
  return result;
}

// Empty items are skipped, so an empty or comma-only field gives no bits, which NextFiring treats
// as never firing. The result is starred when any of its items is.
Parsed<FieldBits> ParseField(std::string_view field_text,
                             const FieldBounds& field) {
  FieldBits result;
  for (const std::string_view item : Split(field_text, ',')) {
    if (item.empty()) continue;
    const auto parsed = ParseItem(item, field);
    if (const auto* error = std::get_if<ParseError>(&parsed)) return *error;
    const FieldBits& bits = std::get<FieldBits>(parsed);
    result.bits |= bits.bits;
    result.star = result.star || bits.star;
  }
  return result;
}

ParseResult ParseFields(std::string_view spec) {
  auto fields = SplitAtWhiteSpace(spec);
  if (fields.size() != 5 && fields.size() != 6) {
    return Malformed("Expected 5 or 6 fields, found " +
                     std::to_string(fields.size()) + ": " + std::string(spec));
  }
  // With five fields, the text starts at seconds and ends at months, and the day of week is taken
  // as "*", which allows every weekday and sets its star flag.
  if (fields.size() == 5) fields.push_back("*");

  std::array<FieldBits, 6> parsed;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto field = ParseField(fields[i], kFields[i]);
    if (const auto* error = std::get_if<ParseError>(&field)) return *error;
    parsed[i] = std::get<FieldBits>(field);
  }
  return Schedule{FieldSchedule{
      .seconds = parsed[0].bits,
      .minutes = parsed[1].bits,
      .hours = parsed[2].bits,
      .days_of_month = parsed[3].bits,
      .months = parsed[4].bits,
      .days_of_week = parsed[5].bits,
      .day_of_month_star = parsed[3].star,
      .day_of_week_star = parsed[5].star,
  }};
}

// Names match exactly and are case-sensitive. "@every" needs exactly one space before the
// duration, so "@every" alone counts as unrecognized.
ParseResult ParseDescriptor(std::string_view spec) {
  struct Named {
    std::string_view name;
    std::string_view fields;
  };
  static constexpr std::array<Named, 7> kNamed{{
      {"@yearly", "0 0 0 1 1 *"},
      {"@annually", "0 0 0 1 1 *"},
      {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"},
      {"@daily", "0 0 0 * * *"},
      {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  }};
  for (const Named& named : kNamed) {
    if (spec == named.name) return ParseFields(named.fields);
  }
  constexpr std::string_view kEvery = "@every ";
  if (spec.starts_with(kEvery)) {
    return ParseInterval(spec, spec.substr(kEvery.size()));
  }
  return Malformed("Unrecognized descriptor: " + std::string(spec));
}

// ---------------------------------------------------------------------------
// Firing times.

// A local calendar date and time of day, advanced field by field during the
// search and converted to a moment only once all fields match.
struct Civil {
  // Months and days count from 1; hours, minutes and seconds count from 0.
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

Civil ToCivil(std::time_t moment) {
  std::tm local{};
  // Converts using the process's local time zone.
  localtime_r(&moment, &local);
  return Civil{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
               local.tm_hour,        local.tm_min,     local.tm_sec};
}

std::time_t ToMoment(const Civil& civil) {
  std::tm local{};
  local.tm_year = civil.year - 1900;
  local.tm_mon = civil.month - 1;
  local.tm_mday = civil.day;
  local.tm_hour = civil.hour;
  local.tm_min = civil.minute;
  local.tm_sec = civil.second;
  // Lets mktime choose whether daylight saving time applies; mktime also normalizes a local time
  // that a clock change skipped.
  local.tm_isdst = -1;
  return std::mktime(&local);
}

std::chrono::year_month_day DateOf(const Civil& civil) {
  return std::chrono::year_month_day{
      std::chrono::year{civil.year},
      std::chrono::month{static_cast<unsigned>(civil.month)},
      std::chrono::day{static_cast<unsigned>(civil.day)}};
}

// Leap years count, so February 2024 gives 29.
int DaysInMonth(const Civil& civil) {
  const std::chrono::year_month_day_last last{
      std::chrono::year{civil.year},
      std::chrono::month_day_last{
          std::chrono::month{static_cast<unsigned>(civil.month)}}};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

bool Allowed(std::uint64_t bits, int value) {
  return (bits >> value) & 1;
}

// When either day field is starred, a day must pass both masks; a starred field allows every
// value, so in effect only the other one decides. When both fields are restricted, passing either
// one is enough. For example, with day of month 13 and day of week 5, both restricted, every 13th
// and every Friday match.
bool DayAllowed(const FieldSchedule& schedule, const Civil& civil) {
  const int weekday = static_cast<int>(
      std::chrono::weekday{std::chrono::sys_days{DateOf(civil)}}.c_encoding());
  const bool by_month = Allowed(schedule.days_of_month, civil.day);
  const bool by_week = Allowed(schedule.days_of_week, weekday);
  if (schedule.day_of_month_star || schedule.day_of_week_star) {
    return by_month && by_week;
  }
  return by_month || by_week;
}

// Each step moves to the start of the next month, day, hour, minute or
// second, carrying into the larger fields.
void NextMonth(Civil& civil) {
  civil = Civil{civil.year, civil.month + 1, 1, 0, 0, 0};
  if (civil.month > 12) civil = Civil{civil.year + 1, 1, 1, 0, 0, 0};
}

void NextDay(Civil& civil) {
  // From the last day of the month, this moves to the 1st of the next month, or to the next year's
  // January after December.
  if (civil.day == DaysInMonth(civil)) return NextMonth(civil);
  civil = Civil{civil.year, civil.month, civil.day + 1, 0, 0, 0};
}

void NextHour(Civil& civil) {
  if (civil.hour == 23) return NextDay(civil);
  civil.hour += 1;
  civil.minute = 0;
  civil.second = 0;
}

void NextMinute(Civil& civil) {
  if (civil.minute == 59) return NextHour(civil);
  civil.minute += 1;
  civil.second = 0;
}

void NextSecond(Civil& civil) {
  if (civil.second == 59) return NextMinute(civil);
  civil.second += 1;
}

// Whether some day can satisfy the day rule at all.
bool SomeDayAllowed(const FieldSchedule& schedule) {
  // This applies the same combination as DayAllowed, but to whole masks rather than to one date.
  const bool by_month = schedule.days_of_month != 0;
  const bool by_week = schedule.days_of_week != 0;
  if (schedule.day_of_month_star || schedule.day_of_week_star) return by_month && by_week;
  return by_month || by_week;
}

std::optional<Clock::time_point> NextFiring(const FieldSchedule& schedule,
                                            std::time_t reference) {
  // A field that allows no value (written with commas only) never matches;
  // the search would otherwise step through five years second by second.
  if (schedule.seconds == 0 || schedule.minutes == 0 || schedule.hours == 0 ||
      schedule.months == 0 || !SomeDayAllowed(schedule)) {
    return std::nullopt;
  }
  // A day that never occurs is caught by this limit. For example, "0 0 0 30 2 *" steps month by
  // month past five Februaries without a match and then gives nullopt.
  const int last_year = ToCivil(reference).year + 5;
  // Starting one second on makes the firing fall strictly after the reference.
  Civil civil = ToCivil(reference + 1);
  // Each failed check moves to the start of the next larger unit and resets every finer field, so
  // the first civil time that passes all checks is also the earliest one.
  while (civil.year <= last_year) {
    if (!Allowed(schedule.months, civil.month)) {
      NextMonth(civil);
    } else if (!DayAllowed(schedule, civil)) {
      NextDay(civil);
    } else if (!Allowed(schedule.hours, civil.hour)) {
      NextHour(civil);
    } else if (!Allowed(schedule.minutes, civil.minute)) {
      NextMinute(civil);
    } else if (!Allowed(schedule.seconds, civil.second)) {
      NextSecond(civil);
    } else {
      // A local time repeated by a clock change may map to a moment at or
      // before the reference; the search then goes on past it.
      const std::time_t moment = ToMoment(civil);
      if (moment > reference) return Clock::from_time_t(moment);
      NextSecond(civil);
    }
  }
  return std::nullopt;
}

}  // namespace

// The first character alone decides the kind of schedule, so text with white space before "@" is
// read as fields.
ParseResult Parse(std::string_view spec) {
  if (spec.empty()) {
    return ParseError{Refusal::kEmptyText, "Empty schedule text"};
  }
  return spec.front() == '@' ? ParseDescriptor(spec) : ParseFields(spec);
}

std::optional<Clock::time_point> Next(const Schedule& schedule,
                                      Clock::time_point reference) {
  // A fractional reference is floored first. For example, at 10:00:00.7, "@every 5s" fires at
  // 10:00:05.
  const auto whole_second = std::chrono::floor<std::chrono::seconds>(reference);
  if (const auto* every = std::get_if<FixedInterval>(&schedule)) {
    // A firing beyond the last moment the clock can hold never comes.
    const auto last = std::chrono::floor<std::chrono::seconds>(Clock::time_point::max());
    // Compared as a difference, because adding first could overflow the time point.
    if (every->interval > last - whole_second) return std::nullopt;
    return whole_second + every->interval;
  }
  return NextFiring(std::get<FieldSchedule>(schedule),
                    Clock::to_time_t(whole_second));
}

// Stopping first makes sure the loop thread is joined before the entries and mutexes go away.
Scheduler::~Scheduler() { Stop(); }

// Returns nullopt on success and the refusal's message otherwise. A zero step or empty text is
// refused without any console output.
std::optional<std::string> Scheduler::AddFunc(std::string_view spec,
                                              std::function<void()> job) {
  auto parsed = Parse(spec);
  if (const auto* error = std::get_if<ParseError>(&parsed)) {
    if (error->refusal == Refusal::kMalformed) {
      util::WriteConsoleLine(error->message);
    }
    return error->message;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Entry entry{std::get<Schedule>(std::move(parsed)), std::move(job),
              std::nullopt};
  // While the scheduler is stopped, next stays empty and Start fills it in; an entry whose next is
  // empty is never due.
  if (running_) entry.next = Next(entry.schedule, Clock::now());
  entries_.push_back(std::move(entry));
  // Wakes the loop so that it recomputes the earliest firing with the new entry included.
  wake_.notify_all();
  return std::nullopt;
}

void Scheduler::Start() {
  // This serializes Start and Stop, so loop_ is never started twice or joined from two threads.
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  if (loop_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    stop_requested_ = false;
    const auto now = Clock::now();
    // Firings are computed from the present, so any that fell due while the scheduler was stopped
    // are not caught up.
    for (Entry& entry : entries_) entry.next = Next(entry.schedule, now);
  }
  loop_ = std::thread(&Scheduler::RunLoop, this);
}

void Scheduler::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  if (!loop_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    // These are set under mutex_ before the notify, so the loop either sees the flag before it
    // waits or is woken from its wait.
    stop_requested_ = true;
  }
  wake_.notify_all();
  // Waits only for the loop; jobs already started on detached threads go on running.
  loop_.join();
}

void Scheduler::RunLoop() {
  // The loop holds mutex_ at all times except while it waits, so AddFunc and Stop can change
  // entries only then.
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_requested_) {
    std::optional<Clock::time_point> earliest;
    for (const Entry& entry : entries_) {
      if (entry.next && (!earliest || *entry.next < *earliest)) {
        earliest = entry.next;
      }
    }
    // Wakes at the earliest firing, on a new registration or on Stop; a
    // spurious wake-up finds nothing due and waits again.
    if (earliest) {
      wake_.wait_until(lock, *earliest);
    } else {
      wake_.wait(lock);
    }
    if (stop_requested_) break;
    const auto now = Clock::now();
    for (Entry& entry : entries_) {
      if (entry.next && *entry.next <= now) {
        try {
          // Each firing runs on a thread of its own, with a copy of the job, so a slow job does
          // not delay the others or the loop.
          std::thread(entry.job).detach();
        } catch (const std::system_error&) {
          // No thread could be started: this firing is lost, the loop goes on.
        }
        // Computed from now rather than from the missed time, so firings that fell due during a
        // late wake-up are skipped. An entry whose Next is nullopt never fires again.
        entry.next = Next(entry.schedule, now);
      }
    }
  }
}

}  // namespace cron
