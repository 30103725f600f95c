/*
 * Recovers the message of the exception being handled by rethrowing it inside a local try.
 */
#include "util/failure.h"

#include <exception>

namespace util {

std::string CurrentFailureMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace util
