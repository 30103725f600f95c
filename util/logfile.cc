/*
 * Keeps the process log file and rolls it over, either daily or by size. FILE_ owns the open
 * descriptor and a FileLogger that borrows its number; closeFile and openFile detach the logger
 * and then re-point it whenever the descriptor changes. fileCheck tests whether a rotation is due
 * under the shared side of the record's lock, then rotates under the exclusive side. A daily
 * rotation renames the file to a dated name; a size rotation cycles numbered names through
 * coverNextOne and nextSuffix. dailyRolling and the size settings are globals read without a lock.
 */
#include "util/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "util/clock.h"
#include "util/console.h"
#include "util/failure.h"

namespace util {

bool dailyRolling = true;
std::int64_t maxFileSize = 0;
std::int32_t maxFileCount = 0;
std::shared_ptr<FILE_> logObj;

namespace {

std::string ErrnoText(int error) { return std::system_category().message(error); }

void PrintToStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string DashedDate(const CalendarDate& date) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month,
                date.day);
  return text;
}

}  // namespace

// The moved-from object is left at -1, so its destructor closes nothing.
FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor held before taking over the new one; the self check keeps a self-move
    // from closing the descriptor it would keep.
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() { reset(); }

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileLogger::Reset(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  fd_ = fd;
}

void FileLogger::Output(const std::source_location& caller,
                        std::string_view text) {
  std::string entry = "\n" + DateTimePrefix();
  entry += BaseName(caller.file_name());
  entry += ':';
  entry += std::to_string(caller.line());
  entry += ": ";
  entry += text;
  if (text.empty() || text.back() != '\n') entry += '\n';
  // The entry is built before the lock is taken, so only the write itself is serialized.
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) WriteFully(fd_, entry);
}

CalendarDate LocalToday() {
  const std::time_t now = NowSeconds();
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0; both are shifted to calendar numbers so the result
  // compares field by field with stored dates.
  return CalendarDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

FILE_::FILE_(std::string dir, std::string filename, CalendarDate date)
    : dir(std::move(dir)), filename(std::move(filename)), _date(date) {
  openFile(false);
}

std::string FILE_::path() const { return dir + "/" + filename; }

bool FILE_::isMustRename() const {
  // The defaulted <=> compares year, then month, then day, so any later day is due, not only the
  // next one.
  if (dailyRolling) return LocalToday() > _date;
  // A count below 2 turns size rotation off.
  if (maxFileCount <= 1) return false;
  return fileSize(path()) >= maxFileSize;
}

void FILE_::rename() {
  if (!dailyRolling) {
    coverNextOne();
    return;
  }
  const std::string plain = path();
  const std::string dated = plain + "." + DashedDate(_date);
  // Checks again under the exclusive side: a rotation that another task ran between fileCheck's
  // shared check and this call has already set _date to today, so this one stops. An existing
  // dated file is never overwritten.
  if (isExist(dated) || !isMustRename()) return;
  closeFile();
  const bool moved = ::rename(plain.c_str(), dated.c_str()) == 0;
  // errno is saved at once because LocalToday and openFile make further system calls that may
  // change it.
  const int rename_error = errno;
  _date = LocalToday();
  // Truncates only after a successful move, when the plain name is new; a failed move keeps
  // appending after the old lines.
  openFile(moved);
  // The old file is closed by now, so the report goes to the one just opened:
  // the plain name, which still holds the old lines.
  if (!moved) {
    lg.Output(std::source_location::current(),
              "rename err " + ErrnoText(rename_error));
  }
}

void FILE_::coverNextOne() {
  _suffix = nextSuffix();
  closeFile();
  const std::string plain = path();
  const std::string numbered = plain + "." + std::to_string(_suffix);
  if (isExist(numbered)) std::remove(numbered.c_str());
  const bool moved = ::rename(plain.c_str(), numbered.c_str()) == 0;
  openFile(moved);
}

std::int64_t FILE_::nextSuffix() const {
  if (maxFileCount == 0) throw Failure("nextSuffix: maxFileCount is 0");
  // With maxFileCount 3, successive rotations use 1, 2, 3, 1, 2, and so on, so the file replaced
  // is the one numbered longest ago.
  return _suffix % maxFileCount + 1;
}

void FILE_::closeFile() {
  // The logger is detached before the descriptor closes, so no entry goes to a closed number that
  // the system may hand out again.
  lg.Reset(-1);
  logfile.reset();
}

void FILE_::openFile(bool truncate) {
  const int flags = O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0);
  // A failed open yields -1, which leaves the logger without a file and drops entries until a
  // later open succeeds.
  logfile = FileDescriptor(::open(path().c_str(), flags, 0666));
  // The file is opened without O_APPEND, so the position is moved to the end once and new entries
  // follow the kept lines.
  if (logfile && !truncate) ::lseek(logfile.get(), 0, SEEK_END);
  lg.Reset(logfile.get());
}

void fileCheck() {
  // The local copy keeps the record alive for the whole check even if logObj is replaced
  // meanwhile.
  const std::shared_ptr<FILE_> file = logObj;
  if (!file) return;
  try {
    // A rotation in another task may be replacing `_date` right now, so the
    // first due check reads it under the shared side, which is let go
    // before the exclusive side is asked for.
    {
      std::shared_lock<std::shared_mutex> checking(file->mu);
      if (!file->isMustRename()) return;
    }
    std::unique_lock<std::shared_mutex> rotating(file->mu);
    file->rename();
  } catch (...) {
    WriteConsoleLine(CurrentFailureMessage());
  }
}

std::int64_t fileSize(const std::string& path) {
  PrintToStdout("fileSize " + path + "\n");
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    PrintToStdout(ErrnoText(errno) + "\n");
    // A missing or unreadable file counts as size 0, which never reaches a positive maxFileSize.
    return 0;
  }
  return static_cast<std::int64_t>(status.st_size);
}

bool isExist(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace util
