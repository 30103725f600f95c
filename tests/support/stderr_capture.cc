/*
 * Redirects descriptor 2 into a temporary file and reads it back as text or lines, polling for a
 * condition or until the file stops growing; free helpers split lines, strip the timestamp and
 * count substrings.
 */
#include "tests/support/stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/support/files.h"

namespace testsupport {

StderrCapture::StderrCapture() {
  char tmpl[] = "/tmp/kestrova-stderr-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  // The original descriptor 2 is kept so that the destructor can restore it; after dup2 the file's
  // own descriptor is no longer needed.
  saved_fd_ = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrCapture::~StderrCapture() {
  dup2(saved_fd_, STDERR_FILENO);
  close(saved_fd_);
  unlink(path_.c_str());
}

std::string StderrCapture::Text() const { return ReadFile(path_); }

std::vector<std::string> StderrCapture::Lines() const { return SplitLines(Text()); }

bool StderrCapture::WaitFor(
    const std::function<bool(const std::vector<std::string>&)>& done,
    std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (done(Lines())) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void StderrCapture::Settle() const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Returns once two reads 100 ms apart see the same size, or after 5 s.
  std::size_t seen = Text().size();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = Text().size();
    if (now == seen) return;
    seen = now;
  }
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    // For example, "a\n\nb" gives "a", "" and "b"; "a\n" gives only "a", and empty text gives no
    // lines.
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string MessageOf(const std::string& line) {
  // A line shorter than the 20-character timestamp prefix gives an empty message.
  return line.size() >= 20 ? line.substr(20) : std::string();
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Searching again from at + 1 counts overlaps, so "aa" occurs twice in "aaa"; an empty part
  // matches at every position and gives text.size() + 1.
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace testsupport
