// ConfigText builds a config.json text member by member: by default one
// that starts up, with the blocks "bidding" (database "work") and
// "bidding_high" (database "high", collection "carried") both at
// 127.0.0.1:1, where nothing listens, and "spec" "@every 1h". Each block
// carries the password "secret" and no user name, so no handle logs in and a
// test can look for the password in what the program prints. Values are raw
// JSON texts; members keep their writing order.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ConfigText {
 public:
  ConfigText();

  // Puts `json` under `key` of `block` ("" for the top level, where a block
  // is a member like any other), replacing a member of that name; an empty
  // `json` removes the member.
  ConfigText& Set(const std::string& block, const std::string& key, const std::string& json);
  // Adds a member at the top level after any of the same name.
  ConfigText& Add(const std::string& key, const std::string& json);
  std::string Text() const;

 private:
  using Members = std::vector<std::pair<std::string, std::string>>;

  Members bidding_;
  Members high_;
  // The blocks stand here as placeholders until the text is made.
  Members top_;
};

// `text` as a JSON string, quotation marks included.
std::string JsonString(const std::string& text);

// The configuration of a program run against real stores: the working block
// at `working`, the target block at `target`, the schedule `spec`.
ConfigText ProgramConfig(const std::string& working, const std::string& target,
                         const std::string& spec);

}  // namespace testsupport
