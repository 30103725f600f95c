/*
 * Converts between util values and libbson documents in both directions. Encoding walks a Document
 * depth-first and appends each kind. Decoding walks a BSON iterator and builds Documents and
 * Lists; any type without its own kind is kept as kRaw, a one-element document under an empty key,
 * which encoding unpacks again. Both directions refuse nesting at kMaxDepth. DecodedFields indexes
 * a document's top-level fields by key and byte offset without decoding them, merging repeated
 * keys. AppendAsDecoded then copies those fields out, so the result holds the same fields as
 * decoding would, with array members renumbered.
 */
#include "mongodb/bson_codec.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numeric>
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

// Stops at the first entry that fails; the entries already appended stay in `out`.
bool EncodeEntries(const Document& doc, bson_t* out, std::string* error, int depth) {
  for (const auto& [key, value] : doc) {
    if (!EncodeAt(key, value, out, error, depth)) return false;
  }
  return true;
}

// Always false, so callers can return its result directly.
bool AppendFailed(std::string_view key, std::string* error) {
  *error = "cannot encode field \"" + std::string(key) +
           "\": the key is not valid in BSON or the document is too large";
  return false;
}

bool EncodeAt(std::string_view key, const Value& value, bson_t* out,
              std::string* error, int depth) {
  // BSON keys are NUL-terminated on the wire, so a key with an embedded NUL cannot be written.
  if (key.find('\0') != std::string_view::npos) return AppendFailed(key, error);
  const char* k = key.data();
  // The length is passed explicitly because a string_view key need not be NUL-terminated.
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
      // 2^63 - 1 still encodes as an int64, but 2^63 fails. The key is cut to 40 characters so the
      // message fits the 128-byte buffer.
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
      // Checked before the child is opened, so nothing is appended for a document that is too
      // deep.
      if (depth >= kMaxDepth) {
        *error = TooDeep();
        return false;
      }
      bson_t child;
      if (!bson_append_document_begin(out, k, klen, &child)) return AppendFailed(key, error);
      const bool inner = EncodeEntries(value.AsDocument(), &child, error, depth + 1);
      // The child is closed even after an inner failure. An error in closing replaces the message
      // only when the inner entries succeeded, so the first reason survives.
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
        // BSON arrays are documents keyed "0", "1", "2" and so on, in member order.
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
      // The stored bytes must form a document whose first element is the value; bson_append_iter
      // then copies that element's type and payload under `key`.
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
      // The length is taken from BSON, so a text with embedded NULs is kept whole.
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
        // The part decoded before a failure is still stored in `out`.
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
      // Each type not listed above is appended under an empty key into a fresh document; those
      // bytes become the kRaw value that the kRaw case of EncodeAt reads back.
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
    // A value that failed is still stored, so `out` holds everything up to and including the
    // failing entry. A repeated key keeps its first place and its last value.
    out.Set(std::move(key), std::move(value));
    if (!ok) return false;
  }
  // bson_iter_next returns false both at the end and on a corrupt element; only a nonzero err_off
  // tells the two apart.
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

// The kind DecodeCurrent gives a value of `type`: kRaw for every type it
// keeps raw.
Kind KindOfType(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE: return Kind::kDouble;
    case BSON_TYPE_UTF8: return Kind::kString;
    case BSON_TYPE_DOCUMENT: return Kind::kDocument;
    case BSON_TYPE_ARRAY: return Kind::kList;
    case BSON_TYPE_OID: return Kind::kObjectId;
    case BSON_TYPE_BOOL: return Kind::kBool;
    case BSON_TYPE_NULL: return Kind::kNull;
    case BSON_TYPE_INT32: return Kind::kInt32;
    case BSON_TYPE_INT64: return Kind::kInt64;
    default: return Kind::kRaw;
  }
}

