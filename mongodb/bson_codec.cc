#include "mongodb/bson_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

namespace mongodb {

namespace {

using util::Document;
using util::Kind;
using util::List;
using util::Value;

// Deeper structures are refused rather than risking the thread's stack.
constexpr int kMaxDepth = 1000;

std::string TooDeep() {
  return "document nested deeper than " + std::to_string(kMaxDepth) + " levels";
}

std::string CorruptAt(std::uint32_t offset) {
  return "corrupt BSON at offset " + std::to_string(offset);
}

std::string CorruptAt(const bson_iter_t& it) { return CorruptAt(it.err_off); }

bool EncodeAt(std::string_view key, const Value& value, bson_t* out,
              std::string* error, int depth);

bool EncodeEntries(const Document& doc, bson_t* out, std::string* error, int depth) {
  for (const auto& [key, value] : doc) {
    if (!EncodeAt(key, value, out, error, depth)) return false;
  }
  return true;
}

bool AppendFailed(std::string_view key, std::string* error) {
  *error = "cannot encode field \"" + std::string(key) +
           "\": the key is not valid in BSON or the document is too large";
  return false;
}

bool EncodeAt(std::string_view key, const Value& value, bson_t* out,
              std::string* error, int depth) {
  if (key.find('\0') != std::string_view::npos) return AppendFailed(key, error);
  const char* k = key.data();
  const int klen = static_cast<int>(key.size());
  bool ok = true;
  switch (value.kind()) {
    case Kind::kNull:
      ok = bson_append_null(out, k, klen);
      break;
    case Kind::kString: {
      const std::string& s = value.AsString();
      ok = bson_append_utf8(out, k, klen, s.data(), static_cast<int>(s.size()));
      break;
    }
    case Kind::kBool:
      ok = bson_append_bool(out, k, klen, value.AsBool());
      break;
    case Kind::kInt32:
      ok = bson_append_int32(out, k, klen, value.AsInt32());
      break;
    case Kind::kInt64:
      ok = bson_append_int64(out, k, klen, value.AsInt64());
      break;
    case Kind::kUInt64: {
      const std::uint64_t u = value.AsUInt64();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "cannot encode field \"%.40s\": %" PRIu64 " overflows int64",
                      std::string(key).c_str(), u);
        *error = buf;
        return false;
      }
      ok = bson_append_int64(out, k, klen, static_cast<std::int64_t>(u));
      break;
    }
    case Kind::kDouble:
      ok = bson_append_double(out, k, klen, value.AsDouble());
      break;
    case Kind::kObjectId: {
      const bson_oid_t oid = BsonOidOf(value.AsObjectId());
      ok = bson_append_oid(out, k, klen, &oid);
      break;
    }
    case Kind::kDocument: {
      if (depth >= kMaxDepth) {
        *error = TooDeep();
        return false;
      }
      bson_t child;
      if (!bson_append_document_begin(out, k, klen, &child)) return AppendFailed(key, error);
      const bool inner = EncodeEntries(value.AsDocument(), &child, error, depth + 1);
      if (!bson_append_document_end(out, &child) && inner) return AppendFailed(key, error);
      return inner;
    }
    case Kind::kList: {
      if (depth >= kMaxDepth) {
        *error = TooDeep();
        return false;
      }
      bson_t child;
      if (!bson_append_array_begin(out, k, klen, &child)) return AppendFailed(key, error);
      bool inner = true;
      std::size_t index = 0;
      for (const Value& member : value.AsList()) {
        const std::string member_key = std::to_string(index++);
        if (!EncodeAt(member_key, member, &child, error, depth + 1)) {
          inner = false;
          break;
        }
      }
      if (!bson_append_array_end(out, &child) && inner) return AppendFailed(key, error);
      return inner;
    }
    case Kind::kRaw: {
      // A raw value is held as a one-element document; append its element
      // under the new key.
      const std::string& bytes = value.AsRaw().bytes;
      bson_t holder;
      bson_iter_t it;
      if (!bson_init_static(&holder, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            bytes.size()) ||
          !bson_iter_init(&it, &holder) || !bson_iter_next(&it)) {
        *error = "cannot encode field \"" + std::string(key) + "\": corrupt raw value";
        return false;
      }
      ok = bson_append_iter(out, k, klen, &it);
      break;
    }
  }
  return ok ? true : AppendFailed(key, error);
}

