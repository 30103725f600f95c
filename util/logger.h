// The debug logger, over the console writer (util/console.h).
//
// Debug writes a job line: the caller's source file base name, its line, and
// the arguments as a list nested in a list; when a log file is open
// (util/logfile.h) it first copies the line there. Call it as a statement:
//   util::Debug("total:", 12);
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "util/console.h"
#include "util/value.h"

namespace util {

enum LEVEL : std::int32_t {
  ALL = 0,
  DEBUG = 1,
  INFO = 2,
  WARN = 3,
  ERROR = 4,
  FATAL = 5,
  OFF = 6,
};

// Module settings of the debug logger; set at load, never changed here.
extern LEVEL logLevel;
extern bool consoleAppender;

// The message of a line of operands: each in default form, one blank apart.
std::string OperandText(const List& operands);

// Writes a console line of operands when consoleAppender is set, headed by
// the base name and line of `caller`.
void console(const List& operands, const std::source_location& caller);

// Debug's own catch-all; call only from inside a catch handler.
void catchError();

// Runs the log-file rotation check (when util::dailyRolling), copies the line into
// the log file when one is open, then writes the console line.
void DebugAt(const std::source_location& caller, List args);

template <typename... Args>
struct Debug {
  explicit Debug(Args&&... args,
                 std::source_location caller = std::source_location::current()) {
    DebugAt(caller, List{Value(std::forward<Args>(args))...});
  }
};
template <typename... Args>
Debug(Args&&...) -> Debug<Args...>;

}  // namespace util
