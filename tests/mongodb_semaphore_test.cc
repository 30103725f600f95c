#include "mongodb/semaphore.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace mongodb {
namespace {

TEST(Semaphore, BoundsAtSizeAndLetsWaitersInInOrder) {
  FairSemaphore bounded(2);
  bounded.Acquire();
  bounded.Acquire();
  std::thread third([&] {
    bounded.Acquire();
    bounded.Release();
  });
  while (bounded.waiting() != 1) std::this_thread::yield();
  EXPECT_EQ(bounded.in_use(), 2);
  bounded.Release();
  third.join();
  bounded.Release();
  EXPECT_EQ(bounded.in_use(), 0);

  // With one slot the waiters go in one at a time, so the order in which
  // they record themselves is the order in which they were let in.
  FairSemaphore sem(1);
  sem.Acquire();
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      sem.Acquire();
      order.push_back(i);
      sem.Release();
    });
    while (sem.waiting() != i + 1) std::this_thread::yield();
  }
  sem.Release();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace mongodb
