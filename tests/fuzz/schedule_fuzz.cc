// Any schedule text is accepted or refused with a message; an accepted one
// gives firings that only move forward from a fixed reference moment.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <variant>

#include "cron/cron.h"

namespace {

using Clock = std::chrono::system_clock;

// 2024-03-05 07:08:09.5 UTC.
const Clock::time_point kReference =
    Clock::from_time_t(1709622489) + std::chrono::milliseconds(500);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view spec(reinterpret_cast<const char*>(data), size);
  const cron::ParseResult parsed = cron::Parse(spec);
  if (const auto* error = std::get_if<cron::ParseError>(&parsed)) {
    if (error->message.empty()) std::abort();
    return 0;
  }
  const cron::Schedule& schedule = std::get<cron::Schedule>(parsed);
  const auto first = cron::Next(schedule, kReference);
  if (!first) return 0;
  if (*first <= kReference) std::abort();
  const auto second = cron::Next(schedule, *first);
  if (second && *second <= *first) std::abort();
  return 0;
}
