// The job and the program's entry: Mark starts one transfer pass on a thread
// of its own; Run starts up, registers Mark under "spec", starts the
// scheduler and blocks forever.
#pragma once

namespace job {

// Starts a pass on a new thread and returns at once.
void Mark();

// The program's entry after the process has started; never returns.
[[noreturn]] void Run();

}  // namespace job
