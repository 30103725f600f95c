// Update and UpdateById: one-call updates. A refusal by the store client,
// including the update documents it refuses before sending, is logged
// behind the operation's label and answered with false.
#include <memory>

#include "mongodb/bson_codec.h"
#include "mongodb/mongodb.h"
#include "mongodb/normalize.h"
#include "util/logger.h"

namespace mongodb {

namespace {

using util::Document;
using util::Value;

bool EncodeFilter(const DocHolder* filter, bson_t* out, std::string* error) {
  if (filter == nullptr) {
    *error = "the filter could not be normalised";
    return false;
  }
  return filter->Encode(out, error);
}

// The update document encoded, refused as the store client refuses it: when
// empty, or when its first encoded field is no operator.
bool EncodeUpdate(const DocHolder* update, bson_t* out, std::string* error) {
  if (update == nullptr) {
    *error = "the update document could not be normalised";
    return false;
  }
  if (!update->Encode(out, error)) return false;
  bson_iter_t it;
  if (!bson_iter_init(&it, out) || !bson_iter_next(&it)) {
    *error = "update document must have at least one element";
    return false;
  }
  if (bson_iter_key(&it)[0] != '$') {
    *error = "update document must contain key beginning with '$'";
    return false;
  }
  return true;
}

enum class Reach { kFirst, kEvery };

// Sends one update under `deadline`: no failure when the store client
// reported none.
OpFailure SendUpdate(const Collection& coll, const Deadline& deadline, Reach reach,
                     const DocHolder* filter, const DocHolder* update, const bson_t* opts) {
  Bson filter_bson;
  Bson update_bson;
  std::string error;
  if (!EncodeFilter(filter, filter_bson.get(), &error) ||
      !EncodeUpdate(update, update_bson.get(), &error)) {
    return RequestFailure(error);
  }
  if (deadline.Passed()) return DeadlineFailure();
  bson_error_t failure{};
  const bool sent =
      reach == Reach::kEvery
          ? mongoc_collection_update_many(coll.get(), filter_bson.get(), update_bson.get(), opts,
                                          nullptr, &failure)
          : mongoc_collection_update_one(coll.get(), filter_bson.get(), update_bson.get(), opts,
                                         nullptr, &failure);
  return sent ? OpFailure{} : DriverFailure(failure);
}

void WriteRefusal(const char* label, const std::string& text) {
  util::WriteConsoleLine(util::OperandText({label, text}));
}

}  // namespace

bool MongodbSim::Update(const std::string& c, Value& q, Value& u, bool upsert, bool multi,
                        OpFailure* failure) {
  return OneCall(false, failure, [&](const CallClient& client, OpFailure& met) {
    Bson opts;
    if (upsert) BSON_APPEND_BOOL(opts.get(), "upsert", true);
    const Collection coll(client.get(), DbName, c);
    const std::unique_ptr<DocHolder> update = ObjToM(u);
    autoUpdateTime(DbName, c, update.get());
    const std::unique_ptr<DocHolder> filter = ObjToM(q);
    met = SendUpdate(coll, Ctx, multi ? Reach::kEvery : Reach::kFirst, filter.get(),
                     update.get(), opts.get());
    if (met.failed) WriteRefusal("更新错误", met.text);
    return !met.failed;
  });
}

bool MongodbSim::UpdateById(const std::string& c, const Value& id, Value& set,
                            OpFailure* failure) {
  return OneCall(false, failure, [&](const CallClient& client, OpFailure& met) {
    const std::string* text = id.IfString();
    const DocHolder filter(Document{{"_id", text != nullptr ? Value(StringTOBsonId(*text)) : id}});
    const std::unique_ptr<DocHolder> update = ObjToM(set);
    autoUpdateTime(DbName, c, update.get());
    const Collection coll(client.get(), DbName, c);
    met = SendUpdate(coll, Ctx, Reach::kFirst, &filter, update.get(), nullptr);
    if (met.failed) WriteRefusal("UpdateByIdError", met.text);
    return !met.failed;
  });
}

}  // namespace mongodb
