#include "kestrova/schedule.h"

#include <unistd.h>

#include <thread>

#include "cron/cron.h"
#include "kestrova/pass.h"
#include "kestrova/startup.h"
#include "util/common.h"
#include "util/logger.h"
#include "util/scope_exit.h"

namespace job {

void Mark() {
  try {
    std::thread(kestrova).detach();
  } catch (...) {
    // No thread could be started: the firing is lost, the scheduler goes on.
    util::Catch();
  }
}

void Run() {
  Init();
  cron::Scheduler scheduler;
  const util::Value* spec = Sysconfig.Find("spec");
  if (spec == nullptr || spec->IfString() == nullptr) {
    StopStartup(std::string("config.json: \"spec\" must be a text, found ") +
                (spec == nullptr ? "absent" : util::KindName(spec->kind())));
  }
  if (auto refused = scheduler.AddFunc(spec->AsString(), Mark)) util::Debug("err", *refused);
  scheduler.Start();
  // The stop is arranged for the way out, but the loop below never ends, so
  // it never runs: only a pass that ends the process, or a signal from
  // outside, stops this process.
  util::ScopeExit stop([&] { scheduler.Stop(); });
  while (true) pause();
}

}  // namespace job
