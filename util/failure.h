// Failure: the exception this system raises for an unexpected failure (a value
// of the wrong kind where another is required, a missing entry that is used).
// The catch-all (Catch) stops it and logs its message with the caller trace.
#pragma once

#include <stdexcept>
#include <string>

namespace util {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// The message of the failure being handled: what() of a std::exception,
// "unknown failure" for anything else. Call only from inside a catch handler.
std::string CurrentFailureMessage();

}  // namespace util
