// kestrova: reads ./config.json, then carries tagged records from the
// working store into the target store at every firing of its schedule.
#include "kestrova/schedule.h"

int main() { job::Run(); }
