// Conversion between Documents and BSON through libbson.
//
// Bson owns one bson_t for its lifetime. Encoding writes integer kinds at
// their own width (an unsigned mask as a 64-bit integer while it fits) and
// raw values back byte for byte; decoding maps every BSON type the value
// model knows and keeps the others raw, arrays becoming lists.
#pragma once

#include <bson/bson.h>

#include <string>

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

// Appends every entry of `doc` to `out`. False, with the reason in `error`,
// when a value cannot be encoded (a mask above the signed 64-bit range, a key
// holding a NUL byte, nesting beyond the encoder's depth limit).
bool EncodeDocument(const util::Document& doc, bson_t* out, std::string* error);

// Appends one value under `key`.
bool EncodeValue(std::string_view key, const util::Value& value, bson_t* out,
                 std::string* error);

// Decodes `in` into `out` (which is cleared first). False with the reason in
// `error` when the bytes are corrupt; `out` then holds what was decoded up to
// the fault.
bool DecodeDocument(const bson_t* in, util::Document& out, std::string* error);

}  // namespace mongodb
