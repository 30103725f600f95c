// The test store answers as MongoDB does where the job depends on it. These
// cases fail on a FerretDB built without the patches of third_party/ferretdb.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/store_client.h"
#include "tests/support/store_environment.h"
#include "util/value.h"

namespace {

using util::Document;
using util::Value;

const auto* const stores = testsupport::RegisterStores(1);

constexpr char kDb[] = "patches";

std::vector<std::string> Names(const std::vector<Document>& records) {
  std::vector<std::string> names;
  for (const Document& record : records) names.push_back(record.Find("name")->AsString());
  return names;
}

// MongoDB reads an `$exists` argument by its truth value: false, null and a
// numeric zero select the records without the field, anything else those
// with it.
TEST(StorePatches, ExistsReadsItsArgumentByTruthValue) {
  testsupport::StoreClient store(testsupport::Store().address());
  store.Drop(kDb);
  store.InsertMany(kDb, "exists", {Document{{"name", "with"}, {"f", 0}},
                                   Document{{"name", "with-null"}, {"f", Value()}},
                                   Document{{"name", "without"}}});
  const std::vector<std::string> present{"with", "with-null"};
  const std::vector<std::string> absent{"without"};
  struct Case {
    const char* what;
    Value argument;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"int32 0", Value(std::int32_t{0}), absent},
      {"int32 1", Value(std::int32_t{1}), present},
      {"false", Value(false), absent},
      {"true", Value(true), present},
      {"int64 0", Value(std::int64_t{0}), absent},
      {"int64 -3", Value(std::int64_t{-3}), present},
      {"double 0", Value(0.0), absent},
      {"double -0", Value(-0.0), absent},
      {"double 0.5", Value(0.5), present},
      {"null", Value(), absent},
      {"empty text", Value(""), present},
      {"document", Value(Document{}), present},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Document filter{{"f", Document{{"$exists", c.argument}}}};
    EXPECT_EQ(Names(store.FindAll(kDb, "exists", filter)), c.expected);
  }
}

// A find by "_id" goes through the "_id" index however large the collection
// is, instead of scanning the table.
TEST(StorePatches, FindByIdUsesTheIdIndex) {
  testsupport::StoreClient store(testsupport::Store().address());
  store.Drop(kDb);
  std::vector<Document> records;
  for (int n = 0; n < 10000; ++n) records.push_back(Document{{"_id", n}, {"n", n}});
  store.InsertMany(kDb, "big", records);
  const util::ObjectId probe = *util::ObjectId::FromHex("65a000000000000000001388");
  store.Insert(kDb, "big", Document{{"_id", probe}});

  for (const Value& id : {Value(probe), Value("a text id")}) {
    const Document reply = store.Command(
        kDb, Document{{"explain", Document{{"find", "big"}, {"filter", Document{{"_id", id}}}}},
                      {"verbosity", "queryPlanner"}});
    const std::string plan = util::FormatValue(Value(reply));
    SCOPED_TRACE(plan);
    EXPECT_NE(plan.find("USING INDEX"), std::string::npos);
    EXPECT_EQ(plan.find("SCAN"), std::string::npos);
  }
}

}  // namespace
