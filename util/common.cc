#include "util/common.h"

#include <dlfcn.h>

#include <cxxabi.h>

#include <boost/stacktrace.hpp>
#include <exception>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "util/logger.h"

namespace util {

namespace {

// The stack of the most recent throw on this thread, captured by the throw
// hook below, so that a catch-all can trace where the failure was raised.
thread_local boost::stacktrace::stacktrace thrown_trace;
thread_local bool capturing = false;

void WriteFrameLine(std::string path, std::size_t line) {
  WriteConsoleLine(path + "," + std::to_string(line) + "\n");
}

// Starts one detached writer per line; when no thread can be started the
// line is written from here instead of being lost.
void StartFrameWriter(std::string path, std::size_t line) {
  try {
    std::thread(WriteFrameLine, path, line).detach();
  } catch (...) {
    WriteFrameLine(std::move(path), line);
  }
}

// A frame without debug information is named by the object file it lies in.
std::string ObjectPath(const boost::stacktrace::frame& frame) {
  Dl_info info{};
  if (dladdr(frame.address(), &info) != 0 && info.dli_fname != nullptr) {
    return info.dli_fname;
  }
  return "";
}

}  // namespace

std::string CurrentFailureMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void TraceCurrentFailure(const std::source_location& own_frame) {
  WriteConsoleLine(OperandText(List{Value(CurrentFailureMessage())}));
  const boost::stacktrace::stacktrace trace = std::move(thrown_trace);
  thrown_trace = boost::stacktrace::stacktrace(0, 0);
  // Frames are resolved to file and line here, by one reader of the debug
  // information, before the writers start.
  std::vector<std::pair<std::string, std::size_t>> frames;
  frames.emplace_back(own_frame.file_name(), own_frame.line());
  for (const boost::stacktrace::frame& frame : trace) {
    std::string path = frame.source_file();
    std::size_t line = frame.source_line();
    if (path.empty()) {
      path = ObjectPath(frame);
      line = 0;
    }
    frames.emplace_back(std::move(path), line);
  }
  for (auto& [path, line] : frames) StartFrameWriter(std::move(path), line);
}

void Catch() { TraceCurrentFailure(std::source_location::current()); }

}  // namespace util

// Every C++ throw in the process passes here: the stack is recorded before
// the exception starts unwinding, then the runtime's own throw takes over.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type,
                            void(_GLIBCXX_CDTOR_CALLABI* destructor)(void*)) {
  using RealThrow = void (*)(void*, std::type_info*, void (*)(void*));
  static const RealThrow real_throw =
      reinterpret_cast<RealThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!util::capturing) {
    util::capturing = true;
    try {
      util::thrown_trace =
          boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1));
    } catch (...) {
    }
    util::capturing = false;
  }
  real_throw(object, type, destructor);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
