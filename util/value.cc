#include "util/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/failure.h"

namespace util {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

[[noreturn]] void WrongKind(Kind want, Kind have) {
  throw Failure(std::string("value is ") + KindName(have) + ", not " +
                KindName(want));
}

}  // namespace

std::string ObjectId::Hex() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(24);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::optional<ObjectId> ObjectId::FromHex(std::string_view text) {
  if (text.size() != 24) return std::nullopt;
  ObjectId id;
  for (std::size_t i = 0; i < 12; ++i) {
    const int hi = HexDigit(text[2 * i]);
    const int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

DocumentBox::DocumentBox() : doc_(std::make_unique<Document>()) {}
DocumentBox::DocumentBox(Document doc)
    : doc_(std::make_unique<Document>(std::move(doc))) {}
DocumentBox::DocumentBox(const DocumentBox& other)
    : doc_(std::make_unique<Document>(*other.doc_)) {}
DocumentBox::DocumentBox(DocumentBox&& other) noexcept
    : doc_(std::move(other.doc_)) {}
DocumentBox& DocumentBox::operator=(const DocumentBox& other) {
  if (this != &other) doc_ = std::make_unique<Document>(*other.doc_);
  return *this;
}
DocumentBox& DocumentBox::operator=(DocumentBox&& other) noexcept {
  doc_ = std::move(other.doc_);
  return *this;
}
DocumentBox::~DocumentBox() = default;
bool DocumentBox::operator==(const DocumentBox& other) const {
  return *doc_ == *other.doc_;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "nothing";
    case Kind::kString: return "text";
    case Kind::kBool: return "boolean";
    case Kind::kInt32: return "32-bit integer";
    case Kind::kInt64: return "64-bit integer";
    case Kind::kUInt64: return "unsigned 64-bit integer";
    case Kind::kDouble: return "floating point";
    case Kind::kObjectId: return "ObjectId";
    case Kind::kDocument: return "Document";
    case Kind::kList: return "list";
    case Kind::kRaw: return "BSON value";
  }
  return "unknown";
}

Value::Value(Document doc) : v_(DocumentBox(std::move(doc))) {}

const std::string& Value::AsString() const {
  if (auto* p = std::get_if<std::string>(&v_)) return *p;
  WrongKind(Kind::kString, kind());
}
bool Value::AsBool() const {
  if (auto* p = std::get_if<bool>(&v_)) return *p;
  WrongKind(Kind::kBool, kind());
}
std::int32_t Value::AsInt32() const {
  if (auto* p = std::get_if<std::int32_t>(&v_)) return *p;
  WrongKind(Kind::kInt32, kind());
}
std::int64_t Value::AsInt64() const {
  if (auto* p = std::get_if<std::int64_t>(&v_)) return *p;
  WrongKind(Kind::kInt64, kind());
}
std::uint64_t Value::AsUInt64() const {
  if (auto* p = std::get_if<std::uint64_t>(&v_)) return *p;
  WrongKind(Kind::kUInt64, kind());
}
double Value::AsDouble() const {
  if (auto* p = std::get_if<double>(&v_)) return *p;
  WrongKind(Kind::kDouble, kind());
}
const ObjectId& Value::AsObjectId() const {
  if (auto* p = std::get_if<ObjectId>(&v_)) return *p;
  WrongKind(Kind::kObjectId, kind());
}
Document& Value::AsDocument() {
  if (auto* p = std::get_if<DocumentBox>(&v_)) return p->get();
  WrongKind(Kind::kDocument, kind());
}
const Document& Value::AsDocument() const {
  if (auto* p = std::get_if<DocumentBox>(&v_)) return p->get();
  WrongKind(Kind::kDocument, kind());
}
List& Value::AsList() {
  if (auto* p = std::get_if<List>(&v_)) return *p;
  WrongKind(Kind::kList, kind());
}
const List& Value::AsList() const {
  if (auto* p = std::get_if<List>(&v_)) return *p;
  WrongKind(Kind::kList, kind());
}
const RawBson& Value::AsRaw() const {
  if (auto* p = std::get_if<RawBson>(&v_)) return *p;
  WrongKind(Kind::kRaw, kind());
}
Document* Value::IfDocument() {
  auto* p = std::get_if<DocumentBox>(&v_);
  return p ? &p->get() : nullptr;
}
const Document* Value::IfDocument() const {
  auto* p = std::get_if<DocumentBox>(&v_);
  return p ? &p->get() : nullptr;
}

bool Value::operator==(const Value& other) const {
  if (kind() != other.kind()) return false;
  if (kind() == Kind::kDouble) {
    const double a = AsDouble(), b = other.AsDouble();
    return a == b || (std::isnan(a) && std::isnan(b));
  }
  return v_ == other.v_;
}

Document::Document(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) Set(key, value);
}

