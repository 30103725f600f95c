// A strict JSON reader (RFC 8259) over the loose value model.
//
// Objects become Documents (a name written twice keeps the later value),
// arrays Lists, strings text with their escapes resolved, numbers the
// nearest double (nothing when the magnitude is too large for a double),
// true and false booleans, null nothing. Invalid UTF-8 bytes and lone
// surrogate escapes inside strings become U+FFFD. Any byte input is safe:
// reading keeps its own stack of open containers, so nesting never deepens
// the call stack while a text is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/value.h"

namespace util {

// Objects and arrays nested deeper than this make a text not well-formed.
inline constexpr std::size_t kMaxJsonDepth = 10000;

// The value of text when it is exactly one well-formed JSON value with only
// JSON white space (space, tab, CR, LF) around it; nullopt otherwise.
std::optional<Value> ParseJson(std::string_view text);

// For a text that ParseJson refuses, the offset of the byte at which the
// reading stopped (the text's length when the text ends too early); nullopt
// for a well-formed text.
std::optional<std::size_t> JsonFaultOffset(std::string_view text);

// Stores text into target only when it is well-formed JSON: a top-level
// object sets each of its members in target (entries it does not name stay),
// a top-level null clears target, any other top-level value stores nothing.
void DecodeJson(std::string_view text, Document& target);

}  // namespace util
