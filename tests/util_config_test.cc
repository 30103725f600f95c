/*
 * Tests util's configuration reading and value conversions. ReadConfigTest writes files into a
 * temporary directory of its own. Its tests check what ReadConfig stores into a target Document
 * for each file content or path, and that ConfigFileFault names why a file gave nothing. They also
 * check that the one-argument form reads config.json from the working directory. Tests that move
 * the working directory put it back through ScopeExit, even when an expectation fails. IntAllDef
 * is checked against every kind of Value with a default of 42, and ObjToString gives text only for
 * string values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "tests/support/config_cases.h"
#include "tests/support/files.h"
#include "tests/support/stderr_capture.h"
#include "util/config.h"
#include "util/scope_exit.h"
#include "util/value.h"

namespace util {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

class ReadConfigTest : public ::testing::Test {
 protected:
  // Writes `content` under `name` in the test's directory and returns the full path, so a case can
  // pass it straight to ReadConfig.
  std::string Write(const std::string& name, const std::string& content) const {
    testsupport::WriteFile(dir_.File(name), content);
    return dir_.File(name);
  }

  // gtest builds a new fixture for each test, so each test gets its own directory.
  const testsupport::TempDir dir_{"config"};
};

// What a file holds decides what the reading stores, silently; the cause of
// an empty configuration is named on request, never with the file's bytes.
TEST_F(ReadConfigTest, FileContentsToTarget) {
  // Each case pairs a file content with what the reading must leave in an empty target; the 1e400
  // case keeps its key with a null value instead of dropping it.
  const struct {
    std::optional<std::string> content;  // nullopt: no file
    Document config;
  } cases[] = {
      {std::nullopt, {}},
      {"\n{\"db\":\"x\",\n \"size\": 5}\n", {{"db", "x"}, {"size", 5.0}}},
      {R"({"db":"first","db":"second"})", {{"db", "second"}}},
      {R"({"size":1e400,"db":"x"})", {{"size", Value()}, {"db", "x"}}},
  };
  const std::string path = dir_.File("config.json");
  // Captures standard error across every case, so the last check shows that neither good nor bad
  // files print anything.
  testsupport::StderrCapture capture;
  for (const auto& c : cases) {
    // Removing first makes a nullopt case mean no file at all rather than the file left by the
    // case before.
    fs::remove(path);
    if (c.content) Write("config.json", *c.content);
    Document config;
    ReadConfig(Value(path), config);
    EXPECT_EQ(config, c.config) << c.content.value_or("(no file)");
    // Only a missing file gives the fault text "not found"; every readable file in this table, the
    // duplicate-key one included, gives no fault.
    EXPECT_EQ(ConfigFileFault(path),
              c.content ? std::nullopt : std::optional<std::string>("not found"));
  }
  // Shared case tables: each malformed or non-object file must leave the target empty and give a
  // fault whose text, behind the file-name prefix, equals the case's message.
  for (const auto& files : {testsupport::MalformedConfigFiles(),
                            testsupport::NonObjectConfigFiles()}) {
    for (const testsupport::ConfigCase& c : files) {
      Write("config.json", c.content);
      Document config;
      ReadConfig(Value(path), config);
      EXPECT_EQ(config, Document{}) << c.name;
      EXPECT_EQ("config.json: " + ConfigFileFault(path).value_or("none"), c.message) << c.name;
    }
  }
  EXPECT_EQ(capture.Text(), "");
}

TEST_F(ReadConfigTest, NullFileEmptiesAFilledTarget) {
  Document config{{"db", "x"}};
  // A file holding null clears entries the target already had, unlike a missing or unreadable
  // file, which leaves them.
  ReadConfig(Value(Write("null.json", "null")), config);
  EXPECT_TRUE(config.empty());
}

TEST_F(ReadConfigTest, OneArgumentReadsConfigJsonInTheWorkingDirectory) {
  Write("config.json", R"({"spec":"0 */5 * * * *"})");
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  // Restores the working directory at scope end, even after a failed expectation, so later tests
  // see the path they started with.
  const ScopeExit restore([&previous] { fs::current_path(previous); });
  Document config;
  ReadConfig(config);
  EXPECT_EQ(config, (Document{{"spec", "0 */5 * * * *"}}));
}

