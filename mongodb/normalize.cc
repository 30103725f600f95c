/*
 * Turns each argument of a one-call store operation into a DocHolder, and converts record
 * identifiers to and from text. A Document argument is referred to in place, and text is rewritten
 * as JSON and parsed. A query's decoded "_id" text becomes an ObjectId. Failures inside ObjToMQ
 * are stopped by the catch-all and give nullptr. autoUpdateTime runs the same normalisation on an
 * update's "$set" part to add the stamp, writing the part back only when it was not already the
 * caller's Document.
 */
#include "mongodb/normalize.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "mongodb/bson_codec.h"
#include "mongodb/mongodb.h"
#include "util/failure.h"
#include "util/json.h"

namespace mongodb {

namespace {

using util::Document;
using util::Value;

// Text that is not an identifier gives the all-zero one instead of a failure, so a query on it
// simply matches nothing.
util::ObjectId IdOfText(const std::string& text) {
  return util::ObjectId::FromHex(text).value_or(util::ObjectId{});
}

// A decoded query's "_id": text becomes an identifier, and so does every
// member of an operator object, each of which must be text.
void ConvertQueryId(Document& decoded) {
  Value* id = decoded.Find("_id");
  if (id == nullptr) return;
  if (const std::string* text = id->IfString()) {
    *id = Value(IdOfText(*text));
    return;
  }
  Document* conditions = id->IfDocument();
  if (conditions == nullptr) return;
  // Members are replaced in place, so {"_id": {"$ne": "x"}} becomes {"_id": {"$ne": <all-zero
  // id>}}; a non-text member such as an array stops the whole conversion.
  for (auto& [key, member] : *conditions) {
    const std::string* text = member.IfString();
    if (text == nullptr) {
      throw util::Failure("\"_id\" condition \"" + key + "\" holds " +
                          util::KindName(member.kind()) + ", not text");
    }
    member = Value(IdOfText(*text));
  }
}

std::unique_ptr<DocHolder> FromText(std::string text, bool isQuery) {
  // Every quote is swapped, inside values too, so {'a':'b'} reads as {"a":"b"}.
  std::replace(text.begin(), text.end(), '\'', '"');
  std::optional<Value> parsed = util::ParseJson(text);
  // Only the literal null gives the null document; a number, array or unparsable text falls
  // through to an empty Document.
  if (parsed && parsed->IsNull()) return std::make_unique<DocHolder>();
  Document decoded;
  if (parsed) {
    if (Document* object = parsed->IfDocument()) decoded = std::move(*object);
  }
  if (isQuery) ConvertQueryId(decoded);
  return std::make_unique<DocHolder>(std::move(decoded));
}

}  // namespace

Document* DocHolder::get() {
  // A referred Document comes first, then an owned one; for the monostate both get_if calls fail
  // and the result is nullptr.
  if (auto* caller = std::get_if<Document*>(&held_)) return *caller;
  return std::get_if<Document>(&held_);
}

const Document* DocHolder::get() const {
  if (auto* caller = std::get_if<Document*>(&held_)) return *caller;
  return std::get_if<Document>(&held_);
}

Document& DocHolder::Writable() {
  Document* doc = get();
  if (doc == nullptr) throw util::Failure("cannot store an entry into the null document");
  return *doc;
}

Value* DocHolder::Find(std::string_view key) {
  Document* doc = get();
  return doc == nullptr ? nullptr : doc->Find(key);
}

bool DocHolder::Encode(bson_t* out, std::string* error) const {
  const Document* doc = get();
  // The null document appends nothing and counts as encoded.
  return doc == nullptr || EncodeDocument(*doc, out, error);
}

std::unique_ptr<DocHolder> ObjToMQ(Value& query, bool isQuery) {
  try {
    if (const std::string* text = query.IfString()) return FromText(*text, isQuery);
    if (Document* doc = query.IfDocument()) return std::make_unique<DocHolder>(doc);
    return std::make_unique<DocHolder>();
  } catch (...) {
    catch_();
  }
  return nullptr;
}

std::unique_ptr<DocHolder> ObjToM(Value& query) { return ObjToMQ(query, true); }

std::unique_ptr<DocHolder> ObjToOth(Value& query) { return ObjToMQ(query, false); }

std::string BsonIdToSId(const Value& uid) {
  if (const std::string* text = uid.IfString()) return *text;
  if (const util::ObjectId* id = uid.IfObjectId()) return id->Hex();
  return "";
}

util::ObjectId StringTOBsonId(const std::string& id) {
  util::ObjectId bid;
  try {
    bid = IdOfText(id);
  } catch (...) {
    catch_();
  }
  return bid;
}

std::int64_t UpdateStampNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void autoUpdateTime([[maybe_unused]] const std::string& db, const std::string& coll,
                    DocHolder* ue) {
  if (!IsStampedCollection(coll)) return;
  if (ue == nullptr) throw util::Failure("the update document could not be normalised");
  Value* set_entry = ue->Find("$set");
  Value absent;
  // A missing "$set" is normalised from an empty Value, which gives the null document.
  std::unique_ptr<DocHolder> set = ObjToM(set_entry != nullptr ? *set_entry : absent);
  if (set == nullptr) throw util::Failure("the \"$set\" part could not be normalised");
  // The null document cannot be written into, so it becomes an owned empty Document that will hold
  // only the stamp.
  if (set->IsNull()) set = std::make_unique<DocHolder>(Document{});
  set->Writable().Set(kUpdateStampField, Value(UpdateStampNow()));
  // A "$set" Document of the caller's already holds the stamp in place.
  const bool stamped_in_place = set_entry != nullptr && set_entry->IfDocument() == set->get();
  // An owned "$set" (decoded from text or newly made) is moved into the update document, replacing
  // the old entry.
  if (!stamped_in_place) ue->Writable().Set("$set", Value(std::move(set->Writable())));
}

}  // namespace mongodb
