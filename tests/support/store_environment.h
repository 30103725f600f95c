// The FerretDB instances of one test program: started before its first test
// and stopped after its last. A test file registers them once at namespace
// scope with RegisterStores and reaches instance i with Store(i). When they
// cannot start (no FerretDB binary among them), the program fails with the
// reason before any test runs.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tests/support/ferretdb.h"

namespace testsupport {

// `count` instances, each started with `extra_args` added to its command line.
const ::testing::Environment* RegisterStores(std::size_t count,
                                             std::vector<std::string> extra_args = {});
FerretDb& Store(std::size_t index = 0);

}  // namespace testsupport
