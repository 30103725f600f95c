// Deadline: a fixed instant after which a handle's store calls are refused.
// A plain value, copied freely.
#pragma once

#include <chrono>

namespace mongodb {

// A fixed instant after which store calls are refused.
struct Deadline {
  std::chrono::system_clock::time_point at{};
  bool set = false;

  static Deadline In(std::chrono::seconds from_now) {
    return Deadline{std::chrono::system_clock::now() + from_now, true};
  }
  bool Passed() const { return set && std::chrono::system_clock::now() >= at; }
};

// Text of a store call refused because its deadline has passed.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace mongodb
