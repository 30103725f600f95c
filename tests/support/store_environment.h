// The FerretDB instances of one test program: started before its first test
// and stopped after its last. A test file registers it once at namespace
// scope with RegisterStores(count) and reaches instance i with Store(i).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "tests/support/ferretdb.h"

namespace testsupport {

const ::testing::Environment* RegisterStores(std::size_t count);
FerretDb& Store(std::size_t index = 0);

}  // namespace testsupport
