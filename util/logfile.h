// The rolling log file: a record that copies every debug line into a file on
// disk and rolls that file over once a day (dailyRolling) or when it reaches
// maxFileSize, keeping maxFileCount numbered older files. The process has at
// most one record, logObj; while it is empty Debug writes only its console
// line and nothing here opens, renames or prints anything.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace util {

// Units in which a size limit is written.
enum UNIT : std::int64_t {
  KB = std::int64_t{1} << 10,
  MB = std::int64_t{1} << 20,
  GB = std::int64_t{1} << 30,
  TB = std::int64_t{1} << 40,
};

// The rotation mode, a setting of the debug logger: true rolls the file over
// once a day and makes Debug run fileCheck first; false rolls it by size.
extern bool dailyRolling;

// Settings of rotation by size (with dailyRolling false), read without a lock.
extern std::int64_t maxFileSize;
extern std::int32_t maxFileCount;

// An owned file descriptor, closed when reset or destroyed; -1 holds none.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Writes entries to a descriptor it borrows: "\n", "YYYY/MM/DD HH:MM:SS ",
// the caller's source base name, ":", its line, ": ", then the text and a
// line end unless the text ends with one. Each entry is written whole under
// the logger's own lock; without a descriptor entries are dropped.
class FileLogger {
 public:
  // Points the logger at `fd`, or at no file when it is -1.
  void Reset(int fd);
  void Output(const std::source_location& caller, std::string_view text);

 private:
  std::mutex mu_;
  int fd_ = -1;
};

struct CalendarDate {
  int year = 0;
  int month = 0;
  int day = 0;

  auto operator<=>(const CalendarDate&) const = default;
};

CalendarDate LocalToday();

// The log-file record: owns the current file and the logger over it.
// `_suffix`, `_date`, `logfile` and `lg` are guarded by `mu`: read under
// either side, replaced only by a rotation under the exclusive side. Entries
// are written through `lg` under the shared side.
struct FILE_ {
  // Opens dir/filename for date `date`, keeping what the file already holds.
  FILE_(std::string dir, std::string filename, CalendarDate date);
  FILE_(const FILE_&) = delete;
  FILE_& operator=(const FILE_&) = delete;

  std::string dir;
  std::string filename;
  // Number given to the file at the last rotation by size; 0 before the first.
  std::int64_t _suffix = 0;
  bool isCover = false;
  // The date whose lines the current file holds.
  CalendarDate _date;
  std::shared_mutex mu;
  FileDescriptor logfile;
  FileLogger lg;

  // dir + "/" + filename, the plain name every other name is built from.
  std::string path() const;

  // Daily: today is later than `_date`. By size: maxFileCount is at least 2
  // and the file holds at least maxFileSize bytes.
  bool isMustRename() const;

  // Daily: moves the file to path + ".YYYY-MM-DD" of `_date` unless that
  // name is taken or the rotation is no longer due, then starts a fresh file
  // for today. By size: coverNextOne. Call with the exclusive side of `mu`.
  void rename();

  // Moves the file to path + "." + the next number, removing what holds
  // that number first, then starts a fresh file.
  void coverNextOne();

  // `_suffix` modulo maxFileCount, plus 1. Raises util::Failure when
  // maxFileCount is 0.
  std::int64_t nextSuffix() const;

 private:
  void closeFile();
  // Opens the plain name afresh; `truncate` false keeps its lines and
  // appends after them.
  void openFile(bool truncate);
};

// The one log-file record of the process; empty unless someone installs one.
extern std::shared_ptr<FILE_> logObj;

// Rotates logObj's file when due. An unexpected failure is stopped here and
// written as one console line once the exclusive side is released.
void fileCheck();

// Prints "fileSize <path>" to standard output and returns the file's size;
// when its status can't be read, prints the system's error text and returns 0.
std::int64_t fileSize(const std::string& path);

// True when the status of `path` can be read.
bool isExist(const std::string& path);

}  // namespace util
