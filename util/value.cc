/*
 * Implements the loose value model. A Value holds one kind in a variant; a Document is boxed on
 * the heap and kept as ordered entries plus an index from key to position. Copying, destroying and
 * deep comparison walk an explicit work list, so nesting never deepens the call stack. Accessors
 * throw util::Failure naming the wanted and the held kind. AppendValue and FormatValue render a
 * value as bracketed text, with Documents written as map[...] sorted by key, again using an
 * explicit stack of open containers.
 */
#include "util/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/failure.h"
#include "util/hex.h"

namespace util {

namespace {

// Being [[noreturn]] lets each As accessor end with this call and no return statement.
[[noreturn]] void WrongKind(Kind want, Kind have) {
  throw Failure(std::string("value is ") + KindName(have) + ", not " +
                KindName(want));
}

}  // namespace

std::string ObjectId::Hex() const {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(24);
  // Each byte gives two lowercase digits, high nibble first: 0x3f gives "3f".
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::optional<ObjectId> ObjectId::FromHex(std::string_view text) {
  // Only exactly 24 characters, two per byte, are read; any other length, or a character for which
  // HexDigitValue returns a negative value, gives nullopt.
  if (text.size() != 24) return std::nullopt;
  ObjectId id;
  for (std::size_t i = 0; i < 12; ++i) {
    const int hi = HexDigitValue(text[2 * i]);
    const int lo = HexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

// Every constructor allocates a Document. A moved-from box holds a null pointer, which HasMembers,
// HasNestedMembers and MoveMembersTo check for.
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

bool Value::HasMembers() const {
  // A moved-from box has a null pointer and counts as empty.
  if (const auto* box = std::get_if<DocumentBox>(&v_)) return box->ptr() && !box->ptr()->empty();
  if (const auto* list = std::get_if<List>(&v_)) return !list->empty();
  return false;
}

// True only for a container with at least one non-empty container among its members: [1 2] gives
// false, [[1]] gives true.
bool Value::HasNestedMembers() const {
  if (const auto* box = std::get_if<DocumentBox>(&v_); box && box->ptr()) {
    return std::any_of(box->ptr()->begin(), box->ptr()->end(),
                       [](const Document::Entry& entry) { return entry.second.HasMembers(); });
  }
  if (const auto* list = std::get_if<List>(&v_)) {
    return std::any_of(list->begin(), list->end(),
                       [](const Value& member) { return member.HasMembers(); });
  }
  return false;
}

Value Value::CopyOrShell(const Value& v) {
  // A value without nested members is copied in one step, because copying its members goes no
  // deeper than one level.
  if (!v.HasNestedMembers()) return v;
  Value shell;
  // Reaching here means v has nested members and so is a container; anything other than a Document
  // is a List.
  if (std::holds_alternative<DocumentBox>(v.v_)) {
    shell.v_.emplace<DocumentBox>();
  } else {
    shell.v_.emplace<List>();
  }
  return shell;
}

// A container with nested members is first filled with copies of its flat
// members and shells of the others; the shells are filled later from the
// work list, once no further insertion can move them.
Value::Value(const Value& other) {
  if (!other.HasNestedMembers()) {
    v_ = other.v_;
    return;
  }
  // The top-level shell is filled pair by pair from pending, where each pair is a source container
  // and its still-empty copy.
  v_ = CopyOrShell(other).v_;
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (const auto* box = std::get_if<DocumentBox>(&from->v_)) {
      Document& target = std::get<DocumentBox>(to->v_).get();
      // The shell starts empty and source keys are unique, so each Set appends, and the target
      // entries line up one for one with the source entries.
      for (const auto& [key, member] : *box->ptr()) target.Set(key, CopyOrShell(member));
      // Addresses of the shells are taken only after every insertion into this target. Filling a
      // shell later touches only that shell's own storage, so the addresses stay valid.
      auto copy = target.begin();
      for (const auto& entry : *box->ptr()) {
        if (entry.second.HasNestedMembers()) pending.emplace_back(&entry.second, &copy->second);
        ++copy;
      }
    } else {
      const List& list = std::get<List>(from->v_);
      List& target = std::get<List>(to->v_);
      target.reserve(list.size());
      // All members are pushed before any address is put on the work list.
      for (const Value& member : list) target.push_back(CopyOrShell(member));
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].HasNestedMembers()) pending.emplace_back(&list[i], &target[i]);
      }
    }
  }
}

