// The "$set" fields of a carried record, written straight from the base
// information's BSON: for each base information they must be what decoding
// it into a Document, setting the mask and the two times, removing the
// excluded names and encoding the Document again gives (field order aside),
// and values must come through byte for byte.
#include <gtest/gtest.h>

#include <bson/bson.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrova/pass.h"
#include "mongodb/bson_codec.h"
#include "util/text.h"
#include "util/value.h"

namespace {

using mongodb::Bson;

// Fixed times handed to both write paths, so any difference between their outputs comes from how
// the fields are written, not from the clock.
constexpr std::int64_t kComeIn = 1700000001;
constexpr std::int64_t kUpdated = 1700000002;

// Each top-level field of `doc`: its key, BSON type and value bytes as
// encoded. Fails the test when a key repeats.
std::map<std::string, std::pair<int, std::string>> FieldsOf(const bson_t* doc) {
  // Keyed by field name, so two encodings with the same fields in a different order compare equal,
  // while a differing type or value byte still shows.
  std::map<std::string, std::pair<int, std::string>> fields;
  const std::uint8_t* data = bson_get_data(doc);
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init(&it, doc));
  while (bson_iter_next(&it)) {
    const std::string key(bson_iter_key(&it), bson_iter_key_len(&it));
    // A BSON element is a type byte, the key as a NUL-terminated string, then the value. For a key
    // "id" whose element starts at offset 4, the value begins at 4 + 1 + 2 + 1 = 8 and runs up to
    // where the iterator's next element starts.
    const std::uint32_t value_at = bson_iter_offset(&it) + 1 + bson_iter_key_len(&it) + 1;
    const std::string value(reinterpret_cast<const char*>(data) + value_at,
                            it.next_off - value_at);
    // emplace reports false when the key is already in the map, so a written document that repeats
    // a key fails here instead of silently keeping the first copy.
    EXPECT_TRUE(fields.emplace(key, std::make_pair(bson_iter_type(&it), value)).second)
        << "key written twice: " << key;
  }
  return fields;
}

// What the Document path writes for `base`: decode, set, remove, encode.
// False, with the reason in `error`, when it refuses `base`.
bool WriteThroughDocument(const bson_t* base, const std::string& no_fields, std::uint64_t mask,
                          bson_t* out, std::string* error) {
  util::Document carried;
  // A base that does not decode ends the reference path with the decoder's reason, which the
  // malformed cases compare against the carried path's refusal.
  if (!mongodb::DecodeDocument(base, carried, error)) return false;
  // The three fields are set before the exclusions are removed, so an excluded name among them
  // ("field_bitvalue", "i_comeintime") is dropped too instead of surviving.
  carried.Set("field_bitvalue", mask);
  carried.Set("i_comeintime", kComeIn);
  carried.Set("i_updatetime", kUpdated);
  for (const std::string& name : util::SplitAtCommas(no_fields)) carried.Erase(name);
  return mongodb::EncodeDocument(carried, out, error);
}

bool WriteCarried(const bson_t* base, const std::string& no_fields, std::uint64_t mask,
                  bson_t* out, std::string* error) {
  // The path under test: the exclusion list is given once to the writer, which then reads the base
  // through DecodedFields and writes into `out`.
  const job::CarriedFields fields(no_fields);
  return fields.Write(mongodb::DecodedFields(base), mask, kComeIn, kUpdated, out, error);
}

// The bytes that the hexadecimal digits `hex` spell.
std::vector<std::uint8_t> BytesOfHex(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  // Reads two digits at a time; a lone final digit is ignored, so "ab1" gives the single byte 171.
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    const std::string digits(hex.substr(at, 2));
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits, nullptr, 16)));
  }
  return bytes;
}

// An array whose members are stored under the keys "5" and "9".
void AppendOddlyKeyedArray(bson_t* out, const char* key) {
  bson_t members;
  // libbson's array builder keeps the keys it is given, so the members sit under "5" and "9"
  // rather than "0" and "1".
  bson_append_array_begin(out, key, -1, &members);
  BSON_APPEND_INT32(&members, "5", 50);
  BSON_APPEND_UTF8(&members, "9", "ninety");
  bson_append_array_end(out, &members);
}

