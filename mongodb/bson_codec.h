// Conversion between Documents and BSON through libbson, and the BSON-level
// work that stands in for a decode and re-encode where the Document is not
// needed.
//
// Bson owns one bson_t for its lifetime; OwnedBson owns a copy of a
// document and can be moved. Encoding writes integer kinds at their own
// width (an unsigned mask as a 64-bit integer while it fits) and raw values
// back byte for byte; decoding maps every BSON type the value model knows and
// keeps the others raw, arrays becoming lists.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/value.h"

namespace mongodb {

class Bson {
 public:
  Bson() { bson_init(&doc_); }
  ~Bson() { bson_destroy(&doc_); }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;

  bson_t* get() { return &doc_; }
  const bson_t* get() const { return &doc_; }

 private:
  bson_t doc_;
};

// A copy of a document's bytes on the heap, read through a bson_t that
// refers to them; one allocation, moved without copying the bytes.
class OwnedBson {
 public:
  OwnedBson() = default;
  explicit OwnedBson(const bson_t* doc);
  OwnedBson(OwnedBson&& other) noexcept;
  OwnedBson& operator=(OwnedBson&& other) noexcept;

  // nullptr when it holds nothing.
  const bson_t* get() const { return bytes_ ? &view_ : nullptr; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  bson_t view_{};
};

// The identifier of a BSON ObjectId, and the other way round.
util::ObjectId ObjectIdOf(const bson_oid_t& oid);
bson_oid_t BsonOidOf(const util::ObjectId& id);
// Appends `id` under `key` as a BSON ObjectId; false when `out` cannot grow.
bool AppendObjectId(bson_t* out, const char* key, const util::ObjectId& id);

// Appends every entry of `doc` to `out`. False, with the reason in `error`,
// when a value cannot be encoded (a mask above the signed 64-bit range, a key
// holding a NUL byte, nesting beyond the encoder's depth limit).
bool EncodeDocument(const util::Document& doc, bson_t* out, std::string* error);

// Appends one value under `key`.
bool EncodeValue(std::string_view key, const util::Value& value, bson_t* out,
                 std::string* error);

// Decodes `in` into `out`, which ends up holding exactly the fields of `in`.
// False with the reason in `error` when the bytes are corrupt; `out` then
// holds what was decoded up to the fault.
bool DecodeDocument(const bson_t* in, util::Document& out, std::string* error);

// Whether DecodeDocument would succeed on `in`, without decoding: false with
// the same reason in `error` when it would fail.
bool Decodable(const bson_t* in, std::string* error);

// Decodes the element `it` points at, as DecodeDocument decodes a top-level
// element.
bool DecodeValue(const bson_iter_t& it, util::Value& out, std::string* error);

// The kind of value that DecodeValue gives the element `it` points at,
// without decoding it.
util::Kind KindOf(const bson_iter_t& it);

// The top-level fields of a BSON document as decoding it into a Document
// keeps them: a key that repeats stands once, in the place of its first
// element, with the value of its last. Reads only the top level; refers to
// the document's bytes, which must outlive it.
class DecodedFields {
 public:
  struct Field {
    std::string_view key;
    // Where the element kept under the key begins in the document.
    std::uint32_t offset;
  };

  explicit DecodedFields(const bson_t* doc);
  // The fields of the document that `document` points at, opened as
  // decoding opens a nested document; not Complete when it holds another
  // type.
  explicit DecodedFields(const bson_iter_t& document);

  // Points `element` at the field under `key`; false when there is none.
  bool Find(std::string_view key, bson_iter_t* element) const;
  // Points `element` at the element kept for `field`, one of fields().
  void Open(const Field& field, bson_iter_t* element) const;
  // The fields kept, in document order.
  const std::vector<Field>& fields() const { return fields_; }
  // False, with the reason in `error`, when the walk met corrupt bytes (the
  // fields before them are kept).
  bool Complete(std::string* error) const;

 private:
  // Walks the fields from `start_`.
  void Read();

  // Set before the first field: each field's element is read again from it
  // by moving its next offset to the field.
  bson_iter_t start_{};
  std::vector<Field> fields_;
  // The document itself cannot be walked.
  bool unreadable_ = false;
  // Where the walk met corrupt bytes; 0 when it did not.
  std::uint32_t corrupt_at_ = 0;
};

// Points `element` at the top-level field `key` of `doc` as decoding `doc`
// into a Document keeps it: the last of the elements under that key. False
// when there is none (before any corrupt bytes).
bool FindLastField(const bson_t* doc, std::string_view key, bson_iter_t* element);

// Appends the fields `in` to `out` as decoding their document into a
// Document and encoding that Document would write them, without making the
// Document: within nested documents too a key that repeats stands once, with
// its last value, arrays are numbered 0, 1, ... afresh, and every other
// element is appended through bson_append_iter. Fields whose key `dropped`
// holds are left out. `depth` is the nesting depth of the fields in what is
// being written, which bounds nesting as the encoder does. False with the
// reason in `error` when the document is corrupt or nested too deep; what it
// leaves out (dropped fields, values replaced under a repeated key) is not
// looked into.
bool AppendAsDecoded(const DecodedFields& in, const std::vector<std::string_view>& dropped,
                     int depth, bson_t* out, std::string* error);

}  // namespace mongodb
