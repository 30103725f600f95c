// Set-up shared by the tests that run the transfer pass against real stores,
// in-process or in the program: the pass's globals as start-up leaves them, a
// configuration for the program, and a task whose source records are all
// carriable. The working data lives in database "work"; the target in
// database "high" (collection "carried") and "ovk".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mongodb/mongodb.h"
#include "tests/support/store_client.h"
#include "util/value.h"

namespace testsupport {

// A handle opened as start-up opens one.
std::unique_ptr<mongodb::MongodbSim> OpenHandle(const std::string& addr, const std::string& db,
                                                std::int64_t size,
                                                const std::string& user = "",
                                                const std::string& password = "");

// Points Mgo at `working` and MgoH and MgoB at `target`, each with `size`
// slots, and sets the configuration globals; "no_fields" is empty.
void SetPassGlobals(const std::string& working, const std::string& target, std::int64_t size);

// The identifier with the number n in its last digits.
util::ObjectId TestId(int n);

// Drops the test databases of both stores.
void DropPassData(StoreClient& work, StoreClient& high);

// A field list of one entry, "title" at position 1, and one finished
// grouping task (group "G", enterprise "E") reading `source`.
void SeedFieldsAndTask(StoreClient& work, const util::ObjectId& task, const std::string& source);

// Source records with the identifiers TestId(first) .. TestId(first+count-1),
// each with a tag record naming "title" and present in "bidding".
void SeedCarriable(StoreClient& work, StoreClient& high, const std::string& source, int first,
                   int count);

// The identifiers of the source records that carry the source mark.
std::vector<util::ObjectId> MarkedIds(StoreClient& work, const std::string& source);

// The identifiers of the target records.
std::vector<util::ObjectId> CarriedIds(StoreClient& high);

// A configuration text for the program with the same databases: the working
// store at `working`, the target at `target`, empty credentials, and the
// schedule `spec`.
std::string ProgramConfig(const std::string& working, const std::string& target,
                          const std::string& spec);

// A local port that nothing listens on.
int DeadPort();

}  // namespace testsupport