bool DecodeEntries(bson_iter_t* it, Document& out, std::string* error, int depth);

bool DecodeList(bson_iter_t* it, List& out, std::string* error, int depth);

bool DecodeCurrent(bson_iter_t* it, Value& out, std::string* error, int depth) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE:
      out = Value(bson_iter_double(it));
      return true;
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      out = Value(std::string(s, len));
      return true;
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      if (depth >= kMaxDepth) {
        *error = TooDeep();
        return false;
      }
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) {
        *error = "corrupt nested document";
        return false;
      }
      if (bson_iter_type(it) == BSON_TYPE_DOCUMENT) {
        Document doc;
        const bool ok = DecodeEntries(&child, doc, error, depth + 1);
        out = Value(std::move(doc));
        return ok;
      }
      List list;
      const bool ok = DecodeList(&child, list, error, depth + 1);
      out = Value(std::move(list));
      return ok;
    }
    case BSON_TYPE_OID:
      out = Value(ObjectIdOf(*bson_iter_oid(it)));
      return true;
    case BSON_TYPE_BOOL:
      out = Value(bson_iter_bool(it));
      return true;
    case BSON_TYPE_NULL:
      out = Value();
      return true;
    case BSON_TYPE_INT32:
      out = Value(bson_iter_int32(it));
      return true;
    case BSON_TYPE_INT64:
      out = Value(bson_iter_int64(it));
      return true;
    default: {
      Bson holder;
      if (!bson_append_iter(holder.get(), "", 0, it)) {
        *error = "corrupt value";
        return false;
      }
      util::RawBson raw;
      raw.type = static_cast<std::uint8_t>(bson_iter_type(it));
      raw.bytes.assign(reinterpret_cast<const char*>(bson_get_data(holder.get())),
                       holder.get()->len);
      out = Value(std::move(raw));
      return true;
    }
  }
}

bool DecodeEntries(bson_iter_t* it, Document& out, std::string* error, int depth) {
  while (bson_iter_next(it)) {
    std::uint32_t key_len = bson_iter_key_len(it);
    std::string key(bson_iter_key(it), key_len);
    Value value;
    const bool ok = DecodeCurrent(it, value, error, depth);
    out.Set(std::move(key), std::move(value));
    if (!ok) return false;
  }
  if (it->err_off != 0) {
    *error = CorruptAt(*it);
    return false;
  }
  return true;
}

bool DecodeList(bson_iter_t* it, List& out, std::string* error, int depth) {
  while (bson_iter_next(it)) {
    Value value;
    const bool ok = DecodeCurrent(it, value, error, depth);
    out.push_back(std::move(value));
    if (!ok) return false;
  }
  if (it->err_off != 0) {
    *error = CorruptAt(*it);
    return false;
  }
  return true;
}

// The types DecodeCurrent maps to a kind of the value model; it keeps every
// other type raw.
bool IsModelled(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_UTF8:
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
    case BSON_TYPE_OID:
    case BSON_TYPE_BOOL:
    case BSON_TYPE_NULL:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
      return true;
    default:
      return false;
  }
}

// A walk over the elements of a document that reads their lengths straight
// from the bytes, more cheaply than libbson's iterator does. It knows
// only the types records usually hold and is strict about them: it gives up
// on any element libbson's iterator might read otherwise, and the caller
// then walks the document with libbson, whose reading is the one that
// counts.
class PlainWalk {
 public:
  // False when the document's header does not read as libbson reads a whole
  // document's.
  bool Start(const std::uint8_t* data, std::uint32_t length) {
    if (length < 5 || LengthAt(data) != length || data[length - 1] != 0) return false;
    data_ = data;
    at_ = 4;
    end_ = length - 1;
    return true;
  }

  bool AtEnd() const { return at_ == end_; }

