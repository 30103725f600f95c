// A counting semaphore that lets waiters in strictly in the order in which
// they began to wait. Acquire waits without a time limit. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace mongodb {

class FairSemaphore {
 public:
  explicit FairSemaphore(std::int64_t capacity) : capacity_(capacity) {}
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  void Acquire();
  void Release();

  std::int64_t capacity() const { return capacity_; }
  std::int64_t in_use() const;
  // How many callers are waiting in Acquire.
  std::int64_t waiting() const;

 private:
  static constexpr std::uint64_t kOneWaiter = std::uint64_t{1} << 32;

  const std::int64_t capacity_;
  // The slots in use (low 32 bits; never more than the callers holding one)
  // and the callers waiting (high 32 bits), in one word: a caller that finds
  // a free slot and nobody waiting takes it without the lock, and one that
  // gives a slot back while nobody waits has nobody to wake. Otherwise both
  // go through `mu_`, which orders the waiters.
  std::atomic<std::uint64_t> state_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  // Tickets of the waiters; changed with `mu_` held.
  std::uint64_t next_ticket_ = 0;
  std::uint64_t now_serving_ = 0;
};

}  // namespace mongodb
