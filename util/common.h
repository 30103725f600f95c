// The catch-all of the shared utilities.
//
// A guarded function wraps its body in try { ... } catch (...) { Catch(); }
// so that Catch runs last on every way out, after the body's own scope
// guards. Catch stops the failure and logs it: one line with the failure's
// message from the failing thread, then one "path,line" line per frame of the
// stack as it stood when the failure was thrown (Catch's own frame first),
// each written by a detached thread of its own, so they come in any order.
#pragma once

#include <source_location>
#include <string>

#include "util/failure.h"
#include "util/value.h"

namespace util {

// Call only from inside a catch handler.
void Catch();

// Catch's work, shared with the access layer's catch-all: `own_frame` is the
// place in the calling catch-all where it reads the frames.
void TraceCurrentFailure(const std::source_location& own_frame);

}  // namespace util
