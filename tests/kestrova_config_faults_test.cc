// The real program started on malformed configuration files: each stops
// start-up with its one message on standard error and exit status 2, after
// printing what it read; none crashes or hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/config_cases.h"
#include "tests/support/config_text.h"
#include "tests/support/program.h"
#include "tests/support/stderr_capture.h"

namespace {

using testsupport::ConfigCase;
using testsupport::ConfigText;
using testsupport::MessageOf;
using testsupport::Program;
using testsupport::SplitLines;
using namespace std::string_literals;

// Start-up reads no store, so even a sanitized build answers at once; the
// limit only turns a hang into a failure.
constexpr std::chrono::seconds kLimit(30);

struct Outcome {
  std::optional<int> status;
  std::vector<std::string> messages;
  std::string printed;
};

Outcome OutcomeOf(Program& program) {
  Outcome out;
  out.status = program.WaitForExit(kLimit);
  for (const std::string& line : SplitLines(program.Stderr())) {
    out.messages.push_back(MessageOf(line));
  }
  out.printed = program.Stdout();
  return out;
}

Outcome RunWith(const std::string& config) {
  Program program(config);
  return OutcomeOf(program);
}

void ExpectStop(const ConfigCase& c, const Outcome& out) {
  EXPECT_EQ(out.status, 2) << c.name;
  EXPECT_EQ(out.messages, std::vector<std::string>{c.message}) << c.name;
  EXPECT_TRUE(out.printed.starts_with("map[") && out.printed.ends_with("]\n")) << c.name;
  EXPECT_EQ(out.printed.find("secret"), std::string::npos) << c.name;
  for (const std::string& message : out.messages) {
    EXPECT_EQ(message.find("secret"), std::string::npos) << c.name;
  }
}

// Every required key, absent and with each JSON type it must not have.
TEST(ConfigFaults, WrongTypeAtEveryRequiredKey) {
  for (const ConfigCase& c : testsupport::WrongTypeAtEveryRequiredKey()) {
    ExpectStop(c, RunWith(c.content));
  }
}

TEST(ConfigFaults, PoolSizesOutOfRangeAndHugeNumbers) {
  for (const ConfigCase& c : testsupport::PoolSizesOutOfRange()) {
    ExpectStop(c, RunWith(c.content));
  }
}

// Files that give no configuration: the configuration prints as map[] and
// the stop says what is wrong with the file, never showing its bytes.
TEST(ConfigFaults, FilesGivingNoConfigurationNameTheirFault) {
  std::vector<ConfigCase> cases = testsupport::MalformedConfigFiles();
  for (ConfigCase& c : testsupport::NonObjectConfigFiles()) cases.push_back(std::move(c));
  // An empty object is a configuration: it stops at its first key.
  cases.push_back(
      {"empty object", "{}", "config.json: \"bidding\" must be an object, found absent"});
  for (const ConfigCase& c : cases) {
    const Outcome out = RunWith(c.content);
    ExpectStop(c, out);
    EXPECT_EQ(out.printed, "map[]\n") << c.name;
  }

  const std::vector<std::pair<ConfigCase, Program::LayOut>> folders = {
      {{"no config.json", "", "config.json: not found"}, [](const std::string&) {}},
      {{"config.json a directory", "", "config.json: cannot be read (Is a directory)"},
       [](const std::string& dir) { std::filesystem::create_directory(dir + "/config.json"); }},
      {{"config.json a link to itself", "",
        "config.json: cannot be read (Too many levels of symbolic links)"},
       [](const std::string& dir) {
         std::filesystem::create_symlink("config.json", dir + "/config.json");
       }},
  };
  for (const auto& [c, lay_out] : folders) {
    Program program(lay_out);
    const Outcome out = OutcomeOf(program);
    ExpectStop(c, out);
    EXPECT_EQ(out.printed, "map[]\n") << c.name;
  }
}

// Texts the reader takes: they reach the print unharmed, and start-up goes
// on to open the handles and stops at the schedule.
TEST(ConfigFaults, AcceptedOddTextsArePrintedAndStartUpGoesOn) {
  const std::string no_spec = "config.json: \"spec\" must be a text, found absent";
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  struct Accepted {
    std::string name;
    ConfigText config;
    std::string printed_part;
    std::vector<std::string> messages;
  };
  const std::vector<Accepted> cases = {
      {"nesting of exactly 10000 levels", ConfigText().Set("", "spec", "").Add("x", deep),
       "x:" + std::string(9999, '[') + "]", {no_spec}},
      {"invalid UTF-8 inside a text", ConfigText().Set("", "spec", "").Add("x", "\"a\xFF\xC3(b\""),
       "x:a\xEF\xBF\xBD\xEF\xBF\xBD(b", {no_spec}},
      {"escaped NUL inside texts",
       ConfigText()
           .Set("", "spec", "")
           .Set("bidding", "password", "\"p\\u0000w\"")
           .Add("x", "\"a\\u0000b\""),
       "x:a\0b"s,
       // The driver would cut the password at the NUL byte: the working
       // handle refuses it and stays without a client.
       {"mgo init error: the address, user name and password may not hold a NUL byte", no_spec}},
      {"a member written twice keeps the later value",
       ConfigText().Set("", "spec", "").Add("spec", "\"@hourly\"").Add("spec", "null"),
       "spec:<nil>", {"config.json: \"spec\" must be a text, found nothing"}},
  };
  for (const Accepted& c : cases) {
    const Outcome out = RunWith(c.config.Text());
    EXPECT_EQ(out.status, 2) << c.name;
    EXPECT_EQ(out.messages, c.messages) << c.name;
    EXPECT_NE(out.printed.find(c.printed_part), std::string::npos) << c.name;
    EXPECT_EQ(out.printed.find("secret"), std::string::npos) << c.name;
    EXPECT_EQ(out.printed.find("p\0w"s), std::string::npos) << c.name;
  }
}

}  // namespace
