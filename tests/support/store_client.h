// StoreClient: a plain driver client for tests, benchmarks and the demo seed,
// to put records into a store and read them back without going through the
// code under test. Owns its client; raises std::runtime_error on failures.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "util/value.h"

namespace testsupport {

class StoreClient {
 public:
  explicit StoreClient(const std::string& address);

  // Pings until the store answers; throws when it does not within `limit`.
  void WaitUntilUp(std::chrono::seconds limit);

  void Insert(const std::string& db, const std::string& coll, const util::Document& doc);
  void InsertMany(const std::string& db, const std::string& coll,
                  const std::vector<util::Document>& docs);
  // Every record matching `filter`, in the store's natural order.
  std::vector<util::Document> FindAll(const std::string& db, const std::string& coll,
                                      const util::Document& filter = {});
  void UpdateMany(const std::string& db, const std::string& coll, const util::Document& filter,
                  const util::Document& update);
  std::int64_t Count(const std::string& db, const std::string& coll,
                     const util::Document& filter = {});
  void Drop(const std::string& db);
  // Drops every database except the system ones.
  void DropAllDatabases();
  // Runs `command` on `db` and returns the store's reply.
  util::Document Command(const std::string& db, const util::Document& command);

  mongoc_client_t* get() const { return client_.get(); }

 private:
  std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)> client_;
};

}  // namespace testsupport
