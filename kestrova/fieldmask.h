// The field mask of a tagged record: bit n-1 is set when the tag information
// has a key equal to the "name" of a field-list entry whose "sort" is the
// 32-bit integer n. Pure: reads nothing from the store and logs nothing.
#pragma once

#include <cstdint>

#include "util/value.h"

namespace job {

// Entries whose "name" is not text or whose "sort" is not a 32-bit integer
// take no part; positions above 64 add nothing. A position of 0 or below at
// an entry whose name the tag information holds raises util::Failure.
std::uint64_t calculateFlag(const util::Document& marked, const util::List& data);

}  // namespace job
