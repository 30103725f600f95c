#include "util/json.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "util/hex.h"

namespace util {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool IsJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHighSurrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

void AppendUtf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | code_point >> 6));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | code_point >> 12));
    out.push_back(static_cast<char>(0x80 | (code_point >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | code_point >> 18));
    out.push_back(static_cast<char>(0x80 | (code_point >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence that bytes starts with (its first
// byte is 0x80 or above), or 0 when it does not start with one: overlong
// forms, encoded surrogates and code points above U+10FFFF are refused.
std::size_t Utf8SequenceLength(std::string_view bytes) {
  const auto byte = [bytes](std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
  };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  if (byte(1) < second_low || byte(1) > second_high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// Whether a number token of the JSON grammar is at least 1 in magnitude.
// A token outside the range of double overflowed when it is and underflowed
// when it is not.
bool MagnitudeAtLeastOne(std::string_view token) {
  std::size_t pos = token[0] == '-' ? 1 : 0;
  const std::size_t integer_start = pos;
  while (pos < token.size() && IsDigit(token[pos])) ++pos;
  // Decimal exponent of the first significant digit, before the exponent
  // part is applied.
  std::int64_t lead_exponent = 0;
  if (token[integer_start] != '0') {
    lead_exponent = static_cast<std::int64_t>(pos - integer_start) - 1;
  } else {
    if (pos == token.size() || token[pos] != '.') return false;
    ++pos;
    const std::size_t fraction_start = pos;
    while (pos < token.size() && token[pos] == '0') ++pos;
    if (pos == token.size() || !IsDigit(token[pos])) return false;
    lead_exponent = -static_cast<std::int64_t>(pos - fraction_start) - 1;
  }
  while (pos < token.size() && token[pos] != 'e' && token[pos] != 'E') ++pos;
  if (pos == token.size()) return lead_exponent >= 0;
  ++pos;
  const bool negative = token[pos] == '-';
  if (token[pos] == '-' || token[pos] == '+') ++pos;
  // Capping the exponent far beyond any length a token can have keeps the
  // sign of the sum right without overflow.
  constexpr std::int64_t kExponentCap = 1'000'000'000'000'000;
  std::int64_t exponent = 0;
  for (; pos < token.size() && exponent < kExponentCap; ++pos) {
    exponent = exponent * 10 + (token[pos] - '0');
  }
  return lead_exponent + (negative ? -exponent : exponent) >= 0;
}

// One pass over the text that builds the value as it goes. Containers being
// read are kept on an explicit stack, so the depth of the text never becomes
// depth of the C++ call stack.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<Value> Read();
  // Where reading stands: after a failed Read, the byte it stopped at.
  std::size_t position() const { return pos_; }

 private:
  // A container still being read: a Document or a List, and for a Document
  // the name of the member whose value comes next.
  struct OpenContainer {
    Value container;
    std::string name;
  };

  bool AtEnd() const { return pos_ == text_.size(); }
  void SkipSpace() {
    while (!AtEnd() && IsJsonSpace(text_[pos_])) ++pos_;
  }
  // Steps over c when it comes next.
  bool Consume(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool ConsumeWord(std::string_view word) {
    if (!text_.substr(pos_).starts_with(word)) return false;
    pos_ += word.size();
    return true;
  }
  bool SkipDigits() {
    const std::size_t start = pos_;
    while (!AtEnd() && IsDigit(text_[pos_])) ++pos_;
    return pos_ != start;
  }

  // Reads a member name, its colon and the white space after it.
  bool ReadName(std::string& name);
  bool ReadScalar(Value& out);
  bool ReadString(std::string& out);
  bool ReadEscape(std::string& out);
  // The four hex digits at `at` as a UTF-16 code unit.
  std::optional<std::uint32_t> CodeUnitAt(std::size_t at) const;
  bool ReadNumber(Value& out);

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<Value> Reader::Read() {
  std::vector<OpenContainer> open;
  SkipSpace();
  while (true) {
    // A value starts here: a scalar, an empty container, or the opening of
    // a container whose first value comes next.
    Value value;
    if (!AtEnd() && (text_[pos_] == '{' || text_[pos_] == '[')) {
      if (open.size() == kMaxJsonDepth) return std::nullopt;
      const bool is_object = text_[pos_] == '{';
      ++pos_;
      SkipSpace();
      Value container = is_object ? Value(Document()) : Value(List());
      if (!Consume(is_object ? '}' : ']')) {
        open.push_back({std::move(container), {}});
        if (is_object && !ReadName(open.back().name)) return std::nullopt;
        continue;
      }
      value = std::move(container);
    } else if (!ReadScalar(value)) {
      return std::nullopt;
    }

    // Hand the finished value to its container, closing every container
    // that ends right after it.
    while (true) {
      SkipSpace();
      if (open.empty()) {
        if (!AtEnd()) return std::nullopt;
        return value;
      }
      OpenContainer& top = open.back();
      Document* members = top.container.IfDocument();
      if (members != nullptr) {
        members->Set(std::move(top.name), std::move(value));
      } else {
        top.container.AsList().push_back(std::move(value));
      }
      if (Consume(',')) {
        SkipSpace();
        if (members != nullptr && !ReadName(top.name)) return std::nullopt;
        break;
      }
      if (!Consume(members != nullptr ? '}' : ']')) return std::nullopt;
      value = std::move(top.container);
      open.pop_back();
    }
  }
}

bool Reader::ReadName(std::string& name) {
  if (AtEnd() || text_[pos_] != '"' || !ReadString(name)) return false;
  SkipSpace();
  if (!Consume(':')) return false;
  SkipSpace();
  return true;
}

bool Reader::ReadScalar(Value& out) {
  if (AtEnd()) return false;
  const char c = text_[pos_];
  if (c == '"') {
    std::string text;
    if (!ReadString(text)) return false;
    out = std::move(text);
    return true;
  }
  if (c == '-' || IsDigit(c)) return ReadNumber(out);
  if (ConsumeWord("true")) {
    out = true;
  } else if (ConsumeWord("false")) {
    out = false;
  } else if (ConsumeWord("null")) {
    out = Value();
  } else {
    return false;
  }
  return true;
}

bool Reader::ReadString(std::string& out) {
  out.clear();
  ++pos_;  // the opening quotation mark
  while (!AtEnd()) {
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!ReadEscape(out)) return false;
    } else if (c < 0x20) {
      return false;
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos_;
    } else if (const std::size_t length = Utf8SequenceLength(text_.substr(pos_));
               length != 0) {
      out.append(text_.substr(pos_, length));
      pos_ += length;
    } else {
      out.append(kReplacementCharacter);
      ++pos_;
    }
  }
  return false;
}

bool Reader::ReadEscape(std::string& out) {
  ++pos_;  // the backslash
  if (AtEnd()) return false;
  const char c = text_[pos_++];
  switch (c) {
    case '"':
    case '\\':
    case '/': out.push_back(c); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: --pos_; return false;  // stop at the letter that is no escape
  }
  const std::optional<std::uint32_t> unit = CodeUnitAt(pos_);
  if (!unit) return false;
  pos_ += 4;
  if (IsHighSurrogate(*unit) && text_.substr(pos_).starts_with("\\u")) {
    const std::optional<std::uint32_t> low = CodeUnitAt(pos_ + 2);
    if (low && IsLowSurrogate(*low)) {
      pos_ += 6;
      AppendUtf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
      return true;
    }
  }
  if (IsHighSurrogate(*unit) || IsLowSurrogate(*unit)) {
    out.append(kReplacementCharacter);
  } else {
    AppendUtf8(out, *unit);
  }
  return true;
}

std::optional<std::uint32_t> Reader::CodeUnitAt(std::size_t at) const {
  if (text_.size() - at < 4) return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = HexDigitValue(text_[i]);
    if (digit < 0) return std::nullopt;
    unit = unit << 4 | static_cast<std::uint32_t>(digit);
  }
  return unit;
}

bool Reader::ReadNumber(Value& out) {
  const std::size_t start = pos_;
  Consume('-');
  if (!Consume('0') && !SkipDigits()) return false;
  if (Consume('.') && !SkipDigits()) return false;
  if (Consume('e') || Consume('E')) {
    if (!Consume('+')) Consume('-');
    if (!SkipDigits()) return false;
  }
  const std::string_view token = text_.substr(start, pos_ - start);
  double number = 0;
  const std::from_chars_result result =
      std::from_chars(token.data(), token.data() + token.size(), number);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large a magnitude gives nothing; too small a one gives zero.
    if (MagnitudeAtLeastOne(token)) {
      out = Value();
    } else {
      out = token[0] == '-' ? -0.0 : 0.0;
    }
  } else {
    out = number;
  }
  return true;
}

}  // namespace

std::optional<Value> ParseJson(std::string_view text) {
  return Reader(text).Read();
}

std::optional<std::size_t> JsonFaultOffset(std::string_view text) {
  Reader reader(text);
  if (reader.Read()) return std::nullopt;
  return reader.position();
}

void DecodeJson(std::string_view text, Document& target) {
  std::optional<Value> value = ParseJson(text);
  if (!value) return;
  if (value->IsNull()) {
    target.Clear();
  } else if (Document* members = value->IfDocument()) {
    for (auto& [name, member] : *members) {
      target.Set(std::move(name), std::move(member));
    }
  }
}

}  // namespace util
