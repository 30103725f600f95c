#include "mongodb/bson_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

}  // namespace
}  // namespace mongodb
