// ScopeExit runs a callable when the scope ends, on the normal way out and
// during unwinding alike. Owns the callable; not copyable.
#pragma once

#include <utility>

namespace util {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { fn_(); }

 private:
  F fn_;
};

}  // namespace util
