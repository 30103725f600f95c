// The field mask of a tagged record: bit n-1 is set when the tag information
// has a key equal to the "name" of a field-list entry whose "sort" is the
// 32-bit integer n. Pure: reads nothing from the store and logs nothing.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/value.h"

namespace job {

// The field list as the masks read it, made once per field list: for each
// name, the bits its entries set and its first entry (in list order) whose
// position is 0 or below. Entries whose "name" is not text or whose "sort" is
// not a 32-bit integer take no part. Holds copies of the names.
class FieldPositions {
 public:
  explicit FieldPositions(const util::List& data);

  struct Named {
    std::uint64_t bits = 0;
    // The list index and position of the name's first entry with a
    // position of 0 or below; index -1 when it has none.
    std::int64_t bad_index = -1;
    std::int32_t bad_position = 0;
  };

  // The name's entries; nullptr when no entry names it.
  const Named* Of(std::string_view name) const;

 private:
  // The names with their entries, and an open-addressing index into them:
  // a power-of-two number of slots, at most half of them used, each the
  // position in `named_` plus one, 0 when empty.
  std::vector<std::pair<std::string, Named>> named_;
  std::vector<std::uint32_t> slots_;

  std::size_t SlotOf(std::string_view name) const;
};

// The mask of the tag information that `marked` walks (an iterator set before
// its first element), of which only the keys count, over the field list
// `data`. Positions above 64 add nothing, and so does the smallest 32-bit
// value (the position's subtraction wraps to a bit far above 63). Any other
// position of 0 or below at an entry whose name `marked` holds raises
// util::Failure, naming the first such entry in list order.
std::uint64_t calculateFlag(const bson_iter_t& marked, const FieldPositions& data);

}  // namespace job
