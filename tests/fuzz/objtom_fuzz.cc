// The text path of the argument normalisation: any text becomes a document
// holder (or nullptr after the catch-all), and a holder that encodes to BSON
// decodes back to the same document, as the store would receive it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "mongodb/bson_codec.h"
#include "mongodb/normalize.h"
#include "util/value.h"

namespace {

void CheckRoundTrip(const mongodb::DocHolder& holder) {
  mongodb::Bson encoded;
  std::string error;
  if (!holder.Encode(encoded.get(), &error)) {
    if (error.empty()) std::abort();
    return;
  }
  util::Document decoded;
  if (!mongodb::DecodeDocument(encoded.get(), decoded, &error)) std::abort();
  const util::Document* held = holder.get();
  if (!(decoded == (held != nullptr ? *held : util::Document{}))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  util::Value query(std::string(reinterpret_cast<const char*>(data), size));
  for (const bool is_query : {true, false}) {
    const std::unique_ptr<mongodb::DocHolder> holder = mongodb::ObjToMQ(query, is_query);
    if (holder) CheckRoundTrip(*holder);
  }
  return 0;
}
