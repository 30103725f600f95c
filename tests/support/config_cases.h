// The configurations that start-up refuses, each with its stop line, shared
// by the tests that feed them to start-up in the process and to the program.
// Every case is built on ConfigText, so every password in it is "secret".
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct ConfigCase {
  std::string name;
  std::string content;  // the whole of config.json
  std::string message;  // the stop line, "config.json: ..."
};

// Each required key absent and with each JSON type it must not have.
std::vector<ConfigCase> WrongTypeAtEveryRequiredKey();

// Pool sizes that come out of range, and numbers too large for a double.
std::vector<ConfigCase> PoolSizesOutOfRange();

// Contents that are no well-formed JSON text; the stop names the byte offset
// at which reading stops, never the file's bytes.
std::vector<ConfigCase> MalformedConfigFiles();

// Well-formed JSON texts whose top level is no object, a null among them.
std::vector<ConfigCase> NonObjectConfigFiles();

}  // namespace testsupport
