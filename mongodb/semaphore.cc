#include "mongodb/semaphore.h"

namespace mongodb {

void FairSemaphore::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  changed_.wait(lock, [&] { return ticket == now_serving_ && in_use_ < capacity_; });
  ++now_serving_;
  ++in_use_;
  // The next ticket holder may be able to go in as well.
  if (next_ticket_ != now_serving_) changed_.notify_all();
}

void FairSemaphore::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  --in_use_;
  // Notified under the lock: the semaphore may be gone once it is released.
  if (next_ticket_ != now_serving_) changed_.notify_all();
}

std::int64_t FairSemaphore::in_use() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_use_;
}

std::int64_t FairSemaphore::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<std::int64_t>(next_ticket_ - now_serving_);
}

}  // namespace mongodb
