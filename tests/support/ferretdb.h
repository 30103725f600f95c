// FerretDb runs one FerretDB process (SQLite backend) on 127.0.0.1 for the
// length of a test program: a free port, a fresh temporary folder for its
// state and data, telemetry off. Start waits until it answers a ping and
// fails with its log when it does not. The destructor stops the process and
// removes the folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/files.h"

namespace testsupport {

class FerretDb {
 public:
  // `extra_args` are added to the command line (authentication set-up).
  explicit FerretDb(std::vector<std::string> extra_args = {});
  ~FerretDb();
  FerretDb(const FerretDb&) = delete;
  FerretDb& operator=(const FerretDb&) = delete;

  // Starts the process (on the same port and data when restarted) and waits
  // until it answers; throws std::runtime_error with its log otherwise.
  void Start();
  // Kills the process and waits for it.
  void Stop();

  int port() const { return port_; }
  // "127.0.0.1:PORT", the form the configuration's "addr" takes.
  std::string address() const;
  std::string Log() const;

 private:
  std::vector<std::string> extra_args_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The FerretDB binary: $KESTROVA_FERRETDB, else the one found at configure
// time; throws std::runtime_error naming both when there is neither.
std::string FerretDbBinary();

}  // namespace testsupport
