// Find, FindById, FindBsonById and FindsById: one-call reads. A read that
// fails gives an empty result and writes nothing (a caller that asks learns
// what failed); only an identifier text that does not convert is logged.
#include <cstdio>
#include <memory>

#include "mongodb/bson_codec.h"
#include "mongodb/mongodb.h"
#include "mongodb/normalize.h"
#include "util/hex.h"
#include "util/logger.h"

namespace mongodb {

namespace {

using util::Document;
using util::Value;

// A find argument that did not normalise (nullptr) or cannot be encoded is
// refused here, before anything is sent; the find then reads as no match.
bool EncodeArgument(const DocHolder* held, bson_t* out) {
  std::string error;
  return held != nullptr && held->Encode(out, &error);
}

bool AppendOption(bson_t* opts, const char* name, const DocHolder* held) {
  bson_t child;
  bson_append_document_begin(opts, name, -1, &child);
  const bool encoded = EncodeArgument(held, &child);
  return bson_append_document_end(opts, &child) && encoded;
}

// The failure of a cursor that yielded no further record, if it failed.
void NoteCursorError(mongoc_cursor_t* cursor, OpFailure& failure) {
  bson_error_t error{};
  if (mongoc_cursor_error(cursor, &error)) failure = DriverFailure(error);
}

// Hands the first record that matches to `take` while the cursor holds it,
// and gives `take`'s result; `none` when no record comes back, also when the
// read fails, which `failure` then describes.
template <typename Found, typename Take>
Found TakeFirst(mongoc_collection_t* coll, const bson_t* filter, bson_t* opts,
                OpFailure& failure, Found none, Take take) {
  BSON_APPEND_INT64(opts, "limit", 1);
  BSON_APPEND_BOOL(opts, "singleBatch", true);
  CursorPtr cursor(mongoc_collection_find_with_opts(coll, filter, opts, nullptr),
                   mongoc_cursor_destroy);
  const bson_t* record = nullptr;
  if (!mongoc_cursor_next(cursor.get(), &record)) {
    NoteCursorError(cursor.get(), failure);
    return none;
  }
  return take(record);
}

// The first record that matches, decoded; empty when none comes back, and
// also when the read fails or the record cannot be decoded, which `failure`
// describes.
Document FindOne(mongoc_collection_t* coll, const bson_t* filter, bson_t* opts,
                 OpFailure& failure) {
  return TakeFirst(coll, filter, opts, failure, Document{}, [&](const bson_t* record) {
    Document found;
    std::string error;
    if (!DecodeDocument(record, found, &error)) {
      found.Clear();
      failure = RequestFailure(error);
    }
    return found;
  });
}

// Whether FindOne would decode `record`; `failure` says why not.
bool DecodableRecord(const bson_t* record, OpFailure& failure) {
  std::string error;
  if (Decodable(record, &error)) return true;
  failure = RequestFailure(error);
  return false;
}

// The first record that matches, as it came; none where FindOne gives an
// empty Document.
OwnedBson FindOneBson(mongoc_collection_t* coll, const bson_t* filter, bson_t* opts,
                      OpFailure& failure) {
  return TakeFirst(coll, filter, opts, failure, OwnedBson(), [&](const bson_t* record) {
    return DecodableRecord(record, failure) ? OwnedBson(record) : OwnedBson();
  });
}

// Whether FindOneBson gives a record.
bool FindsOne(mongoc_collection_t* coll, const bson_t* filter, bson_t* opts,
              OpFailure& failure) {
  return TakeFirst(coll, filter, opts, failure, false, [&](const bson_t* record) {
    return DecodableRecord(record, failure);
  });
}

// Every record of the cursor, or none when fetching or decoding any of them
// fails, which `failure` then describes.
util::List Drain(mongoc_cursor_t* cursor, OpFailure& failure) {
  util::List records;
  const bson_t* record = nullptr;
  std::string error;
  while (mongoc_cursor_next(cursor, &record)) {
    Document decoded;
    if (!DecodeDocument(record, decoded, &error)) {
      failure = RequestFailure(error);
      return {};
    }
    records.emplace_back(std::move(decoded));
  }
  NoteCursorError(cursor, failure);
  if (failure.failed) return {};
  return records;
}

// Whether a find can be sent: not when an argument did not normalise or
// encode (refused for itself), nor once the deadline has passed (refused
// for every call); `failure`, empty until then, then says why.
bool Sendable(bool arguments_encoded, const Deadline& deadline, OpFailure& failure) {
  if (!arguments_encoded) {
    failure = RequestFailure("a find argument could not be normalised or encoded");
  } else if (deadline.Passed()) {
    failure = DeadlineFailure();
  }
  return !failure.failed;
}

// "U+007A 'z'": the byte's value as a code point, and the character (UTF-8
// encoded) when it is a printable one.
std::string CodePointName(unsigned char byte) {
  char name[8];
  std::snprintf(name, sizeof name, "U+%04X", byte);
  std::string text = name;
  if (byte >= 0x20 && byte <= 0x7E) {
    text += " '";
    text += static_cast<char>(byte);
    text += "'";
  } else if (byte >= 0xA1 && byte != 0xAD) {
    text += " '";
    text += static_cast<char>(0xC0 | (byte >> 6));
    text += static_cast<char>(0x80 | (byte & 0x3F));
    text += "'";
  }
  return text;
}

// The identifier written as `text`, or nullopt with the first fault found:
// a byte that is not a hexadecimal digit (left to right), an odd length, or
// a length other than 24.
std::optional<util::ObjectId> ParseObjectIdText(const std::string& text, std::string* fault) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (util::HexDigitValue(c) < 0) {
      *fault = "invalid byte in hex string: " + CodePointName(byte);
      return std::nullopt;
    }
  }
  if (text.size() % 2 != 0) {
    *fault = "hex string has an odd length";
    return std::nullopt;
  }
  std::optional<util::ObjectId> id = util::ObjectId::FromHex(text);
  if (!id) *fault = "the provided hex string is not a valid ObjectID";
  return id;
}

