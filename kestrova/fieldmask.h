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
// name, the bits its entries set. Entries whose "name" is not text or whose
// "sort" is not a 32-bit integer take no part; so do positions above 64 and
// the smallest 32-bit value (the position's subtraction wraps to a bit far
// above 63). An entry at any other position of 0 or below can set no bit:
// it takes no part either, and is kept among unplaceable() so that its
// reader can name it. Holds copies of the names.
class FieldPositions {
 public:
  explicit FieldPositions(const util::List& data);

  struct Unplaceable {
    std::string name;
    std::int32_t position;
  };

  // The bits of the name's entries; 0 when no entry names it.
  std::uint64_t BitsOf(std::string_view name) const;
  // The entries at a position of 0 or below that take no part, in list order.
  const std::vector<Unplaceable>& unplaceable() const { return unplaceable_; }

 private:
  // The names with their bits, and an open-addressing index into them: a
  // power-of-two number of slots, at most half of them used, each the
  // position in `named_` plus one, 0 when empty.
  std::vector<std::pair<std::string, std::uint64_t>> named_;
  std::vector<std::uint32_t> slots_;
  std::vector<Unplaceable> unplaceable_;

  std::size_t SlotOf(std::string_view name) const;
};

// The mask of the tag information that `marked` walks (an iterator set before
// its first element), of which only the keys count, over the field list
// `data`.
std::uint64_t calculateFlag(const bson_iter_t& marked, const FieldPositions& data);

}  // namespace job