Value& Value::operator=(const Value& other) {
  // Copies through the iterative constructor first, then assigns the result in place.
  if (this != &other) *this = Value(other);
  return *this;
}

void Value::MoveMembersTo(std::vector<Value>& out) {
  if (auto* box = std::get_if<DocumentBox>(&v_)) {
    Document* doc = box->ptr();
    if (doc == nullptr) return;
    for (auto& entry : *doc) out.push_back(std::move(entry.second));
    // The moved-from members are dropped so the container ends empty.
    doc->Clear();
  } else if (auto* list = std::get_if<List>(&v_)) {
    for (Value& member : *list) out.push_back(std::move(member));
    list->clear();
  }
}

// Nested members are taken out before they are destroyed, so no destructor
// ever meets a member with members of its own.
Value::~Value() {
  if (!HasNestedMembers()) return;
  std::vector<Value> pending;
  MoveMembersTo(pending);
  while (!pending.empty()) {
    // Each member is taken out before it is destroyed. One that still has nested members hands
    // them over first, so its own destruction meets only flat or emptied members.
    Value member = std::move(pending.back());
    pending.pop_back();
    if (member.HasNestedMembers()) member.MoveMembersTo(pending);
  }
}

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

bool Value::ShallowEqual(const Value& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::kNull: return true;
    case Kind::kString: return AsString() == other.AsString();
    case Kind::kBool: return AsBool() == other.AsBool();
    case Kind::kInt32: return AsInt32() == other.AsInt32();
    case Kind::kInt64: return AsInt64() == other.AsInt64();
    case Kind::kUInt64: return AsUInt64() == other.AsUInt64();
    case Kind::kDouble: {
      const double a = AsDouble(), b = other.AsDouble();
      // NaN equals NaN here, unlike plain ==, so a value holding NaN equals its copy; 0.0 and -0.0
      // are also equal.
      return a == b || (std::isnan(a) && std::isnan(b));
    }
    case Kind::kObjectId: return AsObjectId() == other.AsObjectId();
    // Containers compare only by size here; operator== compares their members.
    case Kind::kDocument: return AsDocument().size() == other.AsDocument().size();
    case Kind::kList: return AsList().size() == other.AsList().size();
    case Kind::kRaw: return AsRaw() == other.AsRaw();
  }
  return false;
}

bool Value::operator==(const Value& other) const {
  if (!ShallowEqual(other)) return false;
  std::vector<std::pair<const Value*, const Value*>> pending;
  if (HasMembers()) pending.emplace_back(this, &other);
  const auto compare = [&pending](const Value& mine, const Value& theirs) {
    if (!mine.ShallowEqual(theirs)) return false;
    if (mine.HasMembers()) pending.emplace_back(&mine, &theirs);
    return true;
  };
  while (!pending.empty()) {
    const auto [mine, theirs] = pending.back();
    pending.pop_back();
    // Pairs on the work list have passed ShallowEqual, so both sides are the same container kind
    // and size, and their_list[i] stays in range.
    if (const Document* doc = mine->IfDocument()) {
      const Document& their_doc = theirs->AsDocument();
      for (const auto& [key, member] : *doc) {
        // Members are matched by key, not position, so entry order does not matter. With equal
        // sizes and unique keys, finding every key covers both sides.
        const Value* their_member = their_doc.Find(key);
        if (their_member == nullptr || !compare(member, *their_member)) return false;
      }
    } else {
      const List& list = mine->AsList();
      const List& their_list = theirs->AsList();
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (!compare(list[i], their_list[i])) return false;
      }
    }
  }
  return true;
}

