#include "util/common.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "util/logger.h"

namespace util {

namespace {

// The program counters of the most recent throw on this thread, recorded by
// the throw hook below, so that a catch-all can trace where the failure was
// raised.
constexpr int kMaxFrames = 4096;
struct ThrownTrace {
  std::array<std::uintptr_t, kMaxFrames> pcs{};
  int depth = 0;
};
thread_local ThrownTrace thrown_trace;

void IgnoreError(void*, const char*, int) {}

// One reader of the debug information for the whole process, made on first
// use and shared by every thread, so tracing costs no memory per thread.
backtrace_state* DebugInfo() {
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

int RecordPc(void* data, std::uintptr_t pc) {
  auto* trace = static_cast<ThrownTrace*>(data);
  if (trace->depth == kMaxFrames) return 1;
  trace->pcs[trace->depth++] = pc;
  return 0;
}

using FrameLines = std::vector<std::pair<std::string, std::size_t>>;

// A frame without debug information is named by the object file it lies in.
std::string ObjectPath(std::uintptr_t pc) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(pc), &info) != 0 && info.dli_fname != nullptr) {
    return info.dli_fname;
  }
  return "";
}

struct ResolveContext {
  FrameLines* lines;
  std::uintptr_t pc;
};

// Called once per source frame at a program counter: code inlined into its
// caller gives a line of its own, innermost first.
int AddFrameLine(void* data, std::uintptr_t, const char* file, int line, const char*) {
  auto* ctx = static_cast<ResolveContext*>(data);
  if (file == nullptr) {
    ctx->lines->emplace_back(ObjectPath(ctx->pc), 0);
  } else {
    ctx->lines->emplace_back(file, static_cast<std::size_t>(line));
  }
  return 0;
}

void WriteFrameLine(const std::string& path, std::size_t line) {
  WriteConsoleLine(path + "," + std::to_string(line) + "\n");
}

// Starts one detached writer per line; when no thread can be started the
// line is written from here instead of being lost.
void StartFrameWriter(const std::string& path, std::size_t line) {
  try {
    std::thread(WriteFrameLine, path, line).detach();
  } catch (...) {
    WriteFrameLine(path, line);
  }
}

}  // namespace

void TraceCurrentFailure(const std::source_location& own_frame) {
  WriteConsoleLine(OperandText(List{Value(CurrentFailureMessage())}));
  const ThrownTrace trace = thrown_trace;
  thrown_trace.depth = 0;
  // Frames are resolved here, before the writers start.
  FrameLines lines;
  lines.emplace_back(own_frame.file_name(), own_frame.line());
  for (int i = 0; i < trace.depth; ++i) {
    const std::size_t before = lines.size();
    ResolveContext ctx{&lines, trace.pcs[i]};
    if (DebugInfo() != nullptr) {
      backtrace_pcinfo(DebugInfo(), trace.pcs[i], AddFrameLine, IgnoreError, &ctx);
    }
    if (lines.size() == before) lines.emplace_back(ObjectPath(trace.pcs[i]), 0);
  }
  for (const auto& [path, line] : lines) StartFrameWriter(path, line);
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
  util::thrown_trace.depth = 0;
  if (backtrace_state* state = util::DebugInfo()) {
    // Skip this hook's own frame.
    backtrace_simple(state, 1, util::RecordPc, util::IgnoreError, &util::thrown_trace);
  }
  real_throw(object, type, destructor);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
