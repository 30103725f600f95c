/*
 * Turns a field list into an open-addressing table from each name to the bits its entries set,
 * then ORs the bits of every tag-information key into one mask. The constructor and BitsOf both
 * find slots through SlotOf's linear probing, so a name is looked up where it was stored.
 */
#include "kestrova/fieldmask.h"

namespace job {

namespace {

// FNV-1a: field names are short, so a byte at a time is quick enough.
std::uint64_t NameHash(std::string_view name) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : name) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

}  // namespace

std::size_t FieldPositions::SlotOf(std::string_view name) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = NameHash(name) & mask;
  while (slots_[slot] != 0 && named_[slots_[slot] - 1].first != name) slot = (slot + 1) & mask;
  return slot;
}

FieldPositions::FieldPositions(const util::List& data) {
  std::size_t slot_count = 8;
  while (slot_count < 2 * data.size()) slot_count *= 2;
  slots_.assign(slot_count, 0);
  const auto bits_of = [this](const std::string& name) -> std::uint64_t& {
    const std::size_t slot = SlotOf(name);
    if (slots_[slot] == 0) {
      named_.push_back({name, 0});
      // Index plus one, so 0 keeps meaning an empty slot.
      slots_[slot] = static_cast<std::uint32_t>(named_.size());
    }
    return named_[slots_[slot] - 1].second;
  };
  for (const util::Value& entry_value : data) {
    const util::Document& entry = entry_value.AsDocument();
    const util::Value* name = entry.Find("name");
    if (name == nullptr || name->IfString() == nullptr) continue;
    const util::Value* sort = entry.Find("sort");
    if (sort == nullptr || sort->IfInt32() == nullptr) continue;
    // Positions count from 1; the subtraction wraps as 32-bit arithmetic
    // does, so the smallest position lands far above 63 and adds nothing.
    const std::int32_t bit =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(sort->AsInt32()) - 1u);
    // A sort of 0 gives bit -1 and is kept as unplaceable; a sort of 65 gives bit 64 and is
    // dropped without a trace.
    if (bit < 0) {
      unplaceable_.push_back({name->AsString(), sort->AsInt32()});
    } else if (bit < 64) {
      bits_of(name->AsString()) |= std::uint64_t{1} << bit;
    }
  }
}

std::uint64_t FieldPositions::BitsOf(std::string_view name) const {
  const std::uint32_t at = slots_[SlotOf(name)];
  return at != 0 ? named_[at - 1].second : 0;
}

std::uint64_t calculateFlag(const bson_iter_t& marked, const FieldPositions& data) {
  std::uint64_t result = 0;
  bson_iter_t it = marked;
  // Walks a copy, so the caller's iterator is untouched; keys not in the list add 0.
  while (bson_iter_next(&it)) {
    result |= data.BitsOf(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)));
  }
  return result;
}

}  // namespace job
