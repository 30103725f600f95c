#include "kestrova/fieldmask.h"

#include <string>

#include "util/failure.h"

namespace job {

std::uint64_t calculateFlag(const util::Document& marked, const util::List& data) {
  std::uint64_t result = 0;
  for (const util::Value& entry_value : data) {
    const util::Document& entry = entry_value.AsDocument();
    const util::Value* name = entry.Find("name");
    if (name == nullptr || name->IfString() == nullptr) continue;
    const util::Value* sort = entry.Find("sort");
    if (sort == nullptr || sort->IfInt32() == nullptr) continue;
    if (!marked.Has(name->AsString())) continue;
    // Positions count from 1; the subtraction wraps as 32-bit arithmetic
    // does, so the smallest position lands far above 63 and adds nothing.
    const std::int32_t bit = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(sort->AsInt32()) - 1u);
    if (bit < 0) {
      throw util::Failure("field \"" + name->AsString() + "\" has position " +
                          std::to_string(sort->AsInt32()) +
                          "; positions in the field list start at 1");
    }
    if (bit >= 64) continue;
    result |= std::uint64_t{1} << bit;
  }
  return result;
}

}  // namespace job
