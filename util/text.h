// Splitting of the comma-separated lists that the configuration holds (hosts
// of an address, excluded field names).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace util {

// `text` cut at every comma, nothing trimmed: n commas give n + 1 pieces, so
// the empty text gives one empty piece.
inline std::vector<std::string> SplitAtCommas(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    pieces.emplace_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return pieces;
    start = comma + 1;
  }
}

}  // namespace util
