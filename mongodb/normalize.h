// Argument normalisation of the one-call store operations, and the
// conversions between record identifiers and their text form.
//
// A DocHolder is the form in which a filter, sort order, projection, update
// document or record to insert reaches the store client. It refers to a
// caller's Document (which must outlive it, and whose later changes through
// the holder the caller sees), owns a Document it decoded itself, or holds
// nothing: the null document, sent as an empty document, from which reading
// finds no entry and into which storing is an unexpected failure.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "util/value.h"

namespace mongodb {

class DocHolder {
 public:
  // The null document.
  DocHolder() = default;
  // Refers to `caller`, which must outlive the holder.
  explicit DocHolder(util::Document* caller) : held_(caller) {}
  // Owns `own`.
  explicit DocHolder(util::Document own) : held_(std::move(own)) {}
  DocHolder(const DocHolder&) = delete;
  DocHolder& operator=(const DocHolder&) = delete;

  bool IsNull() const { return std::holds_alternative<std::monostate>(held_); }
  // The held document; nullptr for the null document.
  util::Document* get();
  const util::Document* get() const;
  // The held document for storing into; util::Failure for the null document.
  util::Document& Writable();
  // The entry under key; none in the null document.
  util::Value* Find(std::string_view key);

  // Appends the held entries to `out` (none for the null document); false
  // with the reason in `error` when a value cannot be encoded.
  bool Encode(bson_t* out, std::string* error) const;

 private:
  std::variant<std::monostate, util::Document*, util::Document> held_;
};

// Normalises one argument. A Document inside `query` is referred to, never
// copied or changed. Text has every ' replaced by " and is read as JSON: an
// object becomes an owned Document, the literal null the null document, and
// anything else (malformed text included) an empty Document; with `isQuery`,
// a decoded "_id" text becomes an ObjectId (all zero unless 24 hexadecimal
// digits), and so does every member of a decoded "_id" object. Any other
// value gives the null document. A failure (a member of a decoded "_id"
// object that is not text) is stopped by the catch-all and gives nullptr.
std::unique_ptr<DocHolder> ObjToMQ(util::Value& query, bool isQuery);
// ObjToMQ for filters, sort orders, update documents and records.
std::unique_ptr<DocHolder> ObjToM(util::Value& query);
// ObjToMQ for projections.
std::unique_ptr<DocHolder> ObjToOth(util::Value& query);

// Text form of an identifier: nothing gives "", text itself, an ObjectId its
// 24 lower-case hexadecimal digits, anything else "".
std::string BsonIdToSId(const util::Value& uid);
// The identifier of 24 hexadecimal digits of either case; all zero otherwise.
util::ObjectId StringTOBsonId(const std::string& id);

// For the collection "user" (exactly), stores "auto_updatetime" (now, whole
// Unix seconds, 64-bit) into the "$set" part of the update document held by
// `ue`, changing a caller's documents in place; a "$set" that normalises to
// the null document is replaced by one holding only the stamp. Raises
// util::Failure when `ue` is nullptr or holds the null document, or when the
// "$set" part fails to normalise. `db` takes no part.
void autoUpdateTime(const std::string& db, const std::string& coll, DocHolder* ue);

// The stamp autoUpdateTime stores: whether it stamps the updates of `coll`,
// the field it sets, and its value now.
inline bool IsStampedCollection(const std::string& coll) { return coll == "user"; }
inline constexpr char kUpdateStampField[] = "auto_updatetime";
std::int64_t UpdateStampNow();

}  // namespace mongodb