// Every BSON type libbson writes, at the top level, inside a nested document
// and inside an array.
void AppendEveryType(bson_t* out) {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65a0000000000000000000ff");
  bson_decimal128_t decimal;
  bson_decimal128_from_string("-12.50E+3", &decimal);
  // Includes a zero byte and 0xff so the binary values cannot pass as text.
  const std::uint8_t bytes[] = {0, 1, 2, 0xff};
  // The scope document for the code-with-scope value below.
  Bson scope;
  BSON_APPEND_INT32(scope.get(), "x", 1);
  // In BCON, "{" and "}" open and close a nested document and "[" and "]" an array. The int32
  // minimum is written as -2147483647 - 1 because the literal 2147483648 does not fit an int. The
  // text holds a control byte and non-ASCII characters.
  BCON_APPEND(out, "double", BCON_DOUBLE(-0.5), "text", BCON_UTF8("文本 \x01"), "binary",
              BCON_BIN(BSON_SUBTYPE_BINARY, bytes, 4), "uuid",
              BCON_BIN(BSON_SUBTYPE_UUID, bytes, 4),
              "undefined", BCON_UNDEFINED, "oid", BCON_OID(&oid), "bool", BCON_BOOL(true), "date",
              BCON_DATE_TIME(-86400000), "null", BCON_NULL, "regex", BCON_REGEX("^a.*$", "im"),
              "dbpointer", BCON_DBPOINTER("db.coll", &oid), "code", BCON_CODE("f()"), "symbol",
              BCON_SYMBOL("s"), "scoped", BCON_CODEWSCOPE("g(x)", scope.get()), "int32",
              BCON_INT32(-2147483647 - 1), "timestamp", BCON_TIMESTAMP(1700000000, 7), "int64",
              BCON_INT64(INT64_MAX), "decimal", BCON_DECIMAL128(&decimal), "max", BCON_MAXKEY,
              "min", BCON_MINKEY, "nested", "{", "deeper", "{", "d", BCON_DATE_TIME(5), "}",
              "list", "[", BCON_INT64(1), "{", "r", BCON_REGEX("x", "s"), "}", "]", "}", "array",
              "[", BCON_UTF8("a"), "[", BCON_NULL, "]", "{", "k", BCON_DOUBLE(2.5), "}", "]");
}

