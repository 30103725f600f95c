// The configuration file and the coercion of loose values to plain ones.
// None of these reports a failure or writes a log line: each gives a defined
// result for every input, and the caller decides what that result means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/value.h"

namespace util {

// The configuration file of the system, relative to the working directory.
inline constexpr char kConfigPath[] = "./config.json";

// Reads kConfigPath into target.
void ReadConfig(Document& target);

// Reads the file named by path into target; a path that is not text names
// no file. A file that cannot be opened or read gives no text (or the bytes
// read before the error), and the text is stored as DecodeJson does, so a
// missing or malformed file leaves target as it was.
void ReadConfig(const Value& path, Document& target);

// Why the file at path gives ReadConfig no object, for a caller that must
// name the cause: "not found", "cannot be read (<system message>)", "not
// valid JSON: ..." with the byte offset where reading stopped, or "the top
// level must be an object, found <kind>". Never any of the file's bytes.
// nullopt when the file holds a JSON object. Reads the file anew.
std::optional<std::string> ConfigFileFault(const std::string& path);

// num as a 64-bit integer: integers as they are; a double truncated toward
// zero, INT64_MIN when it is NaN or outside the int64 range; text that is an
// optional sign and decimal digits only, saturated to the int64 range, and
// any other text 0; every other kind gives default_num.
std::int64_t IntAllDef(const Value& num, std::int64_t default_num);

// The text that value holds, or the empty text for any other kind.
std::string ObjToString(const Value& value);

}  // namespace util
