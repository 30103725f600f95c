/*
 * Checks util's fileTypeMap, which maps hex signature texts to lower-case file extensions. Sample
 * keys must give their extensions, and every key must be hex digits of a single letter case,
 * because lookups compare the keys as text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

#include "util/filetype.h"

namespace util {
namespace {

// True when `test` accepts every byte, and true on empty text. Passing each byte as unsigned char
// keeps bytes above 0x7F non-negative, as the ctype functions require.
bool AllOf(const std::string& text, int (*test)(int)) {
  return std::all_of(text.begin(), text.end(),
                     [&](unsigned char c) { return test(c) != 0; });
}

// As AllOf, but true when any byte passes; false on empty text.
bool AnyOf(const std::string& text, int (*test)(int)) {
  return std::any_of(text.begin(), text.end(),
                     [&](unsigned char c) { return test(c) != 0; });
}

TEST(FileTypeMap, KnownSignaturesGiveTheirExtensions) {
  const std::map<std::string, std::string> samples = {
      {"ffd8ffe000104a464946", "jpg"}, {"474946383961", "gif"},
      {"25504446", "pdf"},             {"526172211a0700", "rar"},
      {"504b0304140000000800", "zip"}, {"504b0304140008000800", "jar"},
      {"5374616E64617264204A", "mdb"}, {"CFAD12FEC5FD746F", "dbx"},
      {"2E7261FD", "ram"},             {"424d228c010000000000", "bmp"},
      {"424d8240090000000000", "bmp"},
  };
  for (const auto& [key, extension] : samples) {
    const auto found = fileTypeMap.find(key);
    ASSERT_NE(found, fileTypeMap.end()) << key;
    EXPECT_EQ(found->second, extension) << key;
  }
}

// Keys are compared as text: each keeps its letter case, and a key in the
// other case is not in the table.
TEST(FileTypeMap, KeysAreHexDigitsOfOneCase) {
  for (const auto& [key, extension] : fileTypeMap) {
    EXPECT_TRUE(AllOf(key, ::isxdigit)) << key;
    // A key may be all upper case, all lower case or digits only, but never mixed.
    EXPECT_FALSE(AnyOf(key, ::isupper) && AnyOf(key, ::islower)) << key;
    EXPECT_FALSE(AnyOf(extension, ::isupper)) << extension;
  }
  // The lower-case form of a key listed above in upper case is absent, so lookups are
  // case-sensitive.
  EXPECT_EQ(fileTypeMap.count("5374616e64617264204a"), 0u);
  EXPECT_EQ(fileTypeMap.count("6d6f6f76"), 0u);
}

}  // namespace
}  // namespace util