// A malformed base information is given by its bytes: the two paths must
// then accept or refuse it alike, however libbson's iterator reads it.
TEST(CarriedFields, WriteWhatTheDocumentPathWritesByteForByte) {
  struct Case {
    const char* name;
    std::string no_fields;
    std::uint64_t mask;
    void (*base)(bson_t*);
    // When set, `base` is left null and the case's bytes are read as they stand instead of being
    // built.
    const char* malformed_hex = nullptr;
  };
  const Case cases[] = {
      {"plain fields, the empty exclusion list naming the empty key", "", 5,
       [](bson_t* b) { BCON_APPEND(b, "id", BCON_UTF8("65a000000000000000000001"), "title",
                                   BCON_UTF8("t"), "", BCON_INT32(1)); }},
      {"excluded names, the set fields among them", "drop,i_comeintime,field_bitvalue", 3,
       [](bson_t* b) { BCON_APPEND(b, "keep", BCON_INT32(1), "drop", BCON_INT32(2)); }},
      {"names kept with their blanks", " drop, keep", 1,
       [](bson_t* b) {
         // " drop" differs from "drop" only by its leading blank, so the two paths must agree on
         // whether blanks in the exclusion list are kept.
         BCON_APPEND(b, "drop", BCON_INT32(1), " drop", BCON_INT32(2), "keep", BCON_INT32(3));
       }},
      {"the set fields already in the base information are replaced", "", 1u << 20,
       [](bson_t* b) {
         // Each set field first appears with another type (text, array, document), so writing over
         // it is seen in the type byte as well as the value.
         BCON_APPEND(b, "field_bitvalue", BCON_UTF8("text"), "i_comeintime", "[", BCON_INT32(1),
                     "]", "i_updatetime", "{", "x", BCON_INT32(1), "}", "a", BCON_INT32(1));
       }},
      {"a repeated key keeps its last value, nested too", "", 0,
       [](bson_t* b) {
         // Repeats at the top level, inside a nested document and inside a document within an
         // array.
         BCON_APPEND(b, "a", BCON_INT32(1), "b", "{", "x", BCON_INT32(1), "y", BCON_INT32(0),
                     "x", BCON_UTF8("last"), "}", "a", BCON_UTF8("last"), "c", "[", "{", "z",
                     BCON_INT32(1), "z", BCON_INT32(2), "}", "]");
       }},
      {"repeated keys among many fields", "k7", 0,
       [](bson_t* b) {
         // After 40 distinct keys, "k3" comes twice more and "k7" again; "k7" is excluded, so all
         // of its copies must go.
         for (int i = 0; i < 40; ++i) BSON_APPEND_INT32(b, ("k" + std::to_string(i)).c_str(), i);
         BCON_APPEND(b, "k3", BCON_UTF8("second"), "k0", BCON_NULL, "k3", BCON_UTF8("third"),
                     "k7", BCON_INT32(-7));
       }},
      {"arrays are numbered afresh", "", 0,
       [](bson_t* b) {
         // The same oddly keyed array at the top level and one level down.
         AppendOddlyKeyedArray(b, "odd");
         bson_t nested;
         bson_append_document_begin(b, "nested", -1, &nested);
         AppendOddlyKeyedArray(&nested, "odd");
         bson_append_document_end(b, &nested);
       }},
      {"every BSON type, nested documents and arrays", "", UINT64_C(0x7fffffffffffffff),
       AppendEveryType},
      {"an empty base information", "", 0, [](bson_t*) {}},
      {"many values, long ones and nested ones among them", "k100", 0,
       [](bson_t* b) {
         for (int i = 0; i < 300; ++i) {
           const std::string key = "k" + std::to_string(i);
           // Every fiftieth key from k7 (k7, k57, … k257) holds a small document; every seventieth
           // from k3 (k3, k73, … k283) holds a 6000-byte string. k100 falls in neither and is the
           // excluded one.
           if (i % 50 == 7) {
             BCON_APPEND(b, key.c_str(), "{", "inner", BCON_UTF8(std::string(40, 'n').c_str()),
                         "flag", BCON_BOOL(false), "}");
           } else if (i % 70 == 3) {
             BSON_APPEND_UTF8(b, key.c_str(), std::string(6000, 'x').c_str());
           } else {
             BCON_APPEND(b, key.c_str(), BCON_UTF8(std::string(30, 'v').c_str()));
           }
         }
       }},
      // {"a": {"x": 1}} and variants, in documents and arrays.
      {"a nested document closing on 7", "", 0, nullptr,
       "140000000361000c000000107800010000000700"},
      {"a nested document closing on 1", "", 0, nullptr,
       "140000000361000c000000107800010000000100"},
      {"a nested document of stated length 4", "", 0, nullptr, "0c0000000361000400000000"},
      {"a nested document of stated length 4 followed by the bytes it leaves", "", 0, nullptr,
       "13000000036100040000001078000100000000"},
      {"a nested document of stated length 4 leaving bytes that do not read", "", 0, nullptr,
       "1400000003610004000000107800010000000700"},
      {"an array closing on 7", "", 0, nullptr, "14000000046c000c000000103000010000000700"},
      {"an array of stated length 4", "", 0, nullptr, "0c000000046c000400000000"},
      {"a nested document closing on 7 inside an array", "", 0, nullptr,
       "1c000000046c00140000000330000c00000010780001000000070000"},
      {"a nested document of stated length 4 inside an array", "", 0, nullptr,
       "14000000046c000c000000033000040000000000"},
  };
  for (const Case& c : cases) {
    // Tags every failure below with the case name.
    SCOPED_TRACE(c.name);
    Bson built;
    std::vector<std::uint8_t> bytes;
    bson_t viewed;
    const bson_t* base = built.get();
    if (c.malformed_hex != nullptr) {
      bytes = BytesOfHex(c.malformed_hex);
      // bson_init_static borrows `bytes` without copying, so the vector must outlive every use of
      // `base`.
      ASSERT_TRUE(bson_init_static(&viewed, bytes.data(), bytes.size()));
      base = &viewed;
    } else {
      c.base(built.get());
    }
    Bson written;
    std::string error;
    const bool carried = WriteCarried(base, c.no_fields, c.mask, written.get(), &error);
    Bson expected;
    std::string document_error;
    const bool through_document =
        WriteThroughDocument(base, c.no_fields, c.mask, expected.get(), &document_error);
    // Well-formed bases must be accepted by both paths; malformed ones may be refused, as long as
    // both paths do the same.
    if (c.malformed_hex == nullptr) {
      ASSERT_TRUE(carried) << error;
      ASSERT_TRUE(through_document) << document_error;
    }
    ASSERT_EQ(carried, through_document) << error << " / " << document_error;
    if (carried) {
      // Compares key, type and value bytes of every field, ignoring order.
      EXPECT_EQ(FieldsOf(written.get()), FieldsOf(expected.get()));
    }
  }
}

