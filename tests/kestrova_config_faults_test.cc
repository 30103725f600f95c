// The real program started on malformed configuration files: each stops
// start-up with its one message on standard error and exit status 2, after
// printing what it read; none crashes or hangs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/stderr_capture.h"

namespace {

using testsupport::MessageOf;
using testsupport::Program;
using testsupport::SplitLines;
using namespace std::string_literals;

// Start-up reads no store, so even a sanitized build answers at once; the
// limit only turns a hang into a failure.
constexpr std::chrono::seconds kLimit(30);

// A JSON object as raw member texts, kept in writing order.
using Members = std::vector<std::pair<std::string, std::string>>;

std::string Object(const Members& members) {
  std::string text = "{";
  for (const auto& [name, value] : members) {
    if (text.size() > 1) text += ", ";
    text += "\"" + name + "\": " + value;
  }
  return text + "}";
}

Members Block() {
  return {{"addr", "\"127.0.0.1:1\""}, {"db", "\"work\""}, {"username", "\"\""},
          {"password", "\"secret\""}};
}

// A configuration that starts up, changed member by member. The two blocks
// stand in the top level as placeholders until the text is made.
class Config {
 public:
  // Puts `value` (raw JSON) under `key` of `block` ("" for the top level),
  // replacing what was there; an empty `value` removes the key.
  Config& Set(const std::string& block, const std::string& key, const std::string& value) {
    Members& members = block == "bidding" ? bidding_ : block == "bidding_high" ? high_ : top_;
    const auto at = std::find_if(members.begin(), members.end(),
                                 [&](const auto& member) { return member.first == key; });
    if (value.empty()) {
      if (at != members.end()) members.erase(at);
    } else if (at != members.end()) {
      at->second = value;
    } else {
      members.emplace_back(key, value);
    }
    return *this;
  }
  // Adds a member at the top level, after any of the same name.
  Config& Add(const std::string& key, const std::string& value) {
    top_.emplace_back(key, value);
    return *this;
  }
  std::string Text() const {
    Members members = top_;
    for (auto& [key, value] : members) {
      if (value == kBlock) value = Object(key == "bidding" ? bidding_ : high_);
    }
    return Object(members);
  }

