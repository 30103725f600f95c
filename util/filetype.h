// fileTypeMap: the leading bytes of a file, as hexadecimal text (two digits
// a byte, letter case significant), to the extension of the file type that
// begins with them. Built once at load and never changed; nothing here reads
// it, so it has no lookup of its own.
#pragma once

#include <string>
#include <unordered_map>

namespace util {

extern const std::unordered_map<std::string, std::string> fileTypeMap;

}  // namespace util