  // Reads the element at the walk's place and moves past it; false when the
  // walk gives up on it.
  bool Next() {
    const std::uint8_t* const key = data_ + at_ + 1;
    const std::uint8_t* const last = data_ + end_;
    const std::uint8_t* const key_end = KeyEnd(key, last);
    if (key_end == nullptr) return false;
    const std::uint32_t value_at = static_cast<std::uint32_t>(key_end - data_) + 1;
    const std::uint32_t room = end_ - value_at;
    const std::uint8_t* const value = data_ + value_at;
    const std::uint8_t type = data_[at_];
    std::uint32_t value_length = kFixedLength[type];
    if (value_length == kUnknown) return false;
    const bool prefixed = value_length == kPrefixed;
    if (prefixed) {
      // A text, a document or an array: its length comes first; a text's
      // counts from after it, a document's from its start.
      if (room < 4) return false;
      const bool text = type == BSON_TYPE_UTF8;
      const std::uint32_t stated = LengthAt(value);
      if (stated < (text ? 1 : 5) || stated > room) return false;
      value_length = stated + (text ? 4 : 0);
    }
    // A value ends before the document's closing byte, one of a stated
    // length on a zero byte; a boolean is 0 or 1.
    if (value_length > room || (prefixed && value[value_length - 1] != 0) ||
        (type == BSON_TYPE_BOOL && *value > 1)) {
      return false;
    }
    element_at_ = at_;
    key_length_ = static_cast<std::uint32_t>(key_end - key);
    value_at_ = value_at;
    value_length_ = value_length;
    at_ = value_at + value_length;
    return true;
  }

  // The element Next read last.
  bson_type_t type() const { return static_cast<bson_type_t>(data_[element_at_]); }
  std::string_view key() const {
    return {reinterpret_cast<const char*>(data_ + element_at_ + 1), key_length_};
  }
  std::uint32_t element_at() const { return element_at_; }
  std::uint32_t element_length() const { return at_ - element_at_; }
  const std::uint8_t* value() const { return data_ + value_at_; }
  std::uint32_t value_length() const { return value_length_; }

 private:
  static constexpr std::uint8_t kUnknown = 0xff;
  static constexpr std::uint8_t kPrefixed = 0xfe;
  // The length of a value by its type: fixed, stated before the value, or
  // of a type the walk does not read.
  static constexpr std::array<std::uint8_t, 256> kFixedLength = [] {
    std::array<std::uint8_t, 256> lengths{};
    lengths.fill(kUnknown);
    lengths[BSON_TYPE_NULL] = 0;
    lengths[BSON_TYPE_BOOL] = 1;
    lengths[BSON_TYPE_INT32] = 4;
    lengths[BSON_TYPE_DOUBLE] = 8;
    lengths[BSON_TYPE_DATE_TIME] = 8;
    lengths[BSON_TYPE_INT64] = 8;
    lengths[BSON_TYPE_OID] = 12;
    lengths[BSON_TYPE_UTF8] = kPrefixed;
    lengths[BSON_TYPE_DOCUMENT] = kPrefixed;
    lengths[BSON_TYPE_ARRAY] = kPrefixed;
    return lengths;
  }();

  // The zero byte that ends the key at `key`, before `last`; nullptr when
  // there is none. Eight bytes are looked at a time while they lie before
  // `last`: most keys end within the first eight.
  static const std::uint8_t* KeyEnd(const std::uint8_t* key, const std::uint8_t* last) {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    const std::uint8_t* at = key;
    for (; last - at >= 8; at += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, at, sizeof word);
      word = BSON_UINT64_FROM_LE(word);
      // The lowest byte flagged is the first zero byte; flags above it may
      // be false.
      const std::uint64_t zeros = (word - kOnes) & ~word & kHighs;
      if (zeros != 0) return at + std::countr_zero(zeros) / 8;
    }
    for (; at < last; ++at) {
      if (*at == 0) return at;
    }
    return nullptr;
  }

  static std::uint32_t LengthAt(const std::uint8_t* bytes) {
    std::uint32_t length_le = 0;
    std::memcpy(&length_le, bytes, sizeof length_le);
    return BSON_UINT32_FROM_LE(length_le);
  }

  const std::uint8_t* data_ = nullptr;
  std::uint32_t at_ = 0;
  // Where the document's closing byte stands.
  std::uint32_t end_ = 0;
  std::uint32_t element_at_ = 0;
  std::uint32_t key_length_ = 0;
  std::uint32_t value_at_ = 0;
  std::uint32_t value_length_ = 0;
};

