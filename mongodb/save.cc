// Save: inserts one record under a new identifier, stored into the record
// itself (the caller's own Document when it gave one) before it is sent.
#include <algorithm>
#include <memory>

#include "mongodb/bson_codec.h"
#include "mongodb/mongodb.h"
#include "mongodb/normalize.h"
#include "util/failure.h"
#include "util/logger.h"

namespace mongodb {

namespace {

util::ObjectId NewObjectId() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  util::ObjectId id;
  std::copy(std::begin(oid.bytes), std::end(oid.bytes), id.bytes.begin());
  return id;
}

// Sends the record under `deadline`; false with the failure's text in `error`.
bool Insert(mongoc_collection_t* coll, const Deadline& deadline, const DocHolder& record,
            std::string* error) {
  Bson encoded;
  if (!record.Encode(encoded.get(), error)) return false;
  if (deadline.Passed()) {
    *error = kDeadlineExceeded;
    return false;
  }
  bson_error_t failure{};
  if (!mongoc_collection_insert_one(coll, encoded.get(), nullptr, nullptr, &failure)) {
    *error = failure.message;
    return false;
  }
  return true;
}

}  // namespace

std::string MongodbSim::Save(const std::string& c, util::Value& doc) {
  return OneCall(std::string(), nullptr,
                 [&](const CallClient& client, OpFailure& met) -> std::string {
    mongoc_collection_t* const coll = client.CollectionOf(DbName, c, met);
    std::string error;
    if (coll == nullptr) {
      error = met.text;
    } else {
      const std::unique_ptr<DocHolder> record = ObjToM(doc);
      if (record == nullptr) throw util::Failure("the record to insert could not be normalised");
      const util::ObjectId id = NewObjectId();
      record->Writable().Set("_id", util::Value(id));
      if (Insert(coll, Ctx, *record, &error)) return id.Hex();
    }
    util::WriteConsoleLine(util::OperandText({"SaveError", error}));
    return "";
  });
}

}  // namespace mongodb
