#include "kestrova/fieldmask.h"

#include "util/failure.h"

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
  const auto named_as = [this](const std::string& name) -> Named& {
    const std::size_t slot = SlotOf(name);
    if (slots_[slot] == 0) {
      named_.push_back({name, Named{}});
      slots_[slot] = static_cast<std::uint32_t>(named_.size());
    }
    return named_[slots_[slot] - 1].second;
  };
  std::int64_t index = 0;
  for (const util::Value& entry_value : data) {
    const util::Document& entry = entry_value.AsDocument();
    const std::int64_t at = index++;
    const util::Value* name = entry.Find("name");
    if (name == nullptr || name->IfString() == nullptr) continue;
    const util::Value* sort = entry.Find("sort");
    if (sort == nullptr || sort->IfInt32() == nullptr) continue;
    Named& named = named_as(name->AsString());
    // Positions count from 1; the subtraction wraps as 32-bit arithmetic
    // does, so the smallest position lands far above 63 and adds nothing.
    const std::int32_t bit =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(sort->AsInt32()) - 1u);
    if (bit < 0) {
      if (named.bad_index < 0) {
        named.bad_index = at;
        named.bad_position = sort->AsInt32();
      }
    } else if (bit < 64) {
      named.bits |= std::uint64_t{1} << bit;
    }
  }
}

const FieldPositions::Named* FieldPositions::Of(std::string_view name) const {
  const std::uint32_t at = slots_[SlotOf(name)];
  return at != 0 ? &named_[at - 1].second : nullptr;
}

std::uint64_t calculateFlag(const bson_iter_t& marked, const FieldPositions& data) {
  std::uint64_t result = 0;
  const FieldPositions::Named* first_bad = nullptr;
  std::string_view first_bad_name;
  bson_iter_t it = marked;
  while (bson_iter_next(&it)) {
    const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
    const FieldPositions::Named* named = data.Of(key);
    if (named == nullptr) continue;
    result |= named->bits;
    if (named->bad_index >= 0 &&
        (first_bad == nullptr || named->bad_index < first_bad->bad_index)) {
      first_bad = named;
      first_bad_name = key;
    }
  }
  if (first_bad != nullptr) {
    throw util::Failure("field \"" + std::string(first_bad_name) + "\" has position " +
                        std::to_string(first_bad->bad_position) +
                        "; positions in the field list start at 1");
  }
  return result;
}

}  // namespace job
