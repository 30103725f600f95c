// Set-up shared by the tests that run the transfer pass against real stores,
// in-process or in the program: the pass's globals as start-up leaves them,
// and a task whose source records are all carriable. The working data lives
// in database "work"; the target in database "high" (collection "carried")
// and "ovk", as ProgramConfig names them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/ferretdb.h"
#include "tests/support/store_client.h"
#include "util/value.h"

namespace testsupport {

// The working store and the target store of a test program that registered
// two test stores (RegisterStores(2)): instances 0 and 1.
FerretDb& WorkingStore();
FerretDb& TargetStore();

// Points Mgo at `working` and MgoH and MgoB at `target`, each with `size`
// slots, and sets the configuration globals; "no_fields" is empty.
void SetPassGlobals(const std::string& working, const std::string& target, std::int64_t size);
// The same with `working_size` slots for Mgo and `target_size` for MgoH and
// MgoB, which start-up opens with the pool size of one block.
void SetPassGlobals(const std::string& working, const std::string& target,
                    std::int64_t working_size, std::int64_t target_size);

// The identifier with the number n in its last digits.
util::ObjectId TestId(int n);

// Drops the test databases of both stores.
void DropPassData(StoreClient& work, StoreClient& high);

// A field list of one entry, "title" at position 1, and one finished
// grouping task (group "G", enterprise "E") reading `source`, in the working
// database `db`.
void SeedFieldsAndTask(StoreClient& work, const util::ObjectId& task, const std::string& source,
                       const std::string& db = "work");

// Source records with the identifiers TestId(first) .. TestId(first+count-1)
// in the working database `db`, each with a tag record naming "title" and
// present in "bidding".
void SeedCarriable(StoreClient& work, StoreClient& high, const std::string& source, int first,
                   int count, const std::string& db = "work");

// The number of the task that SeedCarriableTask seeds: its identifier is
// TestId(kCarriableTask).
inline constexpr int kCarriableTask = 1'000'000;

// Drops the test databases of both stores, then seeds SeedFieldsAndTask's
// field list and task, TestId(kCarriableTask) reading "src", and
// SeedCarriable's `records` source records for it, from TestId(0) on.
void SeedCarriableTask(StoreClient& work, StoreClient& high, int records);

// The identifiers of the source records that carry the source mark.
std::vector<util::ObjectId> MarkedIds(StoreClient& work, const std::string& source);

// The identifiers of the target records.
std::vector<util::ObjectId> CarriedIds(StoreClient& high);

}  // namespace testsupport
