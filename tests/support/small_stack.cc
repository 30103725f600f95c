/*
 * Runs work on a new pthread with the given stack size and joins it; the std::function is passed
 * by pointer, which stays valid because the caller waits for the join.
 */
#include "tests/support/small_stack.h"

#include <pthread.h>

#include <gtest/gtest.h>

namespace testsupport {

void OnSmallStack(std::size_t bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  const auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t thread{};
  const int sized = pthread_attr_setstacksize(&attr, bytes);
  // When the stack size is refused, no thread is created and the assertion below returns before
  // the join.
  const int created =
      sized != 0 ? sized
                 : pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attr);
  ASSERT_EQ(sized, 0);
  ASSERT_EQ(created, 0);
  pthread_join(thread, nullptr);
}

}  // namespace testsupport
