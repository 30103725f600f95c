// The wall clock that the console prefixes and every stored time read: the
// system clock at full resolution, the clock the scheduler fires by.
// std::time() may read a coarse clock that lags it by a few milliseconds, so
// a line written right after a whole second would name the second before.
#pragma once

#include <chrono>
#include <ctime>

namespace util {

// The current time in whole seconds since the Unix epoch.
inline std::time_t NowSeconds() {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace util
