// Any text given to the duration reader is read or refused with a reason,
// and "@every <text>" agrees with it: a refusal carries the reason, a read
// duration gives its whole seconds (at least one) as the interval, and the
// next firing comes that interval after the reference's whole second.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "cron/cron.h"

namespace {

using Clock = std::chrono::system_clock;

const Clock::time_point kReference = Clock::from_time_t(1709622489);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto read = cron::ParseDuration(text);
  const std::string spec = "@every " + text;
  const cron::ParseResult parsed = cron::Parse(spec);
  if (const auto* reason = std::get_if<std::string>(&read)) {
    const auto* error = std::get_if<cron::ParseError>(&parsed);
    if (reason->empty() || error == nullptr ||
        error->message != "Failed to parse duration " + spec + ": " + *reason) {
      std::abort();
    }
    return 0;
  }
  const std::int64_t seconds = std::max<std::int64_t>(1, std::get<std::int64_t>(read) / 1'000'000'000);
  const auto* schedule = std::get_if<cron::Schedule>(&parsed);
  const auto* every = schedule ? std::get_if<cron::FixedInterval>(schedule) : nullptr;
  if (every == nullptr || every->interval.count() != seconds) std::abort();
  const auto next = cron::Next(*schedule, kReference);
  if (next && *next - kReference != every->interval) std::abort();
  return 0;
}