// True when the walk reads the whole document, nested ones included, and
// DecodeDocument takes each of its elements; false when it gives up, which
// says nothing about the document.
bool PlainlyDecodable(const std::uint8_t* data, std::uint32_t length, int depth) {
  PlainWalk walk;
  if (!walk.Start(data, length)) return false;
  while (!walk.AtEnd()) {
    if (!walk.Next()) return false;
    const bson_type_t type = walk.type();
    if ((type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY) &&
        (depth >= kMaxDepth || !PlainlyDecodable(walk.value(), walk.value_length(), depth + 1))) {
      return false;
    }
  }
  return true;
}

// Fails where DecodeEntries and DecodeList fail, with the same reasons.
// `scratch` takes the raw copies that decoding would make.
bool CheckEntries(bson_iter_t* it, bson_t* scratch, std::string* error, int depth) {
  while (bson_iter_next(it)) {
    const bson_type_t type = bson_iter_type(it);
    if (type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY) {
      if (depth >= kMaxDepth) {
        *error = TooDeep();
        return false;
      }
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) {
        *error = "corrupt nested document";
        return false;
      }
      if (!CheckEntries(&child, scratch, error, depth + 1)) return false;
    } else if (!IsModelled(type)) {
      bson_reinit(scratch);
      if (!bson_append_iter(scratch, "", 0, it)) {
        *error = "corrupt value";
        return false;
      }
    }
  }
  if (it->err_off != 0) {
    *error = CorruptAt(*it);
    return false;
  }
  return true;
}

// One bit chosen by a key's length and outer bytes: keys with different
// bits differ.
std::uint64_t KeySignature(std::string_view key) {
  if (key.empty()) return 1;
  const auto front = static_cast<unsigned char>(key.front());
  const auto back = static_cast<unsigned char>(key.back());
  return std::uint64_t{1} << ((key.size() * 7 + front + back * 3) % 64);
}

// Names left out of what AppendFields writes, with their signatures, so
// that most keys are kept without comparing them.
class DroppedNames {
 public:
  explicit DroppedNames(const std::vector<std::string_view>& names) : names_(names) {
    for (const std::string_view name : names) signatures_ |= KeySignature(name);
  }
  bool Holds(std::string_view key) const {
    return (signatures_ & KeySignature(key)) != 0 &&
           std::find(names_.begin(), names_.end(), key) != names_.end();
  }

 private:
  const std::vector<std::string_view>& names_;
  std::uint64_t signatures_ = 0;
};

bool AppendFields(const DecodedFields& in, const DroppedNames* dropped, int depth, bson_t* out,
                  std::string* error);

// Appends the element `it` points at under `key` as AppendAsDecoded does.
bool AppendElement(std::string_view key, const bson_iter_t& it, int depth, bson_t* out,
                   std::string* error);

// The members of the array that `start` walks, numbered afresh.
bool AppendArrayMembers(const bson_iter_t& start, int depth, bson_t* out, std::string* error) {
  bson_iter_t it = start;
  char index_text[16];
  for (std::uint32_t index = 0; bson_iter_next(&it); ++index) {
    const char* index_key = nullptr;
    const std::size_t length =
        bson_uint32_to_string(index, &index_key, index_text, sizeof index_text);
    if (!AppendElement(std::string_view(index_key, length), it, depth, out, error)) return false;
  }
  if (it.err_off != 0) {
    *error = CorruptAt(it);
    return false;
  }
  return true;
}