 private:
  static constexpr std::string_view kBlock = "<block>";
  Members bidding_ = Block();
  Members high_ = Block();
  Members top_ = {{"bidding", std::string(kBlock)},
                  {"bidding_high", std::string(kBlock)},
                  {"spec", "\"@every 1h\""}};
};

std::string ConfigWith(const std::string& block, const std::string& key, const std::string& value) {
  return Config().Set(block, key, value).Text();
}

struct Outcome {
  std::optional<int> status;
  std::vector<std::string> messages;
  std::string printed;
};

Outcome RunWith(const std::string& config) {
  Program program(config);
  Outcome out;
  out.status = program.WaitForExit(kLimit);
  for (const std::string& line : SplitLines(program.Stderr())) out.messages.push_back(MessageOf(line));
  out.printed = program.Stdout();
  return out;
}

// The program started in an empty folder, without any config.json.
Outcome RunWithoutConfig() {
  char tmpl[] = "/tmp/kestrova-noconfig-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string dir = tmpl;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "stdout", O_WRONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "stderr", O_WRONLY | O_CREAT, 0644);
  std::string binary = KESTROVA_BINARY;
  char* argv[] = {binary.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome out;
  if (spawned == 0) {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    int raw = 0;
    while (waitpid(pid, &raw, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() >= until) {
        kill(pid, SIGKILL);
        waitpid(pid, &raw, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(raw)) out.status = WEXITSTATUS(raw);
  }
  const auto read = [&](const char* name) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const std::string& line : SplitLines(read("stderr"))) out.messages.push_back(MessageOf(line));
  out.printed = read("stdout");
  std::filesystem::remove_all(dir);
  return out;
}

struct Case {
  std::string name;
  std::string config;
  std::string message;
};

void ExpectStop(const Case& c, const Outcome& out) {
  EXPECT_EQ(out.status, 2) << c.name;
  EXPECT_EQ(out.messages, std::vector<std::string>{c.message}) << c.name;
  EXPECT_TRUE(out.printed.starts_with("map[") && out.printed.ends_with("]\n")) << c.name;
  EXPECT_EQ(out.printed.find("secret"), std::string::npos) << c.name;
}

// Every required key, absent and with each JSON type it must not have.
TEST(ConfigFaults, WrongTypeAtEveryRequiredKey) {
  const std::vector<std::pair<std::string, std::string>> others = {
      {"5", "floating point"}, {"true", "boolean"}, {"null", "nothing"},
      {"[]", "list"},          {"{}", "Document"},  {"", "absent"}};
  std::vector<Case> cases;
  for (const std::string block : {"bidding", "bidding_high"}) {
    for (const auto& [value, kind] : others) {
      if (value == "{}") continue;
      cases.push_back({block + " = " + value, ConfigWith("", block, value),
                       "config.json: \"" + block + "\" must be an object, found " + kind});
    }
    cases.push_back({block + " = text", ConfigWith("", block, "\"x\""),
                     "config.json: \"" + block + "\" must be an object, found text"});
    for (const std::string key : {"addr", "db", "username", "password"}) {
      for (const auto& [value, kind] : others) {
        cases.push_back({block + "." + key + " = " + value, ConfigWith(block, key, value),
                         "config.json: \"" + block + "\".\"" + key + "\" must be a text, found " +
                             kind});
      }
    }
  }
  for (const auto& [value, kind] : others) {
    cases.push_back({"spec = " + value, ConfigWith("", "spec", value),
                     "config.json: \"spec\" must be a text, found " + kind});
  }
  for (const Case& c : cases) ExpectStop(c, RunWith(c.config));
}

TEST(ConfigFaults, PoolSizesOutOfRangeAndHugeNumbers) {
  const std::string limit = "config.json: \"bidding\".\"size\" must come out as a whole number "
                            "from 1 to 2147483647, not ";
  const std::vector<Case> cases = {
      {"zero", ConfigWith("bidding", "size", "0"), limit + "0"},
      {"negative", ConfigWith("bidding", "size", "-3.5"), limit + "-3.5"},
      {"text that is no number", ConfigWith("bidding", "size", "\"ten\""), limit + "ten"},
      {"above the driver's range", ConfigWith("bidding", "size", "2147483648"),
       limit + "2.147483648e+09"},
      {"beyond 64 bits", ConfigWith("bidding", "size", "1e19"), limit + "1e+19"},
      {"text beyond 64 bits", ConfigWith("bidding", "size", "\"99999999999999999999\""),
       limit + "99999999999999999999"},
      // Too large for a double: the member holds nothing, so the size takes
      // its default and start-up goes on to the next fault.
      {"too large for a double", ConfigWith("", "spec", "1e400"),
       "config.json: \"spec\" must be a text, found nothing"},
      {"size too large for a double",
       Config().Set("bidding", "size", "-1e400").Set("", "spec", "7").Text(),
       "config.json: \"spec\" must be a text, found floating point"},
  };
  for (const Case& c : cases) ExpectStop(c, RunWith(c.config));
}

// Files the JSON reader refuses leave the configuration empty: it prints as
// map[] and start-up stops at "bidding".
TEST(ConfigFaults, MalformedFilesPrintAnEmptyMapAndStopAtBidding) {
  const std::string good = Config().Text();
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty file", ""},
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing characters", good + " x"},
      {"byte-order mark", "\xEF\xBB\xBF" + good},
      {"NUL byte between members", "{\"spec\": \"@every 1h\",\0 \"x\": 1}"s},
      {"NUL byte inside a text", "{\"spec\": \"@every\0 1h\"}"s},
      {"invalid UTF-8 outside a text", "{\"spec\": \"@every 1h\", \xFF}"},
      {"nesting beyond 10000 levels", "{\"x\": " + deep + "}"},
      {"top-level array", "[" + good + "]"},
      {"top-level null", "null"},
      {"single quotes", "{'spec': '@every 1h'}"},
  };
  for (const auto& [name, text] : files) {
    const Outcome out = RunWith(text);
    EXPECT_EQ(out.status, 2) << name;
    EXPECT_EQ(out.printed, "map[]\n") << name;
    EXPECT_EQ(out.messages,
              std::vector<std::string>{"config.json: \"bidding\" must be an object, found absent"})
        << name;
  }
  const Outcome missing = RunWithoutConfig();
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.printed, "map[]\n");
  EXPECT_EQ(missing.messages,
            std::vector<std::string>{"config.json: \"bidding\" must be an object, found absent"});
}

// Texts the reader takes: they reach the print unharmed, and start-up goes
// on to open the handles and stops at the schedule.
TEST(ConfigFaults, AcceptedOddTextsArePrintedAndStartUpGoesOn) {
  const std::string no_spec = "config.json: \"spec\" must be a text, found absent";
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  struct Accepted {
    std::string name;
    Config config;
    std::string printed_part;
    std::vector<std::string> messages;
  };
  const std::vector<Accepted> cases = {
      {"nesting of exactly 10000 levels", Config().Set("", "spec", "").Add("x", deep),
       "x:" + std::string(9999, '[') + "]", {no_spec}},
      {"invalid UTF-8 inside a text", Config().Set("", "spec", "").Add("x", "\"a\xFF\xC3(b\""),
       "x:a\xEF\xBF\xBD\xEF\xBF\xBD(b", {no_spec}},
      {"escaped NUL inside texts",
       Config().Set("", "spec", "").Set("bidding", "password", "\"p\\u0000w\"").Add("x", "\"a\\u0000b\""),
       "x:a\0b"s,
       // The driver would cut the password at the NUL byte: the working
       // handle refuses it and stays without a client.
       {"mgo init error: the address, user name and password may not hold a NUL byte", no_spec}},
      {"a member written twice keeps the later value",
       Config().Set("", "spec", "").Add("spec", "\"@hourly\"").Add("spec", "null"), "spec:<nil>",
       {"config.json: \"spec\" must be a text, found nothing"}},
  };
  for (const Accepted& c : cases) {
    const std::string text = c.config.Text();
    const Outcome out = RunWith(text);
    EXPECT_EQ(out.status, 2) << c.name;
    EXPECT_EQ(out.messages, c.messages) << c.name;
    EXPECT_NE(out.printed.find(c.printed_part), std::string::npos) << c.name;
    EXPECT_EQ(out.printed.find("secret"), std::string::npos) << c.name;
    EXPECT_EQ(out.printed.find("p\0w"s), std::string::npos) << c.name;
  }
}

}  // namespace
