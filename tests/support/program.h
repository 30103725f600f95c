// Program runs the kestrova binary built with the tests as a child process,
// in a fresh temporary working directory, with standard output and standard
// error collected in files there, and with this process's environment
// without MONGOC_DISABLE_SHM: every executable that links the driver starts
// with that variable (mongodb/preinit.cc), and the program is to set it for
// itself as it does when a user starts it. The destructor kills a child
// still running and removes the directory.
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

  // Runs in this process once the child exists and before the child starts
  // the binary, given the child's pid, which the program will have.
  using BeforeStart = std::function<void(pid_t child)>;

  // Starts the binary in a directory that holds only `config_json` as
  // config.json.
  explicit Program(const std::string& config_json, const BeforeStart& before_start = {});
  explicit Program(const LayOut& lay_out, const BeforeStart& before_start = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::string Stdout() const;
  std::string Stderr() const;
  // Poll until `done` holds for what the program wrote on standard output
  // or standard error.
  using Condition = std::function<bool(const std::string&)>;
  bool WaitForStdout(const Condition& done,
                     std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
  bool WaitForStderr(const Condition& done,
                     std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
  // The exit status once the program has ended within `deadline`; nullopt
  // while it runs (a program ended by a signal gives 128 + the signal).
  std::optional<int> WaitForExit(std::chrono::milliseconds deadline);
  bool Running();
  void Kill();
  const std::string& dir() const { return dir_.path(); }
  pid_t pid() const { return started_; }

 private:
  bool WaitFor(std::string (Program::*read)() const, const Condition& done,
               std::chrono::milliseconds deadline) const;

  TempDir dir_;
  pid_t pid_ = -1;
  // The child's pid, also once it has ended.
  pid_t started_ = -1;
  std::optional<int> status_;
};

}  // namespace testsupport
