/*
 * Builds config.json texts from three ordered lists of raw JSON members. The top-level list holds
 * a placeholder for each block, which Text swaps for that block's object when the text is made.
 * Set edits one list in place and returns the builder so calls can chain. JsonString quotes plain
 * text for use as a value.
 */
#include "tests/support/config_text.h"

#include <algorithm>
#include <cstdio>

namespace testsupport {

namespace {

// A top-level member with exactly this value is replaced by its block in Text.
constexpr char kBlock[] = "<block>";

using Members = std::vector<std::pair<std::string, std::string>>;

std::string Object(const Members& members) {
  std::string text = "{";
  for (const auto& [name, value] : members) {
    // A separator is added before every member except the first, because text grows past "{" only
    // once a member has been written.
    if (text.size() > 1) text += ", ";
    text += JsonString(name) + ": " + value;
  }
  return text + "}";
}

}  // namespace

ConfigText::ConfigText()
    : bidding_{{"addr", "\"127.0.0.1:1\""}, {"db", "\"work\""}, {"username", "\"\""},
               {"password", "\"secret\""}},
      high_{{"addr", "\"127.0.0.1:1\""}, {"db", "\"high\""},          {"username", "\"\""},
            {"password", "\"secret\""},  {"coll", "\"carried\""}},
      top_{{"bidding", kBlock}, {"bidding_high", kBlock}, {"spec", "\"@every 1h\""}} {}

ConfigText& ConfigText::Set(const std::string& block, const std::string& key,
                            const std::string& json) {
  // Any block name other than the two known blocks selects the top level, "" included.
  Members& members = block == "bidding" ? bidding_ : block == "bidding_high" ? high_ : top_;
  const auto at = std::find_if(members.begin(), members.end(),
                               [&](const auto& member) { return member.first == key; });
  if (json.empty()) {
    // Removing a member that is not there does nothing.
    if (at != members.end()) members.erase(at);
  } else if (at != members.end()) {
    at->second = json;
  } else {
    members.emplace_back(key, json);
  }
  return *this;
}

ConfigText& ConfigText::Add(const std::string& key, const std::string& json) {
  top_.emplace_back(key, json);
  return *this;
}

std::string ConfigText::Text() const {
  // Works on a copy, so Text stays const and the placeholders remain for later calls to Set.
  // Setting a block at the top level overwrites its placeholder, and that block's members then no
  // longer appear in the text.
  Members members = top_;
  for (auto& [key, value] : members) {
    // Any placeholder whose key is not "bidding" is filled from high_.
    if (value == kBlock) value = Object(key == "bidding" ? bidding_ : high_);
  }
  return Object(members);
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

ConfigText ProgramConfig(const std::string& working, const std::string& target,
                         const std::string& spec) {
  ConfigText config;
  config.Set("bidding", "addr", JsonString(working))
      .Set("bidding_high", "addr", JsonString(target))
      .Set("", "spec", JsonString(spec));
  return config;
}

}  // namespace testsupport