TEST(CarriedFields, SetFieldsHaveTheirTypesAndRepeatedKeysTheirLastValue) {
  Bson base;
  BCON_APPEND(base.get(), "field_bitvalue", BCON_UTF8("old"), "a", BCON_INT32(1), "a",
              BCON_UTF8("last"), "odd", "[", BCON_INT32(7), "]");
  Bson written;
  std::string error;
  // Mask 6 overwrites the text "old" already stored under "field_bitvalue".
  ASSERT_TRUE(WriteCarried(base.get(), "", 6, written.get(), &error)) << error;
  util::Document got;
  ASSERT_TRUE(mongodb::DecodeDocument(written.get(), got, &error)) << error;
  EXPECT_EQ(got, (util::Document{{"field_bitvalue", std::int64_t{6}},
                                 {"a", "last"},
                                 {"odd", util::List{7}},
                                 {"i_comeintime", kComeIn},
                                 {"i_updatetime", kUpdated}}));
  // The mask must be written as an int64 even though it arrives as an unsigned 64-bit number;
  // equality alone might not show the type.
  EXPECT_EQ(got.At("field_bitvalue").kind(), util::Kind::kInt64);
}

TEST(CarriedFields, AMaskWithTheTopBitSetCannotBeWrittenUnlessItIsExcluded) {
  Bson base;
  BSON_APPEND_INT32(base.get(), "a", 1);
  // The shift binds tighter than the bar, so this is 2^63 + 1 = 9223372036854775809, two above the
  // largest int64.
  const std::uint64_t top = UINT64_C(1) << 63 | 1;
  Bson refused;
  std::string error;
  EXPECT_FALSE(WriteCarried(base.get(), "", top, refused.get(), &error));
  EXPECT_NE(error.find("9223372036854775809 overflows int64"), std::string::npos) << error;

  Bson written;
  error.clear();
  // With "field_bitvalue" excluded, the mask is never written, so its size cannot cause a refusal.
  ASSERT_TRUE(WriteCarried(base.get(), "field_bitvalue", top, written.get(), &error)) << error;
  EXPECT_FALSE(FieldsOf(written.get()).contains("field_bitvalue"));
}

TEST(CarriedFields, NestingBeyondTheEncodersLimitIsRefusedAsTheEncoderRefusesIt) {
  // A chain of documents deeper than the encoder takes, built inside out.
  Bson chain;
  BSON_APPEND_INT32(chain.get(), "bottom", 1);
  // Each pass wraps the chain in one more "next" document: after the first pass it is {next:
  // {bottom: 1}}, and after 1001 passes it is 1002 documents deep.
  for (int level = 0; level < 1001; ++level) {
    Bson outer;
    BSON_APPEND_DOCUMENT(outer.get(), "next", chain.get());
    // The appended copy in `outer` keeps the old chain, so emptying `chain` before concatenating
    // `outer` into it loses nothing.
    bson_reinit(chain.get());
    bson_concat(chain.get(), outer.get());
  }
  Bson written;
  std::string error;
  // A zero mask and no exclusions, so the refusal can only come from the depth.
  EXPECT_FALSE(WriteCarried(chain.get(), "", 0, written.get(), &error));
  EXPECT_NE(error.find("nested deeper than"), std::string::npos) << error;
}

}  // namespace
