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
#include <functional>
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

// The program started in an empty folder that `lay_out` fills; no
// config.json unless it makes one.
Outcome RunInFolder(const std::function<void(const std::string& dir)>& lay_out) {
  char tmpl[] = "/tmp/kestrova-noconfig-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string dir = tmpl;
  lay_out(dir);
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
  for (const std::string& message : out.messages) {
    EXPECT_EQ(message.find("secret"), std::string::npos) << c.name;
  }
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

// Files that give no configuration: the configuration prints as map[] and
// the stop says what is wrong with the file, never showing its bytes.
TEST(ConfigFaults, FilesGivingNoConfigurationNameTheirFault) {
  const std::string good = Config().Text();
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string not_json = "config.json: not valid JSON: reading stops at byte offset ";
  const auto stops_at = [&](std::size_t offset, std::size_t size) {
    return not_json + std::to_string(offset) + " of " + std::to_string(size);
  };
  const auto stops_at_byte = [&](const std::string& text, char byte) {
    return stops_at(text.find(byte), text.size());
  };
  const std::string with_nul_between = "{\"spec\": \"@every 1h\",\0 \"x\": 1}"s;
  const std::string with_nul_inside = "{\"spec\": \"@every\0 1h\"}"s;
  const std::string with_ff = "{\"password\": \"secret\", \xFF}";
  const std::string bad_escape = "{\"password\": \"se\\cret\"}";
  const std::string nested = "{\"x\": " + deep + "}";
  const std::vector<Case> cases = {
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
      {"top-level array", "[" + good + "]",
       "config.json: the top level must be an object, found list"},
      {"top-level null", "null", "config.json: the top level must be an object, found nothing"},
      {"top-level text", "\"secret\"", "config.json: the top level must be an object, found text"},
      {"top-level number", " 5 ", "config.json: the top level must be an object, found floating point"},
      {"top-level boolean", "true", "config.json: the top level must be an object, found boolean"},
      // An empty object is a configuration: it stops at its first key.
      {"empty object", "{}", "config.json: \"bidding\" must be an object, found absent"},
  };
  for (const Case& c : cases) {
    const Outcome out = RunWith(c.config);
    ExpectStop(c, out);
    EXPECT_EQ(out.printed, "map[]\n") << c.name;
  }

  const std::vector<std::pair<Case, std::function<void(const std::string&)>>> folders = {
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
    const Outcome out = RunInFolder(lay_out);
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
