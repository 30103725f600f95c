/*
 * Tests util's console logging. WriteConsoleLine prefixes each line with the local date and time,
 * and Debug formats its operands after the caller's base file name and line. Catch prints the
 * current exception's message and then one line per stack frame. Every test reads standard error
 * through StderrCapture, some of them with several threads writing at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/stderr_capture.h"
#include "util/common.h"
#include "util/failure.h"
#include "util/logger.h"

namespace util {
namespace {

using testsupport::MessageOf;
using testsupport::StderrCapture;

TEST(Console, LinePrefixAndBaseNameRule) {
  StderrCapture capture;
  WriteConsoleLine("plain");
  // A text that already ends in a line end gets no second one.
  WriteConsoleLine("ends\n");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} plain$)");
  EXPECT_TRUE(std::regex_match(lines[0], prefix)) << lines[0];
  EXPECT_EQ(MessageOf(lines[1]), "ends");

  // As these cases show, BaseName cuts after the last slash unless that slash is the first
  // character: a single leading slash keeps the whole path, and a trailing slash gives an empty
  // name.
  EXPECT_EQ(BaseName("/src/job/pass.src"), "pass.src");
  EXPECT_EQ(BaseName("/pass.src"), "/pass.src");
  EXPECT_EQ(BaseName("pass.src"), "pass.src");
  EXPECT_EQ(BaseName("dir/"), "");
}

// "YYYY/MM/DD HH:MM:SS " of the local time at `moment`.
std::string LocalPrefix(std::chrono::system_clock::time_point moment) {
  // Floors to whole seconds so the text matches a prefix truncated the same way.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(moment));
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return text;
}

// The prefix reads the clock that the scheduler fires by: a line written
// right after a whole second names that second, not the one before it.
TEST(Console, LineWrittenRightAfterAWholeSecondNamesThatSecond) {
  using Clock = std::chrono::system_clock;
  constexpr int kSeconds = 3;
  StderrCapture capture;
  std::vector<std::pair<std::string, std::string>> bounds;
  for (int i = 0; i < kSeconds; ++i) {
    const Clock::time_point whole = std::chrono::ceil<std::chrono::seconds>(Clock::now());
    std::this_thread::sleep_until(whole);
    // The spin makes sure the clock reads at or past the whole second before writing, whatever
    // sleep_until did.
    while (Clock::now() < whole) {
    }
    const Clock::time_point before = Clock::now();
    WriteConsoleLine("x");
    const Clock::time_point after = Clock::now();
    // The line's prefix must equal the second read just before or just after the write.
    bounds.emplace_back(LocalPrefix(before), LocalPrefix(after));
  }
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kSeconds));
  for (int i = 0; i < kSeconds; ++i) {
    // Drops the trailing x, leaving the prefix with its space.
    const std::string prefix = lines[i].substr(0, lines[i].size() - 1);
    EXPECT_TRUE(prefix == bounds[i].first || prefix == bounds[i].second)
        << lines[i] << " written between " << bounds[i].first << "and " << bounds[i].second;
  }
}

TEST(Debug, LinesOfOperands) {
  StderrCapture capture;
  const int first = __LINE__ + 1;
  Debug();
  Debug("total:", 12);
  Debug("ends ", "", "x");
  Debug(nullptr, List{Value(1), Value(2)}, Document{{"b", 1}, {"a", "x"}});
  Debug(5.0, 123456.0, 1000000.0, 0.00001);
  Debug("two\nlines");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 7u);
  auto at = [&](int offset) {
    return "util_logger_test.cc " + std::to_string(first + offset) + " ";
  };
  EXPECT_EQ(MessageOf(lines[0]), at(0) + "[debug []]");
  EXPECT_EQ(MessageOf(lines[1]), at(1) + "[debug [total: 12]]");
  // Operands are joined by single spaces, so "ends " followed by an empty string and "x" shows
  // three spaces in a row.
  EXPECT_EQ(MessageOf(lines[2]), at(2) + "[debug [ends   x]]");
  // nullptr prints as <nil>, a list in brackets, a document as map[...] with its keys sorted.
  EXPECT_EQ(MessageOf(lines[3]), at(3) + "[debug [<nil> [1 2] map[a:x b:1]]]");
  // Doubles print in the short general form: 1000000 becomes 1e+06 and 0.00001 becomes 1e-05.
  EXPECT_EQ(MessageOf(lines[4]), at(4) + "[debug [5 123456 1e+06 1e-05]]");
  // A line end inside an operand splits the output into two captured lines, the second without a
  // prefix.
  EXPECT_EQ(MessageOf(lines[5]), at(5) + "[debug [two");
  EXPECT_EQ(lines[6], "lines]]");
}

TEST(Debug, ConcurrentCallersWriteWholeLines) {
  StderrCapture capture;
  const std::string long_text(5000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) Debug(t, long_text);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 800u);
  // The 5000-character operands make any interleaving visible: each of the 800 lines must be one
  // caller's whole line.
  const std::regex whole(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} util_logger_test\.cc \d+ \[debug \[[0-3] x{5000}\]\]$)");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole));
}

// noinline keeps each function a frame of its own in the trace that Catch prints.
[[gnu::noinline]] void FailingFunction() { throw Failure("boom"); }
[[gnu::noinline]] void SecondCallee() { FailingFunction(); }
[[gnu::noinline]] void FirstCallee() { SecondCallee(); }
[[gnu::noinline]] bool Guarded(bool fail) {
  try {
    if (fail) FirstCallee();
    return true;
  } catch (...) {
    Catch();
  }
  return false;
}

TEST(Catch, TracesEachFrameOnceAfterTheMessage) {
  StderrCapture capture;
  EXPECT_FALSE(Guarded(true));
  // Waits for the message and at least five frame lines.
  ASSERT_TRUE(capture.WaitFor([](const auto& lines) { return lines.size() >= 6; }));
  // Writers are detached: give the last of them a moment, then read all.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto lines = capture.Lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(MessageOf(lines[0]), "boom");
  std::multiset<std::string> frames;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string frame = MessageOf(lines[i]);
    // Each frame reads as a path without spaces, a comma and a line number.
    EXPECT_TRUE(std::regex_match(frame, std::regex(R"(^[^ ]*,\d+$)"))) << frame;
    frames.insert(frame);
  }
  auto count_in = [&](const std::string& file) {
    int n = 0;
    for (const auto& f : frames) n += f.find(file) != std::string::npos;
    return n;
  };
  // Catch's own frame in util/common.cc appears exactly once.
  EXPECT_EQ(count_in("util/common.cc,"), 1);
  // The failing function, both callees and the guarded function.
  EXPECT_GE(count_in("tests/util_logger_test.cc,"), 4);
  // Frames with source lines are distinct; frames in code built without
  // debug information all read "object,0".
  for (const auto& f : frames) {
    if (f.substr(f.rfind(',')) != ",0") {
      EXPECT_EQ(frames.count(f), 1u) << f;
    }
  }
}

TEST(Catch, QuietWithoutFailure) {
  StderrCapture capture;
  EXPECT_TRUE(Guarded(false));
  // Gives any writer time to print before the capture is checked for emptiness.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(capture.Text(), "");
}

TEST(Catch, TracesStandardLibraryThrows) {
  StderrCapture capture;
  try {
    std::vector<int> empty;
    (void)empty.at(3);
  } catch (...) {
    Catch();
  }
  ASSERT_TRUE(capture.WaitFor([](const auto& lines) {
    for (const auto& l : lines) {
      if (l.find("tests/util_logger_test.cc,") != std::string::npos) return true;
    }
    return false;
  }));
  // A standard-library throw is traced too, and the first line carries its message, which names
  // the library's range check.
  EXPECT_NE(capture.Lines()[0].find("vector::_M_range_check"), std::string::npos);
}

}  // namespace
}  // namespace util
