// Loopback ports for tests: one that was free when asked, for a store about
// to start on it or as an address where nothing listens.
#pragma once

#include <string>

namespace testsupport {

// A TCP port of 127.0.0.1 that nothing was bound to when asked; throws
// std::runtime_error when the system gives none.
int FreePort();

// "127.0.0.1:PORT" with a FreePort(): an address where nothing listens.
std::string DeadAddress();

}  // namespace testsupport
