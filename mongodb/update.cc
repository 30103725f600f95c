// Update and UpdateById: one-call updates, each also with its filter and the
// fields of its "$set" part written straight as BSON. A refusal by the store
// client, including the update documents it refuses before sending, is
// logged behind the operation's label and answered with false.
#include <memory>

#include "mongodb/bson_codec.h"
#include "mongodb/mongodb.h"
#include "mongodb/normalize.h"
#include "util/logger.h"

namespace mongodb {

namespace {

using util::Value;

bool EncodeFilter(const DocHolder* filter, bson_t* out, std::string* error) {
  if (filter == nullptr) {
    *error = "the filter could not be normalised";
    return false;
  }
  return filter->Encode(out, error);
}

// UpdateById's filter: {"_id": the identifier}, a text converted to the
// ObjectId it writes (all zero when it writes none), any other value as it is.
bool EncodeIdFilter(const Value& id, bson_t* out, std::string* error) {
  if (const std::string* text = id.IfString()) {
    return EncodeValue("_id", Value(StringTOBsonId(*text)), out, error);
  }
  return EncodeValue("_id", id, out, error);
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

// {"$set": S}, S being what `writer` writes, with the stamp that
// autoUpdateTime gives the updates of collection `c`.
bool EncodeSetUpdate(const std::string& c, const SetWriter& writer, bson_t* out,
                     std::string* error) {
  bson_t set;
  bson_append_document_begin(out, "$set", -1, &set);
  bool written = true;
  if (!IsStampedCollection(c)) {
    written = writer.Write(&set, error);
  } else {
    Bson fields;
    written = writer.Write(fields.get(), error);
    if (written) {
      bson_copy_to_excluding_noinit(fields.get(), &set, kUpdateStampField, nullptr);
      BSON_APPEND_INT64(&set, kUpdateStampField, UpdateStampNow());
    }
  }
  return bson_append_document_end(out, &set) && written;
}

enum class Reach { kFirst, kEvery };

// Sends one encoded update under `deadline`: no failure when the store
// client reported none.
OpFailure Send(mongoc_collection_t* coll, const Deadline& deadline, Reach reach,
               const bson_t* filter, const bson_t* update, const bson_t* opts) {
  if (deadline.Passed()) return DeadlineFailure();
  bson_error_t failure{};
  const bool sent =
      reach == Reach::kEvery
          ? mongoc_collection_update_many(coll, filter, update, opts, nullptr, &failure)
          : mongoc_collection_update_one(coll, filter, update, opts, nullptr, &failure);
  return sent ? OpFailure{} : DriverFailure(failure);
}

void WriteRefusal(const char* label, const std::string& text) {
  util::WriteConsoleLine(util::OperandText({label, text}));
}

// Sends the update whose filter and update document `encode` writes (false,
// with the reason in its error argument, when they cannot be encoded) to
// `coll`, sets `met` to what it met and logs a refusal behind `label`; true
// when the store client reported none. A `coll` of nullptr is a collection
// that CollectionOf refused, as `met` already says.
template <typename Encode>
bool SendEncoded(mongoc_collection_t* coll, const Deadline& deadline, Reach reach,
                 const bson_t* opts, const char* label, OpFailure& met, Encode&& encode) {
  if (coll != nullptr) {
    Bson filter;
    Bson update;
    std::string error;
    met = encode(filter.get(), update.get(), &error)
              ? Send(coll, deadline, reach, filter.get(), update.get(), opts)
              : RequestFailure(error);
  }
  if (met.failed) WriteRefusal(label, met.text);
  return !met.failed;
}

// UpdateById with a "$set" part that `set` writes, its filter written by
// `encode_filter`.
template <typename EncodeFilter>
bool UpdateByIdWith(MongodbSim& handle, const std::string& c, const SetWriter& set,
                    OpFailure* failure, EncodeFilter&& encode_filter) {
  return handle.OneCall(false, failure, [&](const CallClient& client, OpFailure& met) {
    mongoc_collection_t* const coll = client.CollectionOf(handle.DbName, c, met);
    return SendEncoded(coll, handle.Ctx, Reach::kFirst, nullptr, "UpdateByIdError", met,
                       [&](bson_t* filter_out, bson_t* update_out, std::string* error) {
                         return encode_filter(filter_out, error) &&
                                EncodeSetUpdate(c, set, update_out, error);
                       });
  });
}

}  // namespace

bool MongodbSim::Update(const std::string& c, Value& q, Value& u, bool upsert, bool multi,
                        OpFailure* failure) {
  return OneCall(false, failure, [&](const CallClient& client, OpFailure& met) {
    Bson opts;
    if (upsert) BSON_APPEND_BOOL(opts.get(), "upsert", true);
    mongoc_collection_t* const coll = client.CollectionOf(DbName, c, met);
    const std::unique_ptr<DocHolder> update = ObjToM(u);
    autoUpdateTime(DbName, c, update.get());
    const std::unique_ptr<DocHolder> filter = ObjToM(q);
    return SendEncoded(coll, Ctx, multi ? Reach::kEvery : Reach::kFirst, opts.get(), "更新错误",
                       met, [&](bson_t* filter_out, bson_t* update_out, std::string* error) {
                         return EncodeFilter(filter.get(), filter_out, error) &&
                                EncodeUpdate(update.get(), update_out, error);
                       });
  });
}

bool MongodbSim::Update(const std::string& c, const bson_t* filter, const SetWriter& set,
                        bool upsert, bool multi, OpFailure* failure) {
  return OneCall(false, failure, [&](const CallClient& client, OpFailure& met) {
    Bson opts;
    if (upsert) BSON_APPEND_BOOL(opts.get(), "upsert", true);
    mongoc_collection_t* const coll = client.CollectionOf(DbName, c, met);
    return SendEncoded(coll, Ctx, multi ? Reach::kEvery : Reach::kFirst, opts.get(), "更新错误",
                       met, [&](bson_t* filter_out, bson_t* update_out, std::string* error) {
                         if (!bson_concat(filter_out, filter)) {
                           *error = "the filter could not be copied";
                           return false;
                         }
                         return EncodeSetUpdate(c, set, update_out, error);
                       });
  });
}

bool MongodbSim::UpdateById(const std::string& c, const Value& id, Value& set,
                            OpFailure* failure) {
  return OneCall(false, failure, [&](const CallClient& client, OpFailure& met) {
    const std::unique_ptr<DocHolder> update = ObjToM(set);
    autoUpdateTime(DbName, c, update.get());
    mongoc_collection_t* const coll = client.CollectionOf(DbName, c, met);
    return SendEncoded(coll, Ctx, Reach::kFirst, nullptr, "UpdateByIdError", met,
                       [&](bson_t* filter_out, bson_t* update_out, std::string* error) {
                         return EncodeIdFilter(id, filter_out, error) &&
                                EncodeUpdate(update.get(), update_out, error);
                       });
  });
}

bool MongodbSim::UpdateById(const std::string& c, const Value& id, const SetWriter& set,
                            OpFailure* failure) {
  return UpdateByIdWith(*this, c, set, failure, [&](bson_t* out, std::string* error) {
    return EncodeIdFilter(id, out, error);
  });
}

bool MongodbSim::UpdateById(const std::string& c, const util::ObjectId& id, const SetWriter& set,
                            OpFailure* failure) {
  return UpdateByIdWith(*this, c, set, failure,
                        [&](bson_t* out, std::string*) { return AppendObjectId(out, "_id", id); });
}

}  // namespace mongodb
