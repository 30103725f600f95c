// A counting semaphore that lets waiters in strictly in the order in which
// they began to wait. Acquire waits without a time limit. Thread-safe.
#pragma once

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
  const std::int64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::int64_t in_use_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t now_serving_ = 0;
};

}  // namespace mongodb