bool AppendElement(std::string_view key, const bson_iter_t& it, int depth, bson_t* out,
                   std::string* error) {
  const int klen = static_cast<int>(key.size());
  const bson_type_t type = bson_iter_type(&it);
  if (type != BSON_TYPE_DOCUMENT && type != BSON_TYPE_ARRAY) {
    return bson_append_iter(out, key.data(), klen, &it) || AppendFailed(key, error);
  }
  if (depth >= kMaxDepth) {
    *error = TooDeep();
    return false;
  }
  bson_t child;
  bool inner = false;
  if (type == BSON_TYPE_ARRAY) {
    bson_iter_t members;
    if (!bson_iter_recurse(&it, &members)) {
      *error = "corrupt nested document";
      return false;
    }
    if (!bson_append_array_begin(out, key.data(), klen, &child)) return AppendFailed(key, error);
    inner = AppendArrayMembers(members, depth + 1, &child, error);
    if (!bson_append_array_end(out, &child) && inner) return AppendFailed(key, error);
    return inner;
  }
  bson_t nested;
  if (!ViewDocument(it, &nested)) {
    *error = "corrupt nested document";
    return false;
  }
  if (!bson_append_document_begin(out, key.data(), klen, &child)) return AppendFailed(key, error);
  inner = AppendFields(DecodedFields(&nested), nullptr, depth + 1, &child, error);
  if (!bson_append_document_end(out, &child) && inner) return AppendFailed(key, error);
  return inner;
}

// Whether appending the element through bson_append_iter writes its bytes
// unchanged, so that they can be copied as they are: true for the scalar
// types records usually hold (a boolean only when its byte is 0 or 1, which
// is what bson_append_bool writes).
bool CopiedUnchanged(const std::uint8_t* element, std::uint32_t length) {
  switch (static_cast<bson_type_t>(element[0])) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_UTF8:
    case BSON_TYPE_OID:
    case BSON_TYPE_DATE_TIME:
    case BSON_TYPE_NULL:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
      return true;
    case BSON_TYPE_BOOL:
      return element[length - 1] <= 1;
    default:
      return false;
  }
}

// Elements gathered to be appended in one go, as the document that holds
// them is concatenated: appending them one by one costs far more than
// copying their bytes. The buffer is the thread's and bounded; a run is
// appended before anything else is written to `out`, so that nested
// documents written in between find it empty.
class ElementRun {
 public:
  explicit ElementRun(bson_t* out) : out_(out) {}
  ElementRun(const ElementRun&) = delete;
  ElementRun& operator=(const ElementRun&) = delete;

  // Whether an element of `length` bytes can be gathered at all.
  static bool Fits(std::uint32_t length) { return length <= kRoom; }

  // Gathers an element that Fits, appending what the buffer holds first
  // when it is full; false when that append failed.
  bool Add(std::string_view key, const std::uint8_t* element, std::uint32_t length,
           std::string* error) {
    if (used_ + length > kRoom && !Flush(error)) return false;
    if (used_ == 0) first_key_ = key;
    std::memcpy(buffer_.data() + kHeader + used_, element, length);
    used_ += length;
    return true;
  }

  // Appends what was gathered; false, naming its first key, when `out`
  // cannot take it.
  bool Flush(std::string* error) {
    if (used_ == 0) return true;
    const std::uint32_t total = kHeader + used_ + 1;
    const std::uint32_t total_le = BSON_UINT32_TO_LE(total);
    std::memcpy(buffer_.data(), &total_le, kHeader);
    buffer_[kHeader + used_] = 0;
    used_ = 0;
    bson_t gathered;
    return (bson_init_static(&gathered, buffer_.data(), total) && bson_concat(out_, &gathered)) ||
           AppendFailed(first_key_, error);
  }

 private:
  static constexpr std::uint32_t kHeader = 4;
  static constexpr std::size_t kBuffer = 4096;
  static constexpr std::uint32_t kRoom = kBuffer - kHeader - 1;
  static thread_local std::array<std::uint8_t, kBuffer> buffer_;

  bson_t* out_;
  std::uint32_t used_ = 0;
  std::string_view first_key_;
};

thread_local std::array<std::uint8_t, ElementRun::kBuffer> ElementRun::buffer_;

// The fields `in`, without those `dropped` names (when given).
bool AppendFields(const DecodedFields& in, const DroppedNames* dropped, int depth, bson_t* out,
                  std::string* error) {
  ElementRun run(out);
  bson_iter_t element;
  for (const DecodedFields::Field& field : in.fields()) {
    if (dropped != nullptr && dropped->Holds(field.key)) continue;
    const std::uint8_t* bytes = in.BytesOf(field);
    if (CopiedUnchanged(bytes, field.length) && ElementRun::Fits(field.length)) {
      if (!run.Add(field.key, bytes, field.length, error)) return false;
      continue;
    }
    if (!run.Flush(error)) return false;
    in.At(field, &element);
    if (!AppendElement(field.key, element, depth, out, error)) return false;
  }
  return run.Flush(error) && in.Complete(error);
}

}  // namespace

