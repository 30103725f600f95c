/*
 * Tests util's log file support. FILE_ records are installed as the shared logObj, Debug and
 * fileCheck write entries and rotate files, and the settings dailyRolling, maxFileSize,
 * maxFileCount and logLevel steer them. A file entry reads as date, time, file:line and text,
 * while the console lines go to standard error. Daily rotation moves the plain file to a name with
 * the record's date appended once that date is before today. Size rotation moves it to a numbered
 * name that cycles through 1 to maxFileCount. Failed reopens and renames are checked not to stop
 * the console lines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <system_error>
#include <thread>

#include "tests/support/files.h"
#include "tests/support/stderr_capture.h"
#include "util/failure.h"
#include "util/logfile.h"
#include "util/logger.h"

namespace util {
namespace {

namespace fs = std::filesystem;
using testsupport::MessageOf;
using testsupport::ReadFile;
using testsupport::StderrCapture;

// The texts of the entries in a log file, each checked for its header.
std::vector<std::string> EntryTexts(const std::string& content) {
  // Header: date, time, a base file name without spaces or colons, the line number, then the text,
  // which group 1 captures.
  static const std::regex entry(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^ :]+:\d+: (.*)$)");
  std::vector<std::string> texts;
  for (const std::string& line : testsupport::SplitLines(content)) {
    if (line.empty()) continue;
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, entry)) << line;
    // A line without a header still counts as an entry with its whole text, so entry counts stay
    // right after the failure is reported.
    texts.push_back(match.size() > 1 ? match[1].str() : line);
  }
  return texts;
}

std::vector<std::string> EntriesIn(const fs::path& path) {
  return EntryTexts(ReadFile(path));
}

// Noon keeps a daylight-saving change from moving the day, tm_isdst -1 lets mktime decide it, and
// mktime normalizes tm_mday across month ends. Example: the 1st plus -1 becomes the last day of
// the month before.
CalendarDate DaysFromToday(int days) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  local.tm_mday += days;
  local.tm_hour = 12;
  local.tm_isdst = -1;
  std::mktime(&local);
  return CalendarDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

// Zero-padded year-month-day, the form daily rotation appends after a dot.
std::string Dashed(const CalendarDate& date) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month,
                date.day);
  return text;
}

// Points standard error at `fd` for its lifetime.
class StderrInto {
 public:
  // dup keeps the original standard error so the destructor can put it back; until then, anything
  // written to descriptor 2 goes to `fd`.
  explicit StderrInto(int fd) : saved_(dup(STDERR_FILENO)) {
    dup2(fd, STDERR_FILENO);
  }
  ~StderrInto() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  StderrInto(const StderrInto&) = delete;
  StderrInto& operator=(const StderrInto&) = delete;

 private:
  // Copy of the original standard error, closed once it is restored.
  int saved_;
};

// Each test gets its own directory and leaves the module settings as it
// found them, with no record installed.
class LogFile : public testing::Test {
 protected:
  // Resetting logObj leaves no record installed for the next test; the settings return to the
  // values captured when the fixture was built.
  void TearDown() override {
    logObj.reset();
    dailyRolling = saved_daily_;
    maxFileSize = saved_size_;
    maxFileCount = saved_count_;
    logLevel = saved_level_;
  }

  // Creates a record for `name` in the test directory, dated `date`, makes it the shared logObj
  // and returns it so tests can read its fields.
  std::shared_ptr<FILE_> Install(const std::string& name, CalendarDate date) {
    logObj = std::make_shared<FILE_>(dir_.string(), name, date);
    return logObj;
  }

  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  const testsupport::TempDir temp_{"logfile"};
  const fs::path dir_ = temp_.path();

 private:
  // Initialized at construction, before the test body changes any setting.
  const bool saved_daily_ = dailyRolling;
  const std::int64_t saved_size_ = maxFileSize;
  const std::int32_t saved_count_ = maxFileCount;
  const LEVEL saved_level_ = logLevel;
};

TEST_F(LogFile, WithoutRecordDebugWritesOnlyItsConsoleLine) {
  for (const bool daily : {true, false}) {
    dailyRolling = daily;
    maxFileCount = 3;
    // A size limit of 0 with a count of 3 would make rotation due at once if a record existed, so
    // an empty directory and no stdout show that fileCheck does nothing without one.
    maxFileSize = 0;
    StderrCapture capture;
    testing::internal::CaptureStdout();
    // The line of the Debug call below, which the console line must name.
    const int line = __LINE__ + 1;
    Debug(1, "x");
    fileCheck();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(MessageOf(lines[0]),
              "util_logfile_test.cc " + std::to_string(line) + " [debug [1 x]]");
    EXPECT_TRUE(Names().empty());
  }
}

TEST_F(LogFile, EntryPrecedesConsoleLineAndFollowsTheLevelGate) {
  const auto file = Install("app.log", LocalToday());
  {
    // With standard error pointed at the log file, the file entry and the console line land in one
    // file, so their order can be checked.
    StderrInto shared_file(file->logfile.get());
    const int line = __LINE__ + 1;
    Debug(1, "x");
    // Raising the level to INFO drops the later Debug from both outputs: the regex allows just the
    // two lines of the first call.
    logLevel = INFO;
    Debug("gated");
    const std::string at = std::to_string(line);
    // The file entry puts a colon after the line number; the console line uses spaces and wraps
    // the operands in [debug [...]].
    const std::regex expected(
        "\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} util_logfile_test\\.cc:" + at +
        ": debug \\[1 x\\]\n"
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} util_logfile_test\\.cc " + at +
        " \\[debug \\[1 x\\]\\]\n");
    const std::string content = ReadFile(file->path());
    EXPECT_TRUE(std::regex_match(content, expected)) << content;
  }
}

TEST_F(LogFile, LoggerEndsEachEntryWithOneLineEnd) {
  const auto file = Install("app.log", LocalToday());
  // One source_location for all three calls, so every header names the same line.
  const auto here = std::source_location::current();
  file->lg.Output(here, "plain");
  file->lg.Output(here, "ends\n");
  file->lg.Output(here, "");
  const std::string header =
      "util_logfile_test.cc:" + std::to_string(here.line()) + ": ";
  // Each entry is a line end, the header and the text with exactly one line end, whether or not
  // the text had one; an empty text still makes an entry.
  const std::regex expected("(\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} " + header +
                            "(plain|ends|)\n){3}");
  const std::string content = ReadFile(file->path());
  EXPECT_TRUE(std::regex_match(content, expected)) << content;
  EXPECT_EQ(EntryTexts(content), (std::vector<std::string>{"plain", "ends", ""}));
}

TEST_F(LogFile, DailyRotationByDate) {
  struct Case {
    int date_offset;
    bool dated_file_present;
    bool rotates;
  };
  // Only a record dated before today rotates, and only when the dated name is free. Example:
  // offset -1 with the dated file present keeps all three entries in the plain file and leaves
  // "kept" alone.
  const Case cases[] = {
      {0, false, false}, {-1, false, true}, {-3, false, true},
      {-1, true, false}, {1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.date_offset << " present "
                                    << c.dated_file_present);
    const CalendarDate date = DaysFromToday(c.date_offset);
    const auto file = Install("app.log", date);
    const fs::path plain = file->path();
    const fs::path dated = file->path() + "." + Dashed(date);
    if (c.dated_file_present) std::ofstream(dated) << "kept";
    // One entry written under the record's date, before any check runs.
    file->lg.Output(std::source_location::current(), "old");

    StderrCapture capture;
    // The first Debug checks and rotates before writing, so its entry and the next one land in the
    // new plain file.
    Debug("new");
    Debug("next");
    EXPECT_EQ(capture.Lines().size(), 2u);

    if (c.rotates) {
      // A rotation moves the record's date to today, so the second line does not rotate again.
      EXPECT_EQ(file->_date, LocalToday());
      EXPECT_EQ(EntriesIn(dated), (std::vector<std::string>{"old"}));
      EXPECT_EQ(EntriesIn(plain),
                (std::vector<std::string>{"debug [new]", "debug [next]"}));
    } else {
      EXPECT_EQ(file->_date, date);
      EXPECT_EQ(EntriesIn(plain),
                (std::vector<std::string>{"old", "debug [new]", "debug [next]"}));
      // A taken dated name leaves the rotation due, so every line checks again.
      EXPECT_EQ(file->isMustRename(), c.dated_file_present);
    }
    const std::set<std::string> expected_names =
        c.rotates || c.dated_file_present
            ? std::set<std::string>{"app.log", dated.filename().string()}
            : std::set<std::string>{"app.log"};
    EXPECT_EQ(Names(), expected_names);
    if (c.dated_file_present) {
      EXPECT_EQ(ReadFile(dated), "kept");
    }

    // Clears the record and the directory so the next case starts with neither.
    logObj.reset();
    fs::remove_all(dir_);
    fs::create_directory(dir_);
  }
}

TEST_F(LogFile, ConcurrentLinesAcrossOneDailyRotation) {
  const CalendarDate yesterday = DaysFromToday(-1);
  const auto file = Install("app.log", yesterday);
  file->lg.Output(std::source_location::current(), "old");
  StderrCapture capture;
  std::vector<std::thread> threads;
  // All four threads start on a record dated yesterday, but exactly one rotation may happen: the
  // dated file keeps only "old" and the plain file receives all 200 entries whole.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) Debug(t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.Lines().size(), 200u);
  EXPECT_EQ(EntriesIn(file->path() + "." + Dashed(yesterday)),
            (std::vector<std::string>{"old"}));
  const auto entries = EntriesIn(file->path());
  ASSERT_EQ(entries.size(), 200u);
  for (const auto& text : entries) {
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(debug \[[0-3] \d+\])"))) << text;
  }
  EXPECT_EQ(Names().size(), 2u);
}

TEST_F(LogFile, RotationBySizeCyclesThroughTheNumbers) {
  dailyRolling = false;
  maxFileCount = 3;
  // A size limit of 0 makes each fileCheck rotate. Suffixes run 1, 2, 3 and back to 1, each taking
  // the single entry of one generation; .1 ends holding generation 3, which replaced generation 0.
  maxFileSize = 0;
  const auto file = Install("app.log", LocalToday());
  // Something already holding number 1 is removed before the file moves
  // there; a directory would otherwise make the move fail.
  fs::create_directory(file->path() + ".1");
  StderrCapture capture;
  std::string printed;
  const std::int64_t expected_suffixes[] = {1, 2, 3, 1};
  for (int generation = 0; generation < 4; ++generation) {
    Debug("generation", generation);
    testing::internal::CaptureStdout();
    fileCheck();
    printed += testing::internal::GetCapturedStdout();
    EXPECT_EQ(file->_suffix, expected_suffixes[generation]);
    EXPECT_TRUE(EntriesIn(file->path()).empty());
  }
  std::string four_checks;
  // Each fileCheck prints one fileSize line for the plain file, four calls in all.
  for (int check = 0; check < 4; ++check) four_checks += "fileSize " + file->path() + "\n";
  EXPECT_EQ(printed, four_checks);
  EXPECT_EQ(EntriesIn(file->path() + ".1"),
            (std::vector<std::string>{"debug [generation 3]"}));
  EXPECT_EQ(EntriesIn(file->path() + ".2"),
            (std::vector<std::string>{"debug [generation 1]"}));
  EXPECT_EQ(EntriesIn(file->path() + ".3"),
            (std::vector<std::string>{"debug [generation 2]"}));
  EXPECT_EQ(Names(), (std::set<std::string>{"app.log", "app.log.1", "app.log.2",
                                            "app.log.3"}));
}

TEST_F(LogFile, SizeDueCheck) {
  dailyRolling = false;
  const auto file = Install("app.log", LocalToday());
  const std::string ten_bytes = "0123456789";
  WriteFully(file->logfile.get(), ten_bytes);
  struct Case {
    std::int32_t count;
    std::int64_t limit;
    bool due;
  };
  // The file holds 10 bytes. Rotation is due only with a count of at least 2 and a size that
  // reaches the limit: limit 10 is due, 11 is not. Counts 0 and 1 are never due and print nothing,
  // so the size is not read.
  const Case cases[] = {
      {0, 0, false}, {1, 0, false}, {2, 0, true},
      {2, 10, true}, {2, 11, false}, {3, KB, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " limit " << c.limit);
    maxFileCount = c.count;
    maxFileSize = c.limit;
    testing::internal::CaptureStdout();
    EXPECT_EQ(file->isMustRename(), c.due);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, c.count <= 1 ? "" : "fileSize " + file->path() + "\n");
  }
  // The check never moves the file itself.
  EXPECT_EQ(Names(), std::set<std::string>{"app.log"});
}

TEST_F(LogFile, FileSizeAndIsExist) {
  const std::string present = (dir_ / "present").string();
  std::ofstream(present) << "12345";
  const std::string missing = (dir_ / "missing").string();

  testing::internal::CaptureStdout();
  EXPECT_EQ(fileSize(present), 5);
  EXPECT_EQ(fileSize(missing), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "fileSize " + present + "\n" + "fileSize " + missing + "\n" +
                std::system_category().message(ENOENT) + "\n");
  EXPECT_TRUE(isExist(present));
  // isExist is true for a directory as well as a file.
  EXPECT_TRUE(isExist(dir_.string()));
  EXPECT_FALSE(isExist(missing));
}

TEST_F(LogFile, NextSuffixNeedsAFileCount) {
  const auto file = Install("app.log", LocalToday());
  maxFileCount = 0;
  // With a count of 0 there is no number to pick, so it throws Failure; with a count of 2, suffix
  // 2 wraps to 1.
  EXPECT_THROW(file->nextSuffix(), Failure);
  maxFileCount = 2;
  file->_suffix = 2;
  EXPECT_EQ(file->nextSuffix(), 1);
}

// A file that can't be opened again drops the entries until a later
// rotation opens it; the console lines go on all along.
TEST_F(LogFile, FailedReopenDropsEntriesUntilALaterRotation) {
  const auto file = Install("app.log", DaysFromToday(-1));
  // With the directory gone, the first Debug rotates the yesterday-dated record and the reopen
  // fails. logfile stays empty, yet the date still moves to today, so later lines do not try
  // again.
  fs::remove_all(dir_);
  {
    StderrCapture capture;
    Debug("lost");
    Debug("also lost");
    EXPECT_EQ(capture.Lines().size(), 2u);
    EXPECT_FALSE(file->logfile);
    EXPECT_EQ(file->_date, LocalToday());
  }

  fs::create_directory(dir_);
  // Backdating again makes the next Debug rotate, and the reopen succeeds now that the directory
  // exists.
  file->_date = DaysFromToday(-1);
  StderrCapture capture;
  Debug("kept");
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[debug [kept]]"), std::string::npos);
  EXPECT_TRUE(file->logfile);
  // Nothing was left under the plain name to move, hence the report.
  EXPECT_EQ(EntriesIn(file->path()),
            (std::vector<std::string>{
                "rename err " + std::system_category().message(ENOENT),
                "debug [kept]"}));
}

// A name one character too long for the file system makes the move fail
// while the plain name stays usable; the rotation then keeps the lines.
TEST_F(LogFile, FailedRenameKeepsTheLines) {
  // pathconf gives the longest file name this directory allows; the name below is one character
  // too long only once the rotation's suffix is added.
  const long name_max = pathconf(dir_.c_str(), _PC_NAME_MAX);
  if (name_max <= 0) GTEST_SKIP() << "no file name limit";
  const std::string too_long = std::system_category().message(ENAMETOOLONG);
  struct Case {
    bool daily;
    std::size_t added_length;  // what the rotation appends to the name
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {true, std::string(".YYYY-MM-DD").size(),
       {"before", "rename err " + too_long, "debug [after]"}},
      {false, std::string(".1").size(), {"before", "debug [after]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daily ? "daily" : "by size");
    dailyRolling = c.daily;
    maxFileCount = 2;
    maxFileSize = 0;
    // Example: with a limit of 255 and the 11-character daily suffix, the name has 245 characters,
    // and 245 + 11 = 256 is one over the limit.
    const std::string name(static_cast<std::size_t>(name_max) - c.added_length + 1, 'n');
    const auto file = Install(name, DaysFromToday(-1));
    file->lg.Output(std::source_location::current(), "before");
    const std::string before = ReadFile(file->path());

    StderrCapture capture;
    testing::internal::CaptureStdout();
    // In size mode fileCheck rotates; its fileSize line on stdout is read and discarded.
    fileCheck();
    testing::internal::GetCapturedStdout();
    Debug("after");
    EXPECT_EQ(capture.Lines().size(), 1u);

    const std::string content = ReadFile(file->path());
    EXPECT_EQ(content.substr(0, before.size()), before);
    // Daily mode logs the rename error into the file and size mode does not; both keep the old
    // entry and add the new one.
    EXPECT_EQ(EntryTexts(content), c.after);
    EXPECT_EQ(Names(), std::set<std::string>{name});
    // Even after the failed move, the date advances in daily mode and the suffix becomes 1 in size
    // mode.
    if (c.daily) {
      EXPECT_EQ(file->_date, LocalToday());
    } else {
      EXPECT_EQ(file->_suffix, 1);
    }
    logObj.reset();
    fs::remove(file->path());
  }
}

}  // namespace
}  // namespace util