// Fails where DecodeEntries and DecodeList fail, with the same reasons.
// `scratch` takes the raw copies that decoding would make.
bool CheckEntries(bson_iter_t* it, bson_t* scratch, std::string* error, int depth) {
  // Walks the same elements DecodeEntries would, checking only the points where decoding can fail,
  // without building any values.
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
    } else if (KindOfType(type) == Kind::kRaw) {
      // The one scratch document is emptied and reused for every raw value, instead of a holder
      // being made per value.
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

// Appends the element `it` points at under `key` as AppendAsDecoded does.
bool AppendElement(std::string_view key, const bson_iter_t& it, int depth, bson_t* out,
                   std::string* error);

// The members of the array `array` points at, numbered afresh.
bool AppendArrayMembers(const bson_iter_t& array, int depth, bson_t* out, std::string* error) {
  bson_iter_t it;
  if (!bson_iter_recurse(&array, &it)) {
    *error = "corrupt nested document";
    return false;
  }
  // bson_uint32_to_string may point `index_key` at its own table or into this buffer; either way
  // `length` gives the key's size.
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
    // A value that is neither a document nor an array is copied byte for byte.
    return bson_append_iter(out, key.data(), klen, &it) || AppendFailed(key, error);
  }
  if (depth >= kMaxDepth) {
    *error = TooDeep();
    return false;
  }
  bson_t child;
  if (type == BSON_TYPE_ARRAY) {
    if (!bson_append_array_begin(out, key.data(), klen, &child)) return AppendFailed(key, error);
    const bool inner = AppendArrayMembers(it, depth + 1, &child, error);
    if (!bson_append_array_end(out, &child) && inner) return AppendFailed(key, error);
    return inner;
  }
  if (!bson_append_document_begin(out, key.data(), klen, &child)) return AppendFailed(key, error);
  // A nested document also goes through DecodedFields, so its repeated keys collapse as well. The
  // dropped list is empty here, so exclusions apply only to the top level.
  const bool inner = AppendAsDecoded(DecodedFields(it), {}, depth + 1, &child, error);
  if (!bson_append_document_end(out, &child) && inner) return AppendFailed(key, error);
  return inner;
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

// The copy is owned here and view_ is a read-only bson_t over it, so the view stays valid exactly
// as long as bytes_.
OwnedBson::OwnedBson(const bson_t* doc)
    : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(doc->len)) {
  std::memcpy(bytes_.get(), bson_get_data(doc), doc->len);
  bson_init_static(&view_, bytes_.get(), doc->len);
}

OwnedBson::OwnedBson(OwnedBson&& other) noexcept { *this = std::move(other); }

OwnedBson& OwnedBson::operator=(OwnedBson&& other) noexcept {
  bytes_ = std::move(other.bytes_);
  // A moved buffer keeps its address, so the view is rebuilt over the same bytes with the source's
  // length. An empty source leaves view_ untouched.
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
  // Cleared first, so after a failure `out` holds only what this call decoded.
  out.Clear();
  bson_iter_t it;
  if (!bson_iter_init(&it, in)) {
    *error = "corrupt BSON document";
    return false;
  }
  return DecodeEntries(&it, out, error, 0);
}

bool Decodable(const bson_t* in, std::string* error) {
  bson_iter_t it;
  if (!bson_iter_init(&it, in)) {
    *error = "corrupt BSON document";
    return false;
  }
  Bson scratch;
  return CheckEntries(&it, scratch.get(), error, 0);
}

bool DecodeValue(const bson_iter_t& it, Value& out, std::string* error) {
  // DecodeCurrent needs a mutable iterator; working on a copy leaves the caller's position
  // unchanged.
  bson_iter_t at = it;
  return DecodeCurrent(&at, out, error, 0);
}

Kind KindOf(const bson_iter_t& it) { return KindOfType(bson_iter_type(&it)); }

DecodedFields::DecodedFields(const bson_t* doc) {
  if (bson_iter_init(&start_, doc)) {
    Read();
  } else {
    unreadable_ = true;
  }
}

