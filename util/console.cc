/*
 * Builds and writes console lines: each gets a local-time prefix from NowSeconds, ends with a line
 * feed, and goes to standard error through WriteFully while one process-wide mutex is held.
 */
#include "util/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/clock.h"

namespace util {

namespace {

// A function-local static is built on first use, whatever the order of static initialisation.
std::mutex& ConsoleMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string DateTimePrefix() {
  const std::time_t now = NowSeconds();
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return prefix;
}

void WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteConsoleLine(std::string_view message) {
  std::string line = DateTimePrefix();
  line.reserve(line.size() + message.size() + 1);
  line += message;
  // The line always holds the prefix, so back() has a character even when the message is empty.
  if (line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  WriteFully(STDERR_FILENO, line);
}

std::string_view BaseName(std::string_view path) {
  // The loop stops before index 0, so a leading "/" is never a separator: "src/x.cc" gives "x.cc",
  // while "/a" stays "/a".
  for (std::size_t i = path.size(); i > 1; --i) {
    if (path[i - 1] == '/') return path.substr(i);
  }
  return path;
}

}  // namespace util