util::ObjectId ObjectIdOf(const bson_oid_t& oid) {
  util::ObjectId id;
  std::copy(std::begin(oid.bytes), std::end(oid.bytes), id.bytes.begin());
  return id;
}

bson_oid_t BsonOidOf(const util::ObjectId& id) {
  bson_oid_t oid;
  bson_oid_init_from_data(&oid, id.bytes.data());
  return oid;
}

bool AppendObjectId(bson_t* out, const char* key, const util::ObjectId& id) {
  const bson_oid_t oid = BsonOidOf(id);
  return BSON_APPEND_OID(out, key, &oid);
}

OwnedBson::OwnedBson(const bson_t* doc)
    : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(doc->len)) {
  std::memcpy(bytes_.get(), bson_get_data(doc), doc->len);
  bson_init_static(&view_, bytes_.get(), doc->len);
}

OwnedBson::OwnedBson(OwnedBson&& other) noexcept { *this = std::move(other); }

OwnedBson& OwnedBson::operator=(OwnedBson&& other) noexcept {
  bytes_ = std::move(other.bytes_);
  if (bytes_) bson_init_static(&view_, bytes_.get(), other.view_.len);
  return *this;
}

bool EncodeDocument(const Document& doc, bson_t* out, std::string* error) {
  return EncodeEntries(doc, out, error, 0);
}

bool EncodeValue(std::string_view key, const Value& value, bson_t* out,
                 std::string* error) {
  return EncodeAt(key, value, out, error, 0);
}

bool DecodeDocument(const bson_t* in, Document& out, std::string* error) {
  out.Clear();
  bson_iter_t it;
  if (!bson_iter_init(&it, in)) {
    *error = "corrupt BSON document";
    return false;
  }
  return DecodeEntries(&it, out, error, 0);
}

bool Decodable(const bson_t* in, std::string* error) {
  if (PlainlyDecodable(bson_get_data(in), in->len, 0)) return true;
  bson_iter_t it;
  if (!bson_iter_init(&it, in)) {
    *error = "corrupt BSON document";
    return false;
  }
  Bson scratch;
  return CheckEntries(&it, scratch.get(), error, 0);
}

bool DecodeValue(const bson_iter_t& it, Value& out, std::string* error) {
  bson_iter_t at = it;
  return DecodeCurrent(&at, out, error, 0);
}

namespace {

// Tables of fields that ended on this thread, kept with their room. Only a
// few, and only of a usual size, so that what they hold stays small.
constexpr std::size_t kSpareTables = 8;
constexpr std::size_t kLargestSpareTable = 256;
thread_local std::vector<std::vector<DecodedFields::Field>> spare_tables;

}  // namespace

