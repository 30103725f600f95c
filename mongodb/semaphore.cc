#include "mongodb/semaphore.h"

namespace mongodb {

namespace {

std::int64_t InUseIn(std::uint64_t state) {
  return static_cast<std::int64_t>(state & 0xffffffffu);
}

std::int64_t WaitingIn(std::uint64_t state) { return static_cast<std::int64_t>(state >> 32); }

}  // namespace

void FairSemaphore::Acquire() {
  std::uint64_t state = state_.load();
  while (WaitingIn(state) == 0 && InUseIn(state) < capacity_) {
    if (state_.compare_exchange_weak(state, state + 1)) return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  // From here on no caller takes a slot past this one, and a caller giving
  // one back wakes the waiters.
  state_ += kOneWaiter;
  changed_.wait(lock,
                [&] { return ticket == now_serving_ && InUseIn(state_.load()) < capacity_; });
  ++now_serving_;
  // One step from waiting to holding a slot: the slots in use can only have
  // gone down since they were looked at, as nobody takes one past a waiter.
  state_ += 1 - kOneWaiter;
  // The next ticket holder may be able to go in as well.
  if (next_ticket_ != now_serving_) changed_.notify_all();
}

void FairSemaphore::Release() {
  std::uint64_t state = state_.load();
  while (WaitingIn(state) == 0) {
    if (state_.compare_exchange_weak(state, state - 1)) return;
  }
  // Given back and notified under the lock: once the slot is free a waiter
  // may take it, finish, and destroy the semaphore, which must not be
  // touched after the lock is released.
  std::lock_guard<std::mutex> lock(mu_);
  --state_;
  changed_.notify_all();
}

std::int64_t FairSemaphore::in_use() const { return InUseIn(state_.load()); }

std::int64_t FairSemaphore::waiting() const { return WaitingIn(state_.load()); }

}  // namespace mongodb
