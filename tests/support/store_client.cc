/*
 * Wraps one mongoc client for tests. Each call converts util::Document values to BSON with the
 * codec and runs one driver operation on a collection or database that it gets and releases within
 * the call. Driver and codec failures become std::runtime_error carrying their message.
 * WaitUntilUp lets a caller wait for a store that has just started before using the other calls.
 */
#include "tests/support/store_client.h"

#include <stdexcept>
#include <thread>

#include "mongodb/bson_codec.h"
#include "mongodb/mongodb.h"

namespace testsupport {

namespace {

using Collection = std::unique_ptr<mongoc_collection_t, decltype(&mongoc_collection_destroy)>;

// Throws with the codec's own message when the document cannot be encoded.
void Encode(const util::Document& doc, mongodb::Bson& out) {
  std::string error;
  if (!mongodb::EncodeDocument(doc, out.get(), &error)) throw std::runtime_error(error);
}

}  // namespace

StoreClient::StoreClient(const std::string& address)
    : client_(nullptr, mongoc_client_destroy) {
  // The driver is initialised before the first client is made.
  mongodb::InitDriver();
  // The 5 s selection timeout bounds how long one operation waits for an unreachable store before
  // it fails.
  const std::string uri = "mongodb://" + address + "/?serverSelectionTimeoutMS=5000";
  client_.reset(mongoc_client_new(uri.c_str()));
  // mongoc_client_new returns null when the address does not make a valid URI.
  if (!client_) throw std::runtime_error("bad address " + address);
  // Version 2 of the error API selects how the driver fills the domain and code of bson_error_t.
  mongoc_client_set_error_api(client_.get(), MONGOC_ERROR_API_VERSION_2);
}

void StoreClient::WaitUntilUp(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  mongodb::Bson ping;
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  bson_error_t error;
  while (!mongoc_client_command_simple(client_.get(), "admin", ping.get(), nullptr, nullptr,
                                       &error)) {
    // The deadline is checked only after a ping fails, and each ping can itself wait up to the 5 s
    // selection timeout, so a call may last about limit plus 5 s.
    if (std::chrono::steady_clock::now() >= until) {
      throw std::runtime_error(std::string("store does not answer: ") + error.message);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

void StoreClient::Insert(const std::string& db, const std::string& coll,
                         const util::Document& doc) {
  InsertMany(db, coll, {doc});
}

void StoreClient::InsertMany(const std::string& db, const std::string& coll,
                             const std::vector<util::Document>& docs) {
  // An empty list returns before any collection is opened, so it never reaches the store.
  if (docs.empty()) return;
  Collection c(mongoc_client_get_collection(client_.get(), db.c_str(), coll.c_str()),
               mongoc_collection_destroy);
  // Each Bson is held through a pointer, so its address stays fixed while the vector grows and the
  // entries in pointers stay valid.
  std::vector<std::unique_ptr<mongodb::Bson>> encoded;
  std::vector<const void*> pointers;
  for (const auto& doc : docs) {
    encoded.push_back(std::make_unique<mongodb::Bson>());
    Encode(doc, *encoded.back());
    pointers.push_back(encoded.back()->get());
  }
  // Tests seed hostile shapes (empty keys, keys with dots and dollars) on
  // purpose, so the driver's key checks are off here.
  mongodb::Bson opts;
  BSON_APPEND_BOOL(opts.get(), "validate", false);
  bson_error_t error;
  if (!mongoc_collection_insert_many(c.get(), reinterpret_cast<const bson_t**>(pointers.data()),
                                     pointers.size(), opts.get(),
                                     nullptr, &error)) {
    throw std::runtime_error(std::string("insert: ") + error.message);
  }
}

std::vector<util::Document> StoreClient::FindAll(const std::string& db, const std::string& coll,
                                                 const util::Document& filter) {
  Collection c(mongoc_client_get_collection(client_.get(), db.c_str(), coll.c_str()),
               mongoc_collection_destroy);
  mongodb::Bson query;
  Encode(filter, query);
  std::unique_ptr<mongoc_cursor_t, decltype(&mongoc_cursor_destroy)> cursor(
      mongoc_collection_find_with_opts(c.get(), query.get(), nullptr, nullptr),
      mongoc_cursor_destroy);
  std::vector<util::Document> out;
  const bson_t* doc = nullptr;
  // mongoc_cursor_next returns false both at the end and on failure, so the cursor error is
  // checked after the loop.
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    util::Document decoded;
    std::string error;
    // A record the codec cannot decode ends the read with the codec's message, and records already
    // read are discarded.
    if (!mongodb::DecodeDocument(doc, decoded, &error)) throw std::runtime_error(error);
    out.push_back(std::move(decoded));
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) {
    throw std::runtime_error(std::string("find: ") + error.message);
  }
  return out;
}

void StoreClient::UpdateMany(const std::string& db, const std::string& coll,
                             const util::Document& filter, const util::Document& update) {
  Collection c(mongoc_client_get_collection(client_.get(), db.c_str(), coll.c_str()),
               mongoc_collection_destroy);
  mongodb::Bson query, change;
  Encode(filter, query);
  Encode(update, change);
  bson_error_t error;
  if (!mongoc_collection_update_many(c.get(), query.get(), change.get(), nullptr, nullptr,
                                     &error)) {
    throw std::runtime_error(std::string("update: ") + error.message);
  }
}

std::int64_t StoreClient::Count(const std::string& db, const std::string& coll,
                                const util::Document& filter) {
  Collection c(mongoc_client_get_collection(client_.get(), db.c_str(), coll.c_str()),
               mongoc_collection_destroy);
  mongodb::Bson query;
  Encode(filter, query);
  bson_error_t error;
  const std::int64_t n =
      mongoc_collection_count_documents(c.get(), query.get(), nullptr, nullptr, nullptr, &error);
  // The driver returns -1 on failure, so a negative count means an error.
  if (n < 0) throw std::runtime_error(std::string("count: ") + error.message);
  return n;
}

void StoreClient::Drop(const std::string& db) {
  std::unique_ptr<mongoc_database_t, decltype(&mongoc_database_destroy)> d(
      mongoc_client_get_database(client_.get(), db.c_str()), mongoc_database_destroy);
  bson_error_t error;
  // The result is not checked, so dropping a database that does not exist, or any failed drop,
  // raises nothing.
  mongoc_database_drop(d.get(), &error);
}

void StoreClient::DropAllDatabases() {
  bson_error_t error;
  std::unique_ptr<char*, decltype(&bson_strfreev)> names(
      mongoc_client_get_database_names_with_opts(client_.get(), nullptr, &error), bson_strfreev);
  if (!names) throw std::runtime_error(std::string("listDatabases: ") + error.message);
  for (char** name = names.get(); *name != nullptr; ++name) {
    const std::string db = *name;
    // The system databases admin, local and config are left alone.
    if (db != "admin" && db != "local" && db != "config") Drop(db);
  }
}

util::Document StoreClient::Command(const std::string& db, const util::Document& command) {
  mongodb::Bson encoded;
  Encode(command, encoded);
  mongodb::Bson reply;
  bson_error_t error;
  const bool ok = mongoc_client_command_simple(client_.get(), db.c_str(), encoded.get(), nullptr,
                                               reply.get(), &error);
  // A failed command throws before its reply is decoded.
  if (!ok) throw std::runtime_error(std::string("command: ") + error.message);
  util::Document decoded;
  std::string decode_error;
  if (!mongodb::DecodeDocument(reply.get(), decoded, &decode_error)) {
    throw std::runtime_error(decode_error);
  }
  return decoded;
}

}  // namespace testsupport
