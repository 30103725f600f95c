// The transfer pass: carries every finished grouping task's tagged records
// from the working store into the target store, marks them and the task, and
// stores one result record per task. A task whose read failed, or one of
// whose records met a store it could not use, is left unmarked for the next
// firing. It reads only the start-up globals and reports through the console
// log; an unexpected failure ends the pass (not the process) after the
// catch-all's trace.
#pragma once

namespace job {

// One pass. Ends the process with status 1 when the field list is empty or
// cannot be read.
void kestrova();

}  // namespace job
