// The loose value model shared by every subsystem.
//
// A Document is a map from field name to Value that keeps its entries in the
// order they were first stored (lookups are hashed). A Value holds one of:
// nothing, text, boolean, 32/64-bit signed integer, unsigned 64-bit integer
// (the field mask), 64-bit float, ObjectId, nested Document, list, or a BSON
// value of a kind the job never interprets (dates, binary, ...), kept as raw
// bytes so that it is written back unchanged. Values own what they hold and
// copy deeply. Accessing a Value as the wrong kind raises util::Failure.
//
// Copying, comparing, formatting and destroying walk nested values with a
// work list of their own rather than by recursion, so a value nested as deep
// as the JSON reader allows never exhausts the thread's stack.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace util {

class Document;
class Value;
using List = std::vector<Value>;

// The store's 12-byte record identifier; all zero when default-made.
struct ObjectId {
  std::array<std::uint8_t, 12> bytes{};

  // 24 lower-case hexadecimal digits.
  std::string Hex() const;
  // Exactly 24 hexadecimal digits of either case give the identifier;
  // anything else gives nullopt.
  static std::optional<ObjectId> FromHex(std::string_view text);

  bool operator==(const ObjectId&) const = default;
};

// A BSON element value of a type the value model does not map (BSON type
// byte and the element's value bytes exactly as they were encoded).
struct RawBson {
  std::uint8_t type = 0;
  std::string bytes;

  bool operator==(const RawBson&) const = default;
};

// Deep-copying owner of a Document, so that Value can nest Documents.
class DocumentBox {
 public:
  DocumentBox();
  explicit DocumentBox(Document doc);
  DocumentBox(const DocumentBox& other);
  DocumentBox(DocumentBox&& other) noexcept;
  DocumentBox& operator=(const DocumentBox& other);
  DocumentBox& operator=(DocumentBox&& other) noexcept;
  ~DocumentBox();

  Document& get() { return *doc_; }
  const Document& get() const { return *doc_; }
  // The owned Document; nullptr once moved from.
  Document* ptr() { return doc_.get(); }
  const Document* ptr() const { return doc_.get(); }

 private:
  std::unique_ptr<Document> doc_;
};

enum class Kind {
  kNull,
  kString,
  kBool,
  kInt32,
  kInt64,
  kUInt64,
  kDouble,
  kObjectId,
  kDocument,
  kList,
  kRaw,
};

// Name of a kind, for failure messages ("text", "Document", ...).
const char* KindName(Kind kind);

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(bool b) : v_(b) {}
  Value(std::int32_t i) : v_(i) {}
  Value(std::int64_t i) : v_(i) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(double d) : v_(d) {}
  Value(ObjectId id) : v_(id) {}
  Value(Document doc);
  Value(List list) : v_(std::move(list)) {}
  Value(RawBson raw) : v_(std::move(raw)) {}

  Value(const Value& other);
  Value(Value&& other) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept = default;
  ~Value();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }

  // Checked access: raise util::Failure naming both kinds on a mismatch.
  const std::string& AsString() const;
  bool AsBool() const;
  std::int32_t AsInt32() const;
  std::int64_t AsInt64() const;
  std::uint64_t AsUInt64() const;
  double AsDouble() const;
  const ObjectId& AsObjectId() const;
  Document& AsDocument();
  const Document& AsDocument() const;
  List& AsList();
  const List& AsList() const;
  const RawBson& AsRaw() const;

  // Unchecked probes: null when the value is of another kind.
  const std::string* IfString() const { return std::get_if<std::string>(&v_); }
  const std::int32_t* IfInt32() const { return std::get_if<std::int32_t>(&v_); }
  const ObjectId* IfObjectId() const { return std::get_if<ObjectId>(&v_); }
  Document* IfDocument();
  const Document* IfDocument() const;
  const List* IfList() const { return std::get_if<List>(&v_); }

  bool operator==(const Value& other) const;

 private:
  using Storage = std::variant<std::monostate, std::string, bool, std::int32_t, std::int64_t,
                               std::uint64_t, double, ObjectId, DocumentBox, List, RawBson>;

  // A Document or list that holds at least one member.
  bool HasMembers() const;
  // A Document or list with a member that holds members of its own. A value
  // without such a member is copied and destroyed member by member as usual,
  // which then goes one level deep at most.
  bool HasNestedMembers() const;
  // A copy of `v` when it has no nested members; otherwise an empty
  // container of its kind, to be filled from a work list.
  static Value CopyOrShell(const Value& v);
  // Equal kinds and equal scalars, or containers of equal sizes.
  bool ShallowEqual(const Value& other) const;
  // Moves the members of a Document or list to the end of `out`, leaving it
  // empty; nothing for any other value.
  void MoveMembersTo(std::vector<Value>& out);

  Storage v_;
};

class Document {
 public:
  using Entry = std::pair<std::string, Value>;

  Document() = default;
  Document(std::initializer_list<Entry> entries);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // The entry under key; raises util::Failure when there is none.
  const Value& At(std::string_view key) const;
  Value& At(std::string_view key);

  // Stores value under key: an existing entry keeps its place.
  Value& Set(std::string key, Value value);
  // Removes the entry under key; false when there was none.
  bool Erase(std::string_view key);
  void Clear();

  // Entries in the order they were first stored.
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>::iterator begin() { return entries_.begin(); }
  std::vector<Entry>::iterator end() { return entries_.end(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // Same keys with equal values, whatever the order.
  bool operator==(const Document& other) const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

// The default form in which a value is written into a console line.
std::string FormatValue(const Value& value);
void AppendValue(std::string& out, const Value& value);
// Shortest round-trip form: plain while the exponent is -4..5, else d.ddde±XX.
std::string FormatDouble(double d);

}  // namespace util
