// The console log: every line of the system goes to standard error through
// one writer that prefixes the local date and time and writes the whole line
// with a single write under its own lock, so lines never interleave.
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
extern bool dailyRolling;

// The local date and time that opens every log line: "YYYY/MM/DD HH:MM:SS ".
std::string DateTimePrefix();

// Writes all of `bytes` to `fd`, going on after short writes and interrupts;
// a failed write drops the rest.
void WriteFully(int fd, std::string_view bytes);

// Writes "YYYY/MM/DD HH:MM:SS " + message, plus a line feed when the message
// does not end with one, to standard error in one write. A failed write is
// dropped.
void WriteConsoleLine(std::string_view message);

// The message of a line of operands: each in default form, one blank apart.
std::string OperandText(const List& operands);

// Writes a console line of operands when consoleAppender is set, headed by
// the base name and line of `caller`.
void console(const List& operands, const std::source_location& caller);

// Debug's own catch-all; call only from inside a catch handler.
void catchError();

// The base name of a source path: what follows the last "/" found from the
// last character back to the second; the whole path when there is none.
std::string_view BaseName(std::string_view path);

// Runs the log-file rotation check (when dailyRolling), copies the line into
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