DecodedFields::DecodedFields(const bson_t* doc) : data_(bson_get_data(doc)), length_(doc->len) {
  // Room for every spare table at once, so that giving one back allocates
  // nothing.
  if (spare_tables.capacity() < kSpareTables) spare_tables.reserve(kSpareTables);
  if (!spare_tables.empty()) {
    fields_ = std::move(spare_tables.back());
    spare_tables.pop_back();
  }
  // Room for a typical record at once; a bigger one grows as usual.
  fields_.reserve(16);
  PlainWalk walk;
  bool walked = walk.Start(data_, length_);
  while (walked && !walk.AtEnd()) {
    walked = walk.Next();
    if (walked) fields_.push_back({walk.key(), walk.element_at(), walk.element_length()});
  }
  if (!walked) {
    fields_.clear();
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) {
      unreadable_ = true;
      return;
    }
    while (bson_iter_next(&it)) {
      fields_.push_back({{bson_iter_key(&it), bson_iter_key_len(&it)},
                         bson_iter_offset(&it),
                         it.next_off - bson_iter_offset(&it)});
    }
    corrupt_at_ = it.err_off;
  }
  // A repeated key keeps the place of its first field and the value of its
  // last, as storing into a Document does.
  std::vector<bool> replaced;
  const auto take_value = [&](std::size_t first, std::size_t later) {
    if (replaced.empty()) replaced.resize(fields_.size());
    fields_[first].offset = fields_[later].offset;
    fields_[first].length = fields_[later].length;
    replaced[later] = true;
  };
  // A few fields are looked up among the earlier ones, only when a cheap
  // signature of the key (its length and outer bytes) was met before; more
  // are sorted by key (a key's fields in document order).
  constexpr std::size_t kLookedUpAmongEarlier = 32;
  if (fields_.size() <= kLookedUpAmongEarlier) {
    std::uint64_t signatures_met = 0;
    for (std::size_t at = 0; at < fields_.size(); ++at) {
      const std::string_view key = fields_[at].key;
      const std::uint64_t signature = KeySignature(key);
      if ((signatures_met & signature) != 0) {
        // The first field of the key is the only one still kept.
        for (std::size_t first = 0; first < at; ++first) {
          if ((replaced.empty() || !replaced[first]) && fields_[first].key == key) {
            take_value(first, at);
            break;
          }
        }
      }
      signatures_met |= signature;
    }
  } else {
    std::vector<std::uint32_t> order(fields_.size());
    for (std::uint32_t at = 0; at < order.size(); ++at) order[at] = at;
    std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
      return fields_[a].key != fields_[b].key ? fields_[a].key < fields_[b].key : a < b;
    });
    for (std::size_t run = 0; run < order.size();) {
      std::size_t next = run + 1;
      while (next < order.size() && fields_[order[next]].key == fields_[order[run]].key) {
        take_value(order[run], order[next]);
        ++next;
      }
      run = next;
    }
  }
  if (replaced.empty()) return;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < fields_.size(); ++at) {
    if (!replaced[at]) fields_[kept++] = fields_[at];
  }
  fields_.resize(kept);
}

DecodedFields::~DecodedFields() {
  if (spare_tables.size() < kSpareTables && fields_.capacity() <= kLargestSpareTable) {
    fields_.clear();
    spare_tables.push_back(std::move(fields_));
  }
}

const DecodedFields::Field* DecodedFields::FieldOf(std::string_view key) const {
  for (const Field& field : fields_) {
    if (field.key == key) return &field;
  }
  return nullptr;
}

bool DecodedFields::Find(std::string_view key, bson_iter_t* element) const {
  const Field* field = FieldOf(key);
  if (field == nullptr) return false;
  At(*field, element);
  return true;
}

void DecodedFields::At(const Field& field, bson_iter_t* element) const {
  bson_iter_init_from_data_at_offset(element, data_, length_, field.offset,
                                     static_cast<std::uint32_t>(field.key.size()));
}

bool DecodedFields::Complete(std::string* error) const {
  if (unreadable_) {
    *error = "corrupt BSON document";
  } else if (corrupt_at_ != 0) {
    *error = CorruptAt(corrupt_at_);
  } else {
    return true;
  }
  return false;
}

bool FindLastField(const bson_t* doc, std::string_view key, bson_iter_t* element) {
  const std::uint8_t* data = bson_get_data(doc);
  PlainWalk walk;
  if (walk.Start(data, doc->len)) {
    std::optional<std::uint32_t> found_at;
    while (!walk.AtEnd() && walk.Next()) {
      if (walk.key() == key) found_at = walk.element_at();
    }
    if (walk.AtEnd()) {
      return found_at && bson_iter_init_from_data_at_offset(
                             element, data, doc->len, *found_at,
                             static_cast<std::uint32_t>(key.size()));
    }
  }
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return false;
  bool found = false;
  while (bson_iter_next(&it)) {
    if (std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)) == key) {
      *element = it;
      found = true;
    }
  }
  return found;
}

bool ViewDocument(const bson_iter_t& it, bson_t* view) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return false;
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&it, &length, &data);
  return bson_init_static(view, data, length);
}

bool AppendAsDecoded(const DecodedFields& in, const std::vector<std::string_view>& dropped,
                     int depth, bson_t* out, std::string* error) {
  const DroppedNames names(dropped);
  return AppendFields(in, &names, depth, out, error);
}

}  // namespace mongodb
