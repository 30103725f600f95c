#include "util/logger.h"

#include <memory>
#include <shared_mutex>

#include "util/failure.h"
#include "util/logfile.h"

namespace util {

LEVEL logLevel = DEBUG;
bool consoleAppender = true;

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

void console(const List& operands, const std::source_location& caller) {
  if (!consoleAppender) return;
  List line{Value(BaseName(caller.file_name())),
            Value(static_cast<std::int64_t>(caller.line())), Value(operands)};
  WriteConsoleLine(OperandText(line));
}

void catchError() {
  WriteConsoleLine(OperandText(List{Value("err"), Value(CurrentFailureMessage())}));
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
