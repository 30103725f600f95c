// Program runs the kestrova binary as a child process in a fresh temporary
// working directory holding the config.json it is given, with standard
// output and standard error collected in files there. The destructor kills
// a child still running and removes the directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

class Program {
 public:
  // Starts the binary (the one built with the tests, or `binary`).
  explicit Program(const std::string& config_json, std::string binary = "");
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
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace testsupport
