// The console writer: every line of the system reaches standard error through
// WriteConsoleLine, which prefixes the local date and time and writes the
// whole line with a single write under its own lock, so lines never
// interleave. The debug logger and the log file build on these pieces.
#pragma once

#include <string>
#include <string_view>

namespace util {

// The local date and time that opens every log line: "YYYY/MM/DD HH:MM:SS ".
std::string DateTimePrefix();

// Writes all of `bytes` to `fd`, going on after short writes and interrupts;
// a failed write drops the rest.
void WriteFully(int fd, std::string_view bytes);

// Writes "YYYY/MM/DD HH:MM:SS " + message, plus a line feed when the message
// does not end with one, to standard error in one write. A failed write is
// dropped.
void WriteConsoleLine(std::string_view message);

// The base name of a source path: what follows the last "/" found from the
// last character back to the second; the whole path when there is none.
std::string_view BaseName(std::string_view path);

}  // namespace util
