#include "util/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "util/clock.h"
#include "util/logfile.h"

namespace util {

LEVEL logLevel = DEBUG;
bool consoleAppender = true;
bool dailyRolling = true;

namespace {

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
  if (line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  WriteFully(STDERR_FILENO, line);
}

std::string OperandText(const List& operands) {
  std::string out;
  bool first = true;
  for (const Value& operand : operands) {
    if (!first) out += ' ';
    first = false;
    AppendValue(out, operand);
  }
  return out;
}

std::string_view BaseName(std::string_view path) {
  for (std::size_t i = path.size(); i > 1; --i) {
    if (path[i - 1] == '/') return path.substr(i);
  }
  return path;
}

void console(const List& operands, const std::source_location& caller) {
  if (!consoleAppender) return;
  List line{Value(BaseName(caller.file_name())),
            Value(static_cast<std::int64_t>(caller.line())), Value(operands)};
  WriteConsoleLine(OperandText(line));
}

void catchError() {
  std::string message = "unknown failure";
  try {
    throw;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  WriteConsoleLine(OperandText(List{Value("err"), Value(message)}));
}

void DebugAt(const std::source_location& caller, List args) {
  if (dailyRolling) fileCheck();
  const std::shared_ptr<FILE_> file = logObj;
  try {
    // Held to the end of the call so that no rotation replaces the file
    // between the file entry and the console line; released before
    // catchError runs.
    std::shared_lock<std::shared_mutex> writing;
    if (file) writing = std::shared_lock<std::shared_mutex>(file->mu);
    if (logLevel <= DEBUG) {
      if (file) file->lg.Output(caller, "debug [" + OperandText(args) + "]\n");
      console(List{Value("debug"), Value(std::move(args))}, caller);
    }
  } catch (...) {
    catchError();
  }
}

}  // namespace util
