// Seeds a small demo data set into a store for the README's run command: the
// field list, one finished grouping task, its source records with their tag
// records, and the target identifiers in "ovk"."bidding".
//
// Usage: kestrova_demo_seed HOST:PORT
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "tests/support/store_client.h"

namespace {

using util::Document;
using util::ObjectId;

ObjectId Id(int n) {
  char hex[25];
  std::snprintf(hex, sizeof hex, "65a0000000000000%08x", n);
  return *ObjectId::FromHex(hex);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOST:PORT\n", argv[0]);
    return 2;
  }
  try {
    testsupport::StoreClient store(argv[1]);
    store.WaitUntilUp(std::chrono::seconds(30));
    store.Drop("work");
    store.Drop("high");
    store.Drop("ovk");
    store.InsertMany("work", "high_fields",
                     {Document{{"name", "title"}, {"sort", 1}},
                      Document{{"name", "buyer"}, {"sort", 2}},
                      Document{{"name", "budget"}, {"sort", 3}}});
    store.Insert("work", "f_task",
                 Document{{"_id", Id(1)},
                          {"s_stype", "group"},
                          {"s_status", "已完成"},
                          {"s_groupname", "demo-group"},
                          {"s_entname", "demo-entity"},
                          {"s_sourceinfo", "demo_source"},
                          {"i_givenum", 3}});
    for (int n = 10; n < 13; ++n) {
      store.Insert("work", "demo_source", Document{{"_id", Id(n)}, {"s_grouptaskid", "1"}});
      Document taginfo{{"title", 1}};
      if (n != 11) taginfo.Set("budget", 1);
      store.Insert("work", "marked",
                   Document{{"_id", Id(n)},
                            {"v_taginfo", taginfo},
                            {"v_baseinfo", Document{{"title", "tender " + std::to_string(n)},
                                                    {"budget", 1000.0 * n},
                                                    {"internal_note", "left out"}}}});
      store.Insert("ovk", "bidding", Document{{"_id", Id(n)}});
    }
    std::printf("seeded %s: 1 task, 3 source records\n", argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "seeding failed: %s\n", e.what());
    return 1;
  }
}