const Value* Document::Find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

Value* Document::Find(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

const Value& Document::At(std::string_view key) const {
  if (const Value* v = Find(key)) return *v;
  throw Failure("no entry \"" + std::string(key) + "\" in the document");
}

Value& Document::At(std::string_view key) {
  if (Value* v = Find(key)) return *v;
  throw Failure("no entry \"" + std::string(key) + "\" in the document");
}

Value& Document::Set(std::string key, Value value) {
  if (Value* existing = Find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
  return entries_.back().second;
}

bool Document::Erase(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  const std::size_t pos = it->second;
  index_.erase(it);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
  for (std::size_t i = pos; i < entries_.size(); ++i) {
    index_.find(entries_[i].first)->second = i;
  }
  return true;
}

void Document::Clear() {
  entries_.clear();
  index_.clear();
}

bool Document::operator==(const Document& other) const {
  if (size() != other.size()) return false;
  for (const auto& [key, value] : entries_) {
    const Value* theirs = other.Find(key);
    if (theirs == nullptr || !(*theirs == value)) return false;
  }
  return true;
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits in scientific form give both the digit run
  // and the decimal exponent of the first significant digit.
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string s(sci, res.ptr);
  const std::size_t e = s.find('e');
  const int exponent = std::stoi(s.substr(e + 1));
  if (exponent >= -4 && exponent <= 5) {
    char plain[400];
    auto r = std::to_chars(plain, plain + sizeof plain, d, std::chars_format::fixed);
    return std::string(plain, r.ptr);
  }
  std::string mantissa = s.substr(0, e);
  char buf[16];
  std::snprintf(buf, sizeof buf, "e%c%02d", exponent < 0 ? '-' : '+',
                exponent < 0 ? -exponent : exponent);
  return mantissa + buf;
}

void AppendValue(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::kNull: out += "<nil>"; return;
    case Kind::kString: out += value.AsString(); return;
    case Kind::kBool: out += value.AsBool() ? "true" : "false"; return;
    case Kind::kInt32: out += std::to_string(value.AsInt32()); return;
    case Kind::kInt64: out += std::to_string(value.AsInt64()); return;
    case Kind::kUInt64: out += std::to_string(value.AsUInt64()); return;
    case Kind::kDouble: out += FormatDouble(value.AsDouble()); return;
    case Kind::kObjectId: out += "ObjectID(\"" + value.AsObjectId().Hex() + "\")"; return;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& member : value.AsList()) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, member);
      }
      out += ']';
      return;
    }
    case Kind::kDocument: {
      std::vector<const Document::Entry*> sorted;
      for (const auto& entry : value.AsDocument()) sorted.push_back(&entry);
      std::sort(sorted.begin(), sorted.end(),
                [](const Document::Entry* a, const Document::Entry* b) {
                  return a->first < b->first;
                });
      out += "map[";
      bool first = true;
      for (const Document::Entry* entry : sorted) {
        if (!first) out += ' ';
        first = false;
        out += entry->first;
        out += ':';
        AppendValue(out, entry->second);
      }
      out += ']';
      return;
    }
    case Kind::kRaw: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "{BSON type 0x%02x}", value.AsRaw().type);
      out += buf;
      return;
    }
  }
}

std::string FormatValue(const Value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

}  // namespace util