DecodedFields::DecodedFields(const bson_iter_t& document) {
  // The element must hold a document and be enterable; anything else marks the fields unreadable,
  // and Complete reports that.
  if (BSON_ITER_HOLDS_DOCUMENT(&document) && bson_iter_recurse(&document, &start_)) {
    Read();
  } else {
    unreadable_ = true;
  }
}

void DecodedFields::Read() {
  // Room for a typical record at once, sparing the table's regrowth; a
  // bigger one grows as usual.
  fields_.reserve(16);
  bson_iter_t it = start_;
  while (bson_iter_next(&it)) {
    // The key view points into the document's own bytes (libbson returns it in place), so that
    // document must outlive these fields.
    fields_.push_back({{bson_iter_key(&it), bson_iter_key_len(&it)}, bson_iter_offset(&it)});
  }
  // Fields read before a corrupt element are kept; the corruption is reported later by Complete.
  corrupt_at_ = it.err_off;
  // A repeated key keeps the place of its first field and the value of its
  // last, as storing into a Document does. Ordered by key, and in document
  // order within a key, the fields of a key stand together.
  std::vector<std::uint32_t> order(fields_.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) {
    return fields_[a].key != fields_[b].key ? fields_[a].key < fields_[b].key : a < b;
  });
  std::vector<bool> replaced;
  // For keys a, b, a at offsets 4, 10, 20, `order` sorts to (0, 2, 1). At step 1 the key matches,
  // so field 0 takes offset 20 and field 2 is marked. At step 2 "b" starts a new group. The result
  // is a at 20, then b at 10.
  for (std::size_t at = 1, first = 0; at < order.size(); ++at) {
    if (fields_[order[at]].key != fields_[order[first]].key) {
      first = at;
      continue;
    }
    fields_[order[first]].offset = fields_[order[at]].offset;
    // Allocated only at the first repeat, so a document without repeats pays nothing for it.
    if (replaced.empty()) replaced.resize(fields_.size());
    replaced[order[at]] = true;
  }
  if (replaced.empty()) return;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < fields_.size(); ++at) {
    // Compacts in place and keeps document order among the fields that remain.
    if (!replaced[at]) fields_[kept++] = fields_[at];
  }
  fields_.resize(kept);
}

void DecodedFields::Open(const Field& field, bson_iter_t* element) const {
  // The element was read once from this iterator at this offset, so it
  // reads again.
  *element = start_;
  // Setting next_off makes the following bson_iter_next read exactly the element that starts at
  // that offset.
  element->next_off = field.offset;
  bson_iter_next(element);
}

bool DecodedFields::Find(std::string_view key, bson_iter_t* element) const {
  // A linear scan. Keys are unique after Read, so the element found carries the key's last value.
  for (const Field& field : fields_) {
    if (field.key == key) {
      Open(field, element);
      return true;
    }
  }
  return false;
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
  bson_iter_t it;
  // A document that cannot be opened is reported as not found.
  if (!bson_iter_init(&it, doc)) return false;
  bool found = false;
  // The whole document is scanned and each match overwrites `element`, so the last field with the
  // key wins.
  while (bson_iter_next(&it)) {
    if (std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)) == key) {
      *element = it;
      found = true;
    }
  }
  return found;
}

bool AppendAsDecoded(const DecodedFields& in, const std::vector<std::string_view>& dropped,
                     int depth, bson_t* out, std::string* error) {
  bson_iter_t element;
  for (const DecodedFields::Field& field : in.fields()) {
    // A linear check per field; both a dropped name and a field must match exactly.
    if (std::find(dropped.begin(), dropped.end(), field.key) != dropped.end()) continue;
    in.Open(field, &element);
    if (!AppendElement(field.key, element, depth, out, error)) return false;
  }
  // Checked after copying, so the readable fields before a corrupt element are appended before the
  // failure is reported.
  return in.Complete(error);
}

}  // namespace mongodb
