// OnSmallStack runs a piece of work on a thread of its own whose stack is
// `bytes` long and waits for it: work that recursed as deep as its input
// would overflow it.
#pragma once

#include <cstddef>
#include <functional>

namespace testsupport {

void OnSmallStack(std::size_t bytes, const std::function<void()>& work);

}  // namespace testsupport
