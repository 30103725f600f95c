// StderrCapture redirects file descriptor 2 into a temporary file for its
// lifetime, so tests can read the console log. Not for concurrent use by two
// captures at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written to standard error since the capture began.
  std::string Text() const;
  std::vector<std::string> Lines() const;
  // Waits until nothing new has been written for a short while (at most a
  // few seconds), so that lines from detached writers land in the capture.
  void Settle() const;
  // Polls until `done` holds for the captured lines or the deadline passes.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

 private:
  int saved_fd_ = -1;
  std::string path_;
};

// Splits text at line feeds; a trailing part without one is kept.
std::vector<std::string> SplitLines(const std::string& text);

// The message of a console line: what follows "YYYY/MM/DD HH:MM:SS ".
std::string MessageOf(const std::string& line);

// How many times `part` occurs in `text`, overlapping occurrences included.
std::size_t Occurrences(const std::string& text, const std::string& part);

}  // namespace testsupport
