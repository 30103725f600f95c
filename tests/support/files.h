// Files for tests: whole-file reads and writes, and TempDir, a fresh
// directory that the object owns and removes with all it holds.
#pragma once

#include <string>

namespace testsupport {

// The bytes of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Replaces the file at `path` with `text`; throws std::runtime_error when it
// cannot be written.
void WriteFile(const std::string& path, const std::string& text);

// A new directory /tmp/kestrova-<purpose>-XXXXXX for the object's lifetime.
class TempDir {
 public:
  // Throws std::runtime_error when no directory can be made.
  explicit TempDir(const std::string& purpose);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testsupport
