#include "mongodb/bson_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "util/value.h"

namespace mongodb {
namespace {

using util::Document;

// The store used in tests has no decimal128, so this kind is checked
// through the codec alone.
TEST(Codec, RawKindsRoundTripByteForByte) {
  Bson source;
  bson_decimal128_t dec;
  bson_decimal128_from_string("12.50", &dec);
  bson_append_decimal128(source.get(), "dec", -1, &dec);
  bson_append_minkey(source.get(), "min", -1);
  bson_append_code(source.get(), "code", -1, "x = 1");
  Document decoded;
  std::string error;
  ASSERT_TRUE(DecodeDocument(source.get(), decoded, &error)) << error;
  Bson again;
  ASSERT_TRUE(EncodeDocument(decoded, again.get(), &error)) << error;
  EXPECT_TRUE(bson_equal(source.get(), again.get()));
}

TEST(Codec, MaskAboveSignedRangeIsRefused) {
  Bson out;
  std::string error;
  EXPECT_FALSE(EncodeDocument(Document{{"field_bitvalue", std::uint64_t{1} << 63}},
                              out.get(), &error));
  EXPECT_NE(error.find("9223372036854775808 overflows int64"), std::string::npos) << error;
}

// A document of `depth` documents, each under "next" of the one before.
void AppendChain(bson_t* out, int depth) {
  BSON_APPEND_INT32(out, "bottom", 1);
  for (int level = 0; level < depth; ++level) {
    Bson outer;
    BSON_APPEND_DOCUMENT(outer.get(), "next", out);
    bson_reinit(out);
    bson_concat(out, outer.get());
  }
}

// The check that spares a decode must refuse exactly what decoding refuses,
// with the same reason: a record read without decoding is otherwise handed
// on where the decoding read would have given none.
TEST(Codec, DecodableAgreesWithDecoding) {
  Bson fine;
  BCON_APPEND(fine.get(), "a", BCON_INT32(1), "list", "[", "{", "x", BCON_UTF8("y"), "}", "]",
              "code", BCON_CODE("x = 1"));
  Bson deep;
  AppendChain(deep.get(), 1001);
  Bson just_deep_enough;
  AppendChain(just_deep_enough.get(), 999);
  // {"a": {"b": "xy"}} with the inner text's length raised past the end.
  Bson nested;
  BCON_APPEND(nested.get(), "a", "{", "b", BCON_UTF8("xy"), "}");
  std::vector<std::uint8_t> bytes(bson_get_data(nested.get()),
                                  bson_get_data(nested.get()) + nested.get()->len);
  const std::uint32_t huge = 0x7f;
  std::memcpy(&bytes[4 + 1 + 2 + 4 + 1 + 2], &huge, sizeof huge);
  bson_t corrupt;
  ASSERT_TRUE(bson_init_static(&corrupt, bytes.data(), bytes.size()));

  const struct {
    const char* what;
    const bson_t* doc;
    bool decodes;
  } cases[] = {{"decodable", fine.get(), true},
               {"nested too deep", deep.get(), false},
               {"nested just within the limit", just_deep_enough.get(), true},
               {"corrupt inside a nested document", &corrupt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Document decoded;
    std::string decode_error;
    std::string check_error;
    ASSERT_EQ(DecodeDocument(c.doc, decoded, &decode_error), c.decodes) << decode_error;
    EXPECT_EQ(Decodable(c.doc, &check_error), c.decodes);
    EXPECT_EQ(check_error, decode_error);
  }
}

// The top-level lookups that stand in for decoding must find what decoding
// keeps: for a repeated key its last value, in the place of its first field.
TEST(Codec, TopLevelLookupsFindWhatDecodingKeeps) {
  const struct {
    const char* what;
    void (*fill)(bson_t*);
  } cases[] = {
      {"distinct keys", [](bson_t* b) { BCON_APPEND(b, "a", BCON_INT32(1), "b", BCON_UTF8("x")); }},
      {"a repeated key",
       [](bson_t* b) {
         BCON_APPEND(b, "a", BCON_INT32(1), "b", BCON_INT32(2), "a", BCON_UTF8("second"), "c",
                     BCON_NULL, "a", BCON_INT64(3));
       }},
      {"keys alike in length and outer letters",
       [](bson_t* b) {
         BCON_APPEND(b, "axb", BCON_INT32(1), "ayb", BCON_INT32(2), "azb", BCON_INT32(3), "ayb",
                     BCON_INT32(4), "", BCON_INT32(5), "", BCON_INT32(6));
       }},
      {"many fields, repeated ones among them",
       [](bson_t* b) {
         for (int i = 0; i < 40; ++i) BSON_APPEND_INT32(b, ("k" + std::to_string(i)).c_str(), i);
         BCON_APPEND(b, "k3", BCON_UTF8("again"), "k39", BCON_NULL, "k3", BCON_UTF8("last"));
       }},
      {"no fields", [](bson_t*) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bson doc;
    c.fill(doc.get());
    Document decoded;
    std::string error;
    ASSERT_TRUE(DecodeDocument(doc.get(), decoded, &error)) << error;
    const DecodedFields fields(doc.get());
    ASSERT_EQ(fields.fields().size(), decoded.size());
    auto entry = decoded.begin();
    for (const DecodedFields::Field& field : fields.fields()) {
      ASSERT_EQ(field.key, entry->first);
      for (bool last_field : {false, true}) {
        bson_iter_t element;
        if (last_field) {
          ASSERT_TRUE(FindLastField(doc.get(), field.key, &element));
        } else {
          ASSERT_TRUE(fields.Find(field.key, &element));
        }
        util::Value value;
        ASSERT_TRUE(DecodeValue(element, value, &error)) << error;
        EXPECT_EQ(value, entry->second) << field.key;
      }
      ++entry;
    }
    bson_iter_t element;
    EXPECT_FALSE(fields.Find("absent", &element));
    EXPECT_FALSE(FindLastField(doc.get(), "absent", &element));
  }
}

// An element of a document as libbson's iterator reads it.
struct IteratedElement {
  std::string key;
  std::uint32_t offset;
  std::uint32_t length;
};

// The top-level elements libbson's iterator reads in `doc`, up to any
// corrupt bytes; `error` gets what DecodedFields reports for the document
// ("" when it is whole).
std::vector<IteratedElement> IteratedElements(const bson_t* doc, std::string* error) {
  std::vector<IteratedElement> elements;
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) {
    *error = "corrupt BSON document";
    return elements;
  }
  while (bson_iter_next(&it)) {
    elements.push_back({std::string(bson_iter_key(&it), bson_iter_key_len(&it)),
                        bson_iter_offset(&it), it.next_off - bson_iter_offset(&it)});
  }
  *error = it.err_off == 0 ? "" : "corrupt BSON at offset " + std::to_string(it.err_off);
  return elements;
}

// Checks the reads that stand in for decoding `doc` against decoding and
// the iterator: decodability and its reason, the last field under each of
// `keys`, and the table of fields with its completeness.
void ExpectWalksReadAsTheIteratorDoes(const bson_t* doc, const std::vector<std::string>& keys) {
  Document decoded;
  std::string decode_error;
  std::string check_error;
  const bool decodes = DecodeDocument(doc, decoded, &decode_error);
  EXPECT_EQ(Decodable(doc, &check_error), decodes);
  EXPECT_EQ(check_error, decodes ? "" : decode_error);

  std::string iterated_error;
  const std::vector<IteratedElement> iterated = IteratedElements(doc, &iterated_error);
  for (const std::string& key : keys) {
    const IteratedElement* last = nullptr;
    for (const IteratedElement& element : iterated) {
      if (element.key == key) last = &element;
    }
    bson_iter_t found;
    ASSERT_EQ(FindLastField(doc, key, &found), last != nullptr) << key;
    if (last != nullptr) {
      EXPECT_EQ(bson_iter_offset(&found), last->offset) << key;
    }
  }

  const DecodedFields fields(doc);
  std::string fields_error;
  EXPECT_EQ(fields.Complete(&fields_error), iterated_error.empty());
  EXPECT_EQ(fields_error, iterated_error);
  std::vector<IteratedElement> kept;
  for (const IteratedElement& element : iterated) {
    const auto first = std::find_if(kept.begin(), kept.end(), [&](const IteratedElement& k) {
      return k.key == element.key;
    });
    if (first == kept.end()) {
      kept.push_back(element);
    } else {
      first->offset = element.offset;
      first->length = element.length;
    }
  }
  ASSERT_EQ(fields.fields().size(), kept.size());
  for (std::size_t n = 0; n < kept.size(); ++n) {
    bson_iter_t element;
    fields.Open(fields.fields()[n], &element);
    const std::uint32_t offset = bson_iter_offset(&element);
    EXPECT_EQ(fields.fields()[n].key, kept[n].key);
    EXPECT_EQ(offset, kept[n].offset);
    EXPECT_EQ(element.next_off - offset, kept[n].length);
  }
}

// A document of the given element bytes, its length and closing byte added.
std::vector<std::uint8_t> DocumentOf(const std::vector<std::uint8_t>& elements) {
  const std::uint32_t length = static_cast<std::uint32_t>(4 + elements.size() + 1);
  std::vector<std::uint8_t> doc(length, 0);
  std::memcpy(doc.data(), &length, sizeof length);
  std::copy(elements.begin(), elements.end(), doc.begin() + 4);
  return doc;
}

// The reads that stand in for decoding must read what the iterator reads,
// whatever the bytes: values whose stated length runs to or past the
// document's end, and each byte of a record damaged in turn.
TEST(Codec, TopLevelReadsReadDamagedBytesAsTheIteratorDoes) {
  const struct {
    const char* what;
    std::vector<std::uint8_t> elements;
  } crafted[] = {
      {"a text of length 0 before a whole field",
       {0x02, 'a', 0, 0, 0, 0, 0, 0x10, 'b', 0, 1, 0, 0, 0}},
      {"a text whose end is the document's closing byte", {0x02, 'a', 0, 3, 0, 0, 0, 'x', 'y'}},
      {"a text running past the document", {0x02, 'a', 0, 9, 0, 0, 0, 'x', 0}},
      {"a nested document ending on the closing byte", {0x03, 'a', 0, 5, 0, 0, 0}},
      {"a nested document shorter than a header", {0x03, 'a', 0, 4, 0, 0, 0, 0x10, 'b', 0, 1, 0, 0, 0}},
      {"a nested document closing on 7", {0x03, 'a', 0, 12, 0, 0, 0, 0x10, 'x', 0, 1, 0, 0, 0, 7}},
      {"an array without its closing byte",
       {0x04, 'a', 0, 12, 0, 0, 0, 0x10, '0', 0, 1, 0, 0, 0, 7, 0x10, 'b', 0, 1, 0, 0, 0}},
      {"an integer cut short", {0x12, 'a', 0, 1, 2, 3, 4}},
      {"a key running to the closing byte", {0x10, 'a', 'b', 'c'}},
      {"a long key running to the closing byte",
       {0x10, 'b', 0, 1, 0, 0, 0, 0x10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'}},
      {"a boolean of value 2", {0x08, 'a', 0, 2, 0x10, 'b', 0, 1, 0, 0, 0}},
      {"a closing byte inside the document", {0x10, 'a', 0, 1, 0, 0, 0, 0, 0x10, 'b', 0, 1, 0, 0, 0}},
  };
  for (const auto& c : crafted) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> bytes = DocumentOf(c.elements);
    bson_t doc;
    ASSERT_TRUE(bson_init_static(&doc, bytes.data(), bytes.size()));
    ExpectWalksReadAsTheIteratorDoes(&doc, {"a", "b", "abc"});
  }

  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65a0000000000000000000ff");
  const std::uint8_t binary[] = {1, 2, 3};
  Bson record;
  BCON_APPEND(record.get(), "_id", BCON_OID(&oid), "t", BCON_UTF8("text"), "n", BCON_NULL, "b",
              BCON_BOOL(true), "i", BCON_INT32(7), "l", BCON_INT64(8), "d", BCON_DOUBLE(1.5),
              "dt", BCON_DATE_TIME(9), "sub", "{", "x", BCON_UTF8("y"), "arr", "[",
              BCON_INT32(1), BCON_BOOL(false), "]", "}", "t", BCON_UTF8("again"), "bin",
              BCON_BIN(BSON_SUBTYPE_BINARY, binary, 3), "", BCON_INT32(0),
              "a key longer than eight bytes", BCON_UTF8("v"), "t", BCON_INT32(2));
  const std::vector<std::uint8_t> whole(bson_get_data(record.get()),
                                        bson_get_data(record.get()) + record.get()->len);
  int damaged_records = 0;
  for (std::size_t at = 0; at < whole.size(); ++at) {
    for (const int change : {0x00, 0x01, 0x02, 0x04, 0x05, 0x7f, 0x80, 0xff, -1, -2}) {
      std::vector<std::uint8_t> damaged = whole;
      damaged[at] = static_cast<std::uint8_t>(change >= 0    ? change
                                              : change == -1 ? whole[at] + 1
                                                             : whole[at] - 1);
      bson_t doc;
      // A header that libbson refuses makes no record at all.
      if (damaged == whole || !bson_init_static(&doc, damaged.data(), damaged.size())) continue;
      ++damaged_records;
      SCOPED_TRACE("byte " + std::to_string(at) + " set to " + std::to_string(damaged[at]));
      ExpectWalksReadAsTheIteratorDoes(
          &doc, {"_id", "t", "sub", "bin", "", "a key longer than eight bytes", "absent"});
    }
  }
  EXPECT_GT(damaged_records, 1000);
}

// Document equality does not look at the order of the keys; this does.
std::vector<std::string> KeysOf(const Document& doc) {
  std::vector<std::string> keys;
  for (const auto& entry : doc) keys.push_back(entry.first);
  return keys;
}

// Decoding into a Document that already holds entries must give what
// decoding afresh gives, whatever the Document held before.
TEST(Codec, DecodingIntoAFilledDocumentGivesWhatDecodingAfreshGives) {
  Bson first, same_keys, other_order, fewer, more;
  BCON_APPEND(first.get(), "_id", BCON_INT32(1), "a", BCON_UTF8("x"), "b", "{", "c",
              BCON_INT32(2), "}");
  BCON_APPEND(same_keys.get(), "_id", BCON_INT32(2), "a", BCON_INT64(5), "b", "[",
              BCON_BOOL(true), "]");
  BCON_APPEND(other_order.get(), "a", BCON_UTF8("y"), "_id", BCON_INT32(3), "b", BCON_NULL);
  BCON_APPEND(fewer.get(), "_id", BCON_INT32(4), "a", BCON_UTF8("z"));
  BCON_APPEND(more.get(), "_id", BCON_INT32(5), "a", BCON_UTF8("w"), "b", BCON_INT32(0), "d",
              BCON_DOUBLE(1.5));
  Document reused;
  std::string error;
  for (const bson_t* doc :
       {first.get(), same_keys.get(), other_order.get(), fewer.get(), more.get(), first.get()}) {
    ASSERT_TRUE(DecodeDocument(doc, reused, &error)) << error;
    Document fresh;
    ASSERT_TRUE(DecodeDocument(doc, fresh, &error)) << error;
    EXPECT_EQ(reused, fresh);
    EXPECT_EQ(KeysOf(reused), KeysOf(fresh));
  }
}

}  // namespace
}  // namespace mongodb
