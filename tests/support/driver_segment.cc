/*
 * Names the file of a process's driver segment and tells whether that process maps it, by looking
 * for the path at the end of a line in /proc/<pid>/maps.
 */
#include "tests/support/driver_segment.h"

#include <filesystem>

#include "tests/support/files.h"
#include "tests/support/stderr_capture.h"

namespace testsupport {

std::string DriverSegmentPath(pid_t pid) { return "/dev/shm/mongoc-" + std::to_string(pid); }

bool MapsDriverSegment(pid_t pid) {
  const std::string path = DriverSegmentPath(pid);
  for (const std::string& line : SplitLines(ReadFile("/proc/" + std::to_string(pid) + "/maps"))) {
    // A segment that was unlinked while still mapped is listed with " (deleted)" after its path.
    if (line.ends_with(" " + path) || line.ends_with(" " + path + " (deleted)")) return true;
  }
  return false;
}

StaleDriverSegment::StaleDriverSegment(pid_t pid) : path_(DriverSegmentPath(pid)) {
  // Writing an empty file replaces anything already at the path.
  WriteFile(path_, "");
}

StaleDriverSegment::~StaleDriverSegment() {
  // The error_code overload keeps the destructor from throwing when the file is already gone.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

}  // namespace testsupport