TEST_F(ReadConfigTest, PathThatNamesNoReadableFileLeavesTargetAsItWas) {
  // The non-text paths would name the working directory's config.json if
  // they fell back to the default file.
  Write("config.json", R"({"db":"new"})");
  const fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  const ScopeExit restore([&previous] { fs::current_path(previous); });
  // A number, a null, a list holding the default name, an empty string and a directory: none of
  // them names a readable file, so the target keeps "old".
  const Value paths[] = {Value(5.0), Value(), Value(List{Value("config.json")}),
                         Value(""), Value(dir_.path())};
  for (const Value& path : paths) {
    Document config{{"db", "old"}};
    ReadConfig(path, config);
    EXPECT_EQ(config, (Document{{"db", "old"}})) << FormatValue(path);
  }
}

TEST(IntAllDef, EachKindOfValue) {
  // Doubles truncate toward zero, and those outside the int64 range, infinity and NaN give
  // kInt64Min. Decimal strings with at most one sign clamp to the int64 bounds, and any other
  // string gives 0. Every other kind, unsigned 64-bit included, gives the default.
  const struct {
    Value num;
    std::int64_t expected;
  } cases[] = {
      {Value(std::int64_t{-9000000000}), -9000000000},
      {Value(std::int32_t{-7}), -7},
      {Value(5.0), 5},
      {Value(2.9), 2},
      {Value(-2.9), -2},
      {Value(-0.5), 0},
      {Value(9223372036854774784.0), 9223372036854774784},
      {Value(-9223372036854775808.0), kInt64Min},
      {Value(9223372036854775808.0), kInt64Min},
      {Value(1e19), kInt64Min},
      {Value(-1e19), kInt64Min},
      {Value(std::numeric_limits<double>::infinity()), kInt64Min},
      {Value(std::nan("")), kInt64Min},
      {Value("12"), 12},
      {Value("+12"), 12},
      {Value("-12"), -12},
      {Value("007"), 7},
      {Value("-0"), 0},
      {Value("9223372036854775807"), kInt64Max},
      {Value("-9223372036854775808"), kInt64Min},
      {Value("99999999999999999999"), kInt64Max},
      {Value("+99999999999999999999"), kInt64Max},
      {Value("-99999999999999999999"), kInt64Min},
      {Value(" 12"), 0},
      {Value("12 "), 0},
      {Value("12.0"), 0},
      {Value("1e3"), 0},
      {Value("0x10"), 0},
      {Value(""), 0},
      {Value("+"), 0},
      {Value("-"), 0},
      {Value("+-5"), 0},
      {Value("--5"), 0},
      {Value(), 42},
      {Value(true), 42},
      {Value(std::uint64_t{3}), 42},
      {Value(List{Value(1.0)}), 42},
      {Value(Document{{"size", 1.0}}), 42},
      {Value(ObjectId{}), 42},
  };
  // Example: 9223372036854775808.0 is 2^63, one past kInt64Max, so it falls outside the range and
  // gives kInt64Min. 9223372036854774784.0 is 2^63 - 1024, the largest double below 2^63, and
  // converts exactly.
  for (const auto& c : cases) {
    EXPECT_EQ(IntAllDef(c.num, 42), c.expected) << FormatValue(c.num);
  }
}

TEST(ObjToString, OnlyTextGivesText) {
  // Text passes through unchanged, spaces and line ends included; numbers, booleans, null, ids,
  // lists and documents all give an empty string.
  const struct {
    Value value;
    std::string expected;
  } cases[] = {
      {Value("coll"), "coll"},
      {Value(""), ""},
      {Value("a b\n"), "a b\n"},
      {Value(5.0), ""},
      {Value(std::int32_t{5}), ""},
      {Value(true), ""},
      {Value(), ""},
      {Value(ObjectId{}), ""},
      {Value(List{Value("x")}), ""},
      {Value(Document{{"a", "x"}}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ObjToString(c.value), c.expected) << FormatValue(c.value);
  }
}

}  // namespace
}  // namespace util
