/*
 * Test file helpers: whole-file reads and writes through streams, and a TempDir that makes a
 * unique directory with mkdtemp and removes it, with everything in it, when destroyed.
 */
#include "tests/support/files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testsupport {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing first makes a failed buffered write show in the stream state before the check.
  out.flush();
  if (!out) throw std::runtime_error("cannot write " + path);
}

TempDir::TempDir(const std::string& purpose) {
  std::string pattern = "/tmp/kestrova-" + purpose + "-XXXXXX";
  // mkdtemp fills in the six X in place, so pattern then holds the created path.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a directory like " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace testsupport