// A projection of null normalises to no fields at all, so a find by
// identifier sends it as an empty document without normalising it.
bool AppendProjection(bson_t* opts, const Value& fields, const DocHolder* normalised) {
  if (!fields.IsNull()) return AppendOption(opts, "projection", normalised);
  bson_t none;
  bson_append_document_begin(opts, "projection", -1, &none);
  return bson_append_document_end(opts, &none);
}

// FindById and FindBsonById: the find of the record whose identifier is
// `given`, or when that is nullptr the one that `text` writes, whose first
// record `find_one` hands back; `none` when the text is no identifier or the
// find cannot be sent.
template <typename Found, typename FindOneFn>
std::optional<Found> FindByIdWith(MongodbSim& handle, const std::string& c,
                                  const std::string* text, const util::ObjectId* given,
                                  Value& fields, OpFailure* failure, FindOneFn find_one) {
  using Result = std::optional<Found>;
  return handle.OneCall(Result(), failure, [&](const CallClient& client, OpFailure& met) -> Result {
    const std::unique_ptr<DocHolder> projection = fields.IsNull() ? nullptr : ObjToOth(fields);
    std::optional<util::ObjectId> parsed;
    if (given == nullptr) {
      std::string fault;
      parsed = ParseObjectIdText(*text, &fault);
      if (!parsed) {
        util::WriteConsoleLine(util::OperandText({"_id error", fault}));
        met = RequestFailure(fault);
        return Found();
      }
      given = &*parsed;
    }
    mongoc_collection_t* const coll = client.CollectionOf(handle.DbName, c, met);
    if (coll == nullptr) return Found();
    Bson filter;
    AppendObjectId(filter.get(), "_id", *given);
    Bson opts;
    if (!Sendable(AppendProjection(opts.get(), fields, projection.get()), handle.Ctx, met)) {
      return Found();
    }
    return find_one(coll, filter.get(), opts.get(), met);
  });
}

}  // namespace

std::optional<util::List> MongodbSim::Find(const std::string& c, Value& query, Value& order,
                                           Value& fields, bool single, std::int64_t start,
                                           std::int64_t limit, OpFailure* failure) {
  using Found = std::optional<util::List>;
  return OneCall(Found(), failure, [&](const CallClient& client, OpFailure& met) -> Found {
    mongoc_collection_t* const coll = client.CollectionOf(DbName, c, met);
    const std::unique_ptr<DocHolder> projection = ObjToOth(fields);
    const std::unique_ptr<DocHolder> sort = ObjToM(order);
    const std::unique_ptr<DocHolder> filter = ObjToM(query);
    Bson opts;
    Bson filter_bson;
    const bool encoded = AppendOption(opts.get(), "projection", projection.get()) &&
                         AppendOption(opts.get(), "sort", sort.get()) &&
                         EncodeArgument(filter.get(), filter_bson.get());
    const bool sendable = coll != nullptr && Sendable(encoded, Ctx, met);
    if (single) {
      return util::List{Value(sendable ? FindOne(coll, filter_bson.get(), opts.get(), met)
                                       : Document{})};
    }
    if (!sendable) return util::List{};
    if (start >= 0) {
      BSON_APPEND_INT64(opts.get(), "skip", start);
      BSON_APPEND_INT64(opts.get(), "limit", limit);
    }
    const CursorPtr cursor(
        mongoc_collection_find_with_opts(coll, filter_bson.get(), opts.get(), nullptr),
        mongoc_cursor_destroy);
    return Drain(cursor.get(), met);
  });
}

std::optional<Document> MongodbSim::FindById(const std::string& c, const std::string& query,
                                             Value& fields, OpFailure* failure) {
  return FindByIdWith<Document>(*this, c, &query, nullptr, fields, failure, FindOne);
}

std::optional<OwnedBson> MongodbSim::FindBsonById(const std::string& c, const std::string& query,
                                                  Value& fields, OpFailure* failure) {
  return FindByIdWith<OwnedBson>(*this, c, &query, nullptr, fields, failure, FindOneBson);
}

std::optional<OwnedBson> MongodbSim::FindBsonById(const std::string& c, const util::ObjectId& id,
                                                  Value& fields, OpFailure* failure) {
  return FindByIdWith<OwnedBson>(*this, c, nullptr, &id, fields, failure, FindOneBson);
}

std::optional<bool> MongodbSim::FindsById(const std::string& c, const util::ObjectId& id,
                                          Value& fields, OpFailure* failure) {
  return FindByIdWith<bool>(*this, c, nullptr, &id, fields, failure, FindsOne);
}

}  // namespace mongodb