Document::Document(std::initializer_list<Entry> entries) {
  // Each entry goes through Set, so a key given twice keeps the later value at the position where
  // it first appeared.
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
  // The index entry is made before the key is moved into entries_, since the other order would
  // index a moved-from key. The new position equals the current size.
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
  // Each later entry moves back one place, so its index drops by one: erasing b from a, b, c moves
  // c from 2 to 1.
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
  // Order does not matter, as in Value::operator==: sizes must be equal and each key must be
  // present with an equal value.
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
  // The shortest round-trip form: 1234.5 gives "1.2345e+03", exponent 3.
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string s(sci, res.ptr);
  const std::size_t e = s.find('e');
  const int exponent = std::stoi(s.substr(e + 1));
  // Exponents from -4 to 5 print in fixed form: 1234.5 stays "1234.5", and 0 prints "0".
  if (exponent >= -4 && exponent <= 5) {
    char plain[400];
    auto r = std::to_chars(plain, plain + sizeof plain, d, std::chars_format::fixed);
    return std::string(plain, r.ptr);
  }
  // Outside that range, the shortest mantissa is kept and the exponent is written with a sign and
  // at least two digits: 1.5e-7 gives "1.5e-07", and 1e6 gives "1e+06".
  std::string mantissa = s.substr(0, e);
  char buf[16];
  std::snprintf(buf, sizeof buf, "e%c%02d", exponent < 0 ? '-' : '+',
                exponent < 0 ? -exponent : exponent);
  return mantissa + buf;
}

namespace {

// A Document or list being written: its members in writing order (a
// Document's by ascending key) and how many of them are written.
struct OpenContainer {
  // These point into the Document being written and stay valid because the value is const while it
  // is written; Begin sorts them by key.
  std::vector<const Document::Entry*> entries;
  // Set only for a list, and it selects which of the two sizes size() reports.
  const List* list = nullptr;
  std::size_t written = 0;

  std::size_t size() const { return list != nullptr ? list->size() : entries.size(); }
};

void AppendScalar(std::string& out, const Value& value) {
  switch (value.kind()) {
    // Text is written as is, with no quotes or escapes.
    case Kind::kNull: out += "<nil>"; return;
    case Kind::kString: out += value.AsString(); return;
    case Kind::kBool: out += value.AsBool() ? "true" : "false"; return;
    case Kind::kInt32: out += std::to_string(value.AsInt32()); return;
    case Kind::kInt64: out += std::to_string(value.AsInt64()); return;
    case Kind::kUInt64: out += std::to_string(value.AsUInt64()); return;
    case Kind::kDouble: out += FormatDouble(value.AsDouble()); return;
    case Kind::kObjectId: out += "ObjectID(\"" + value.AsObjectId().Hex() + "\")"; return;
    case Kind::kRaw: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "{BSON type 0x%02x}", value.AsRaw().type);
      out += buf;
      return;
    }
    case Kind::kDocument:
    // Containers are opened by Begin and never written here.
    case Kind::kList: return;
  }
}

// Writes the opening of a container and puts it onto `open`, or writes the
// whole of any other value.
void Begin(std::string& out, const Value& value, std::vector<OpenContainer>& open) {
  if (const List* list = value.IfList()) {
    out += '[';
    open.push_back(OpenContainer{{}, list, 0});
    return;
  }
  if (const Document* doc = value.IfDocument()) {
    out += "map[";
    OpenContainer container;
    for (const auto& entry : *doc) container.entries.push_back(&entry);
    // Keys compare byte-wise as std::string, so "B" sorts before "a".
    std::sort(container.entries.begin(), container.entries.end(),
              [](const Document::Entry* a, const Document::Entry* b) { return a->first < b->first; });
    open.push_back(std::move(container));
    return;
  }
  AppendScalar(out, value);
}

}  // namespace

void AppendValue(std::string& out, const Value& value) {
  std::vector<OpenContainer> open;
  Begin(out, value, open);
  // Example: a Document with b: 1 and a: [2, 3] writes "map[a:[2 3] b:1]".
  while (!open.empty()) {
    OpenContainer& top = open.back();
    // Once all members are written, the container is closed and writing resumes in its parent.
    if (top.written == top.size()) {
      out += ']';
      open.pop_back();
      continue;
    }
    if (top.written > 0) out += ' ';
    const Value* member = nullptr;
    if (top.list != nullptr) {
      member = &(*top.list)[top.written];
    } else {
      const Document::Entry* entry = top.entries[top.written];
      out += entry->first;
      out += ':';
      member = &entry->second;
    }
    // written is advanced before Begin, because Begin may push onto open and move its storage,
    // which leaves top dangling.
    ++top.written;
    Begin(out, *member, open);
  }
}

std::string FormatValue(const Value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

}  // namespace util
