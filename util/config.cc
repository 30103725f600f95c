/*
 * Reads a configuration file into a Document and converts loose values to integers or text without
 * throwing. ReadWholeFile is the one file reader: ReadConfig keeps only its bytes and passes them
 * to DecodeJson, while ConfigFileFault uses its open and read errors and a parse of the same bytes
 * to name why no object results. IntAllDef chooses a conversion by the value's kind, with
 * TruncateToInt64 and DecimalTextToInt64 giving defined results for input outside the int64 range.
 */
#include "util/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>
#include <system_error>

#include "util/json.h"
#include "util/scope_exit.h"

namespace util {

namespace {

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// The bytes of a file: all of them, or those read before a read error, or
// none when it cannot be opened; with the errno of the failed open or read.
struct FileBytes {
  std::string text;
  bool opened = false;
  int error = 0;
};

FileBytes ReadWholeFile(const std::string& path) {
  FileBytes file;
  // O_CLOEXEC keeps the descriptor from passing to programs started with exec.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    file.error = errno;
    return file;
  }
  file.opened = true;
  // The guard closes the descriptor on every return from the loop below.
  const ScopeExit close_file([fd] { ::close(fd); });
  char buffer[65536];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried. A count of 0 is end of file, and a failed read keeps the
    // bytes read so far along with errno.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) file.error = errno;
    if (count <= 0) return file;
    file.text.append(buffer, static_cast<std::size_t>(count));
  }
}

// Truncation toward zero as the processor's conversion does it: NaN and
// values outside the int64 range give INT64_MIN.
std::int64_t TruncateToInt64(double number) {
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // The negated range test also catches NaN, since every comparison with NaN is false. -2^63 is
  // exactly INT64_MIN, while 2^63 is one past INT64_MAX and is excluded, so 9.3e18 gives
  // INT64_MIN.
  if (!(number >= -kTwoTo63 && number < kTwoTo63)) return kInt64Min;
  return static_cast<std::int64_t>(number);
}

std::int64_t DecimalTextToInt64(std::string_view text) {
  const bool negative = text.starts_with('-');
  std::string_view digits = text;
  if (negative || text.starts_with('+')) digits.remove_prefix(1);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Only a sign followed by at least one digit passes, so "+", "12a" and " 1" all give 0.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
    return 0;
  }
  // The minus sign stays with the digits so that INT64_MIN reads exactly.
  const std::string_view number = negative ? text : digits;
  std::int64_t value = 0;
  const std::from_chars_result result =
      std::from_chars(number.data(), number.data() + number.size(), value);
  // from_chars reports overflow without a value, so the sign decides the bound:
  // "99999999999999999999" gives INT64_MAX and its negative gives INT64_MIN.
  if (result.ec == std::errc::result_out_of_range) {
    return negative ? kInt64Min : kInt64Max;
  }
  return value;
}

}  // namespace

void ReadConfig(Document& target) { ReadConfig(Value(kConfigPath), target); }

void ReadConfig(const Value& path, Document& target) {
  const std::string* name = path.IfString();
  DecodeJson(ReadWholeFile(name != nullptr ? *name : std::string()).text, target);
}

std::optional<std::string> ConfigFileFault(const std::string& path) {
  const FileBytes file = ReadWholeFile(path);
  // Only a failed open with ENOENT counts as not found. Other open failures, and read errors after
  // a partial read, are reported as unreadable.
  if (!file.opened && file.error == ENOENT) return "not found";
  if (file.error != 0) {
    return "cannot be read (" + std::system_category().message(file.error) + ")";
  }
  const std::optional<Value> value = ParseJson(file.text);
  if (!value) {
    return "not valid JSON: reading stops at byte offset " +
           std::to_string(JsonFaultOffset(file.text).value_or(0)) + " of " +
           std::to_string(file.text.size());
  }
  if (value->kind() != Kind::kDocument) {
    // A file holding [1], for example, is reported with the kind name of a list.
    return std::string("the top level must be an object, found ") + KindName(value->kind());
  }
  return std::nullopt;
}

std::int64_t IntAllDef(const Value& num, std::int64_t default_num) {
  // Any kind not listed, such as a list or a document, gives default_num. Value(3.9) gives 3 and
  // Value("-12") gives -12.
  switch (num.kind()) {
    case Kind::kInt64: return num.AsInt64();
    case Kind::kInt32: return num.AsInt32();
    case Kind::kDouble: return TruncateToInt64(num.AsDouble());
    case Kind::kString: return DecimalTextToInt64(num.AsString());
    default: return default_num;
  }
}

std::string ObjToString(const Value& value) {
  const std::string* text = value.IfString();
  return text != nullptr ? *text : std::string();
}

}  // namespace util
