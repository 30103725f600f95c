// Program runs the kestrova binary built with the tests as a child process,
// in a fresh temporary working directory, with standard output and standard
// error collected in files there. The destructor kills a child still
// running and removes the directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/files.h"

namespace testsupport {

class Program {
 public:
  // Fills the working directory, which starts empty, before the start.
  using LayOut = std::function<void(const std::string& dir)>;

  // Starts the binary in a directory that holds only `config_json` as
  // config.json.
  explicit Program(const std::string& config_json);
  explicit Program(const LayOut& lay_out);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::string Stdout() const;
  std::string Stderr() const;
  // Polls until `done` holds for what the program wrote on standard error.
  bool WaitForStderr(const std::function<bool(const std::string&)>& done,
                     std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
  // The exit status once the program has ended within `deadline`; nullopt
  // while it runs (a program ended by a signal gives 128 + the signal).
  std::optional<int> WaitForExit(std::chrono::milliseconds deadline);
  bool Running();
  void Kill();
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testsupport
