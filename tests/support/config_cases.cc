/*
 * Builds the tables of configurations that start-up refuses, each paired with the stop line it
 * should print. Every content is a default ConfigText changed at a single point through With, and
 * every message is assembled from the same kind names that start-up uses to name JSON types.
 */
#include "tests/support/config_cases.h"

#include <utility>

#include "tests/support/config_text.h"

namespace testsupport {

namespace {

using namespace std::string_literals;

// Both blocks must be objects whose connection keys are texts.
constexpr const char* kBlocks[] = {"bidding", "bidding_high"};

// Raw JSON values with the kind start-up names them by; the empty value
// leaves the key out.
const std::vector<std::pair<std::string, std::string>>& OtherKinds() {
  // The empty value maps to "absent" because ConfigText::Set removes a member when it is given an
  // empty value.
  static const std::vector<std::pair<std::string, std::string>> kinds = {
      {"5", "floating point"}, {"true", "boolean"}, {"null", "nothing"},
      {"[]", "list"},          {"{}", "Document"},  {"", "absent"}};
  return kinds;
}

std::string With(const std::string& block, const std::string& key, const std::string& json) {
  return ConfigText().Set(block, key, json).Text();
}

}  // namespace

std::vector<ConfigCase> WrongTypeAtEveryRequiredKey() {
  std::vector<ConfigCase> cases;
  for (const std::string block : kBlocks) {
    for (const auto& [value, kind] : OtherKinds()) {
      // An object is the right type for a block, so "{}" is skipped, and a text is added
      // separately below. Each block gives 5 + 1 + 4 × 6 = 30 cases, and spec adds 6, for 66 in
      // all.
      if (value == "{}") continue;
      cases.push_back({block + " = " + value, With("", block, value),
                       "config.json: \"" + block + "\" must be an object, found " + kind});
    }
    // Setting the block at the top level replaces the whole block with the text "x".
    cases.push_back({block + " = text", With("", block, "\"x\""),
                     "config.json: \"" + block + "\" must be an object, found text"});
    // Each key is tried with all six kinds, "{}" and absent included, since only a text is
    // accepted.
    for (const std::string key : {"addr", "db", "username", "password"}) {
      for (const auto& [value, kind] : OtherKinds()) {
        cases.push_back({block + "." + key + " = " + value, With(block, key, value),
                         "config.json: \"" + block + "\".\"" + key + "\" must be a text, found " +
                             kind});
      }
    }
  }
  // spec is never tried with a text, because a text is the type it must have.
  for (const auto& [value, kind] : OtherKinds()) {
    cases.push_back({"spec = " + value, With("", "spec", value),
                     "config.json: \"spec\" must be a text, found " + kind});
  }
  return cases;
}

std::vector<ConfigCase> PoolSizesOutOfRange() {
  // 2147483647 is the largest int32. A JSON number shows in the stop line in exponent form
  // (2147483648 becomes 2.147483648e+09), while a text size shows exactly as written.
  const std::string limit =
      "config.json: \"bidding\".\"size\" must come out as a whole number from 1 to 2147483647, "
      "not ";
  const auto size = [](const std::string& json) { return With("bidding", "size", json); };
  // The two cases with 1e400 check that a value too large for a double counts as nothing, not as a
  // size, so start-up reports the next fault instead.
  return {
      {"zero", size("0"), limit + "0"},
      {"negative", size("-3"), limit + "-3"},
      {"negative with a fraction", size("-3.5"), limit + "-3.5"},
      {"text that is no number", size("\"ten\""), limit + "ten"},
      {"text of letters", size("\"abc\""), limit + "abc"},
      {"just above the driver's range", size("2147483648"), limit + "2.147483648e+09"},
      {"above the driver's range", size("3000000000"), limit + "3e+09"},
      {"beyond 64 bits", size("1e19"), limit + "1e+19"},
      {"text beyond 64 bits", size("\"99999999999999999999\""), limit + "99999999999999999999"},
      // Too large for a double: the member holds nothing, so the size takes
      // its default and start-up goes on to the next fault.
      {"too large for a double", With("", "spec", "1e400"),
       "config.json: \"spec\" must be a text, found nothing"},
      {"size too large for a double",
       ConfigText().Set("bidding", "size", "-1e400").Set("", "spec", "7").Text(),
       "config.json: \"spec\" must be a text, found floating point"},
  };
}

std::vector<ConfigCase> MalformedConfigFiles() {
  const std::string good = ConfigText().Text();
  const std::string not_json = "config.json: not valid JSON: reading stops at byte offset ";
  // Builds the expected stop line from the offset where reading stops and the total byte count.
  const auto stops_at = [&](std::size_t offset, std::size_t size) {
    return not_json + std::to_string(offset) + " of " + std::to_string(size);
  };
  const auto stops_at_byte = [&](const std::string& text, char byte) {
    return stops_at(text.find(byte), text.size());
  };
  // The `s` suffix keeps the embedded NUL; a plain literal would end the std::string at it.
  const std::string with_nul_between = "{\"spec\": \"@every 1h\",\0 \"x\": 1}"s;
  const std::string with_nul_inside = "{\"spec\": \"@every\0 1h\"}"s;
  const std::string with_ff = "{\"password\": \"secret\", \xFF}";
  // In C++ source "\\c" is a backslash followed by c, which is no JSON escape, so reading stops at
  // the 'c'.
  const std::string bad_escape = "{\"password\": \"se\\cret\"}";
  // "{\"x\": " is 6 bytes, so reading stops at 6 + 9999 = 10005, the 10000th '[', out of 6 + 20000
  // + 1 = 20007 bytes.
  const std::string nested =
      "{\"x\": " + std::string(10000, '[') + std::string(10000, ']') + "}";
  // Examples: white space only stops at 3 of 3, at its end; trailing " x" stops at the x, at
  // good.size() + 1; a byte-order mark stops at 0; the single-quoted text is 22 bytes and stops at
  // the first quote, at 1.
  return {
      {"empty file", "", stops_at(0, 0)},
      {"white space only", " \n\t", stops_at(3, 3)},
      {"truncated", good.substr(0, good.size() - 1), stops_at(good.size() - 1, good.size() - 1)},
      {"trailing characters", good + " x", stops_at(good.size() + 1, good.size() + 2)},
      {"byte-order mark", "\xEF\xBB\xBF" + good, stops_at(0, good.size() + 3)},
      {"NUL byte between members", with_nul_between, stops_at_byte(with_nul_between, '\0')},
      {"NUL byte inside a text", with_nul_inside, stops_at_byte(with_nul_inside, '\0')},
      {"invalid UTF-8 outside a text", with_ff, stops_at_byte(with_ff, '\xFF')},
      {"an escape that is none", bad_escape, stops_at_byte(bad_escape, 'c')},
      {"nesting beyond 10000 levels", nested, stops_at(nested.find('[') + 9999, nested.size())},
      {"single quotes", "{'password': 'secret'}", stops_at(1, 22)},
  };
}

std::vector<ConfigCase> NonObjectConfigFiles() {
  const std::string found = "config.json: the top level must be an object, found ";
  // Every JSON number is named "floating point", including an integer with white space around it
  // such as " 5 ".
  return {
      {"top-level array", "[" + ConfigText().Text() + "]", found + "list"},
      {"top-level null", "null", found + "nothing"},
      {"top-level text", "\"secret\"", found + "text"},
      {"top-level number", " 5 ", found + "floating point"},
      {"top-level boolean", "true", found + "boolean"},
  };
}

}  // namespace testsupport
