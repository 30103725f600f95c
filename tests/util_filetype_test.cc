#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "util/filetype.h"

namespace util {
namespace {

bool AllOf(const std::string& text, int (*test)(int)) {
  return std::all_of(text.begin(), text.end(),
                     [&](unsigned char c) { return test(c) != 0; });
}

bool AnyOf(const std::string& text, int (*test)(int)) {
  return std::any_of(text.begin(), text.end(),
                     [&](unsigned char c) { return test(c) != 0; });
}

TEST(FileTypeMap, HoldsEveryRowWithItsExtension) {
  EXPECT_EQ(fileTypeMap.size(), 55u);
  std::map<std::string, int> per_extension;
  for (const auto& [key, extension] : fileTypeMap) ++per_extension[extension];
  EXPECT_EQ(per_extension["bmp"], 3);
  EXPECT_EQ(per_extension["zip"], 2);
  EXPECT_EQ(per_extension.size(), 55u - 2 - 1);
  for (const auto& [extension, count] : per_extension) {
    if (extension != "bmp" && extension != "zip") {
      EXPECT_EQ(count, 1) << extension;
    }
  }

  const std::map<std::string, std::string> samples = {
      {"ffd8ffe000104a464946", "jpg"}, {"474946383961", "gif"},
      {"25504446", "pdf"},             {"526172211a0700", "rar"},
      {"504b0304140000000800", "zip"}, {"504b0304140008000800", "jar"},
      {"5374616E64617264204A", "mdb"}, {"CFAD12FEC5FD746F", "dbx"},
      {"2E7261FD", "ram"},
  };
  for (const auto& [key, extension] : samples) {
    const auto found = fileTypeMap.find(key);
    ASSERT_NE(found, fileTypeMap.end()) << key;
    EXPECT_EQ(found->second, extension) << key;
  }
}

// Keys are compared as text: each keeps its letter case, and a key in the
// other case is not in the table.
TEST(FileTypeMap, KeysAreHexDigitsOfOneCaseWithTheirLengths) {
  std::map<std::size_t, int> per_length;
  int upper_case_keys = 0;
  for (const auto& [key, extension] : fileTypeMap) {
    ++per_length[key.size()];
    EXPECT_TRUE(AllOf(key, ::isxdigit)) << key;
    const bool has_upper = AnyOf(key, ::isupper);
    const bool has_lower = AnyOf(key, ::islower);
    EXPECT_FALSE(has_upper && has_lower) << key;
    upper_case_keys += has_upper;
    EXPECT_FALSE(AnyOf(extension, ::isupper)) << extension;
  }
  EXPECT_EQ(per_length, (std::map<std::size_t, int>{{8, 7}, {12, 1}, {14, 1}, {16, 1}, {20, 45}}));
  EXPECT_EQ(upper_case_keys, 9);
  EXPECT_EQ(fileTypeMap.count("5374616e64617264204a"), 0u);
  EXPECT_EQ(fileTypeMap.count("6d6f6f76"), 0u);
}

}  // namespace
}  // namespace util
