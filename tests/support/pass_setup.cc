/*
 * Prepares the transfer pass's tests: it points the job globals at two test stores, builds
 * identifiers from small numbers, and seeds or reads the working and target databases through
 * StoreClient. The seeding and reading helpers use the same fixed names as the configuration
 * documents set here: "work" for the working side, and "high" with collection "carried" and "ovk"
 * for the target.
 */
#include "tests/support/pass_setup.h"

#include <cstdio>

#include "kestrova/startup.h"
#include "tests/support/store_environment.h"
#include "tests/support/store_handle.h"

namespace testsupport {

using util::Document;
using util::ObjectId;

// Indexes follow the order in which RegisterStores made the stores; Store throws std::out_of_range
// when there are fewer than the index needs, so TargetStore needs two.
FerretDb& WorkingStore() { return Store(0); }
FerretDb& TargetStore() { return Store(1); }

void SetPassGlobals(const std::string& working, const std::string& target, std::int64_t size) {
  SetPassGlobals(working, target, size, size);
}

void SetPassGlobals(const std::string& working, const std::string& target,
                    std::int64_t working_size, std::int64_t target_size) {
  job::Mgo = OpenHandle(working, "work", working_size);
  job::MgoH = OpenHandle(target, "high", target_size);
  job::MgoB = OpenHandle(target, "ovk", target_size);
  // These configuration documents name the databases and collection that DropPassData, the seeding
  // functions, MarkedIds and CarriedIds work on.
  job::bidddingConf = Document{{"db", "work"}};
  job::biddingHConf = Document{{"db", "high"}, {"coll", "carried"}};
  job::noFields = "";
}

ObjectId TestId(int n) {
  char hex[25];
  // %024x left-pads n in hex to the 24 digits an identifier has; for example, 26 gives 22 zeros
  // and then "1a".
  std::snprintf(hex, sizeof hex, "%024x", n);
  return *ObjectId::FromHex(hex);
}

void DropPassData(StoreClient& work, StoreClient& high) {
  work.Drop("work");
  high.Drop("high");
  // Drop ignores errors, so dropping a database that was never created raises nothing.
  high.Drop("ovk");
}

void SeedFieldsAndTask(StoreClient& work, const ObjectId& task, const std::string& source,
                       const std::string& db) {
  work.Insert(db, "high_fields", Document{{"name", "title"}, {"sort", std::int32_t{1}}});
  work.Insert(db, "f_task",
              Document{{"_id", task}, {"s_stype", "group"}, {"s_status", "已完成"},
                       {"s_groupname", "G"}, {"s_entname", "E"}, {"s_sourceinfo", source},
                       {"i_givenum", std::int32_t{1}}});
}

void SeedCarriable(StoreClient& work, StoreClient& high, const std::string& source, int first,
                   int count, const std::string& db) {
  std::vector<Document> sources, tags, bidding;
  // Each identifier goes to three places: the source collection, a tag record in "marked" whose
  // taginfo names "title", and "bidding" in "ovk" on the target store, which does not depend on
  // `db`.
  for (int n = first; n < first + count; ++n) {
    const ObjectId id = TestId(n);
    sources.push_back(Document{{"_id", id}, {"s_grouptaskid", "t"}});
    tags.push_back(Document{{"_id", id},
                            {"v_taginfo", Document{{"title", 1}}},
                            {"v_baseinfo", Document{{"title", "record " + std::to_string(n)}}}});
    bidding.push_back(Document{{"_id", id}});
  }
  work.InsertMany(db, source, sources);
  work.InsertMany(db, "marked", tags);
  high.InsertMany("ovk", "bidding", bidding);
}

void SeedCarriableTask(StoreClient& work, StoreClient& high, int records) {
  DropPassData(work, high);
  SeedFieldsAndTask(work, TestId(kCarriableTask), "src");
  SeedCarriable(work, high, "src", 0, records);
}

namespace {

std::vector<ObjectId> Ids(const std::vector<Document>& records) {
  std::vector<ObjectId> ids;
  for (const Document& record : records) ids.push_back(record.At("_id").AsObjectId());
  return ids;
}

}  // namespace

std::vector<ObjectId> MarkedIds(StoreClient& work, const std::string& source) {
  // This reads database "work" whatever `db` the records were seeded into, and counts only records
  // whose is_return_highdata is 1.
  return Ids(work.FindAll("work", source, Document{{"is_return_highdata", std::int32_t{1}}}));
}

std::vector<ObjectId> CarriedIds(StoreClient& high) { return Ids(high.FindAll("high", "carried")); }

}  // namespace testsupport
