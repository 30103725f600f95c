// The driver keeps out of shared memory and off the console from the start
// of every executable that links it (mongodb/preinit.cc): this test program,
// once the driver is loaded and initialised, and the real program, also when
// an earlier process with its pid left a segment behind, which would make
// the driver write a warning of its own.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "mongodb/mongodb.h"
#include "tests/support/config_text.h"
#include "tests/support/driver_segment.h"
#include "tests/support/program.h"

namespace {

using testsupport::DriverSegmentPath;
using testsupport::MapsDriverSegment;
using testsupport::Program;

TEST(SharedMemory, TestProgramMapsNoDriverSegment) {
  mongodb::InitDriver();
  EXPECT_FALSE(MapsDriverSegment(getpid())) << DriverSegmentPath(getpid());
}

TEST(SharedMemory, ProgramMakesNoSegmentAndWritesNoDriverLine) {
  for (const bool leftover : {false, true}) {
    std::optional<testsupport::StaleDriverSegment> stale;
    // The default configuration reads no store at start-up: the program
    // prints it, opens its handles and waits for its schedule, an hour away.
    Program program(testsupport::ConfigText().Text(), [&](pid_t child) {
      // A file at the pid of a process that has not started the program yet
      // is a leftover of an earlier one.
      std::filesystem::remove(DriverSegmentPath(child));
      if (leftover) stale.emplace(child);
    });
    ASSERT_TRUE(program.WaitForStdout([](const std::string& out) { return out.ends_with("]\n"); }))
        << leftover << program.Stderr();
    const std::string segment = DriverSegmentPath(program.pid());
    EXPECT_EQ(std::filesystem::exists(segment), leftover) << segment;
    EXPECT_FALSE(MapsDriverSegment(program.pid())) << segment;
    EXPECT_EQ(program.Stderr(), "") << leftover;
    EXPECT_TRUE(program.Running()) << leftover;
  }
}

}  // namespace
