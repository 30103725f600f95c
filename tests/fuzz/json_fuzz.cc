// Any bytes given to the JSON reader are read or refused without a fault; a
// value it reads survives copying, comparing and formatting, and a refused
// text leaves the decoding target as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "util/json.h"
#include "util/value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<util::Value> value = util::ParseJson(text);
  if (value) {
    const util::Value copy = *value;
    if (!(copy == *value)) std::abort();
    util::FormatValue(copy);
  }

  const util::Document before{{"kept", "as it was"}};
  util::Document target = before;
  util::DecodeJson(text, target);
  if (!value && !(target == before)) std::abort();
  return 0;
}
