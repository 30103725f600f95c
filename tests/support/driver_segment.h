// The MongoDB C driver's performance-counter segment of a process: the file
// /dev/shm/mongoc-<pid> that the driver makes and maps when it is
// initialised without MONGOC_DISABLE_SHM, and removes at its cleanup.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

std::string DriverSegmentPath(pid_t pid);

// Whether the running process `pid` has its driver segment mapped. A file at
// DriverSegmentPath(pid) alone does not tell: it may be the leftover of an
// earlier process with the same pid.
bool MapsDriverSegment(pid_t pid);

// The segment that an earlier process with the pid `pid` left behind when it
// ended without the driver's cleanup: made in place of any file there,
// removed with the object.
class StaleDriverSegment {
 public:
  explicit StaleDriverSegment(pid_t pid);
  ~StaleDriverSegment();
  StaleDriverSegment(const StaleDriverSegment&) = delete;
  StaleDriverSegment& operator=(const StaleDriverSegment&) = delete;

 private:
  std::string path_;
};

}  // namespace testsupport
