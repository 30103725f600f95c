// Seeds a small demo data set into a store for the README's run command: the
// field list, one finished grouping task, its source records with their tag
// records, and the target identifiers in "ovk"."bidding". With --later it
// instead waits until the first task carries its task mark, then a little
// longer, and adds a second finished task with records of its own, so that
// a later firing has something new to carry.
//
// Usage: kestrova_demo_seed HOST:PORT [--later]
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/store_client.h"

namespace {

using util::Document;
using util::ObjectId;

ObjectId Id(int n) {
  char hex[25];
  std::snprintf(hex, sizeof hex, "65a0000000000000%08x", n);
  return *ObjectId::FromHex(hex);
}

// A finished grouping task reading `source`, with `records` source records
// numbered from `first`, each tagged and present in "bidding".
void SeedTask(testsupport::StoreClient& store, int task, const std::string& group,
              const std::string& source, int first, int records) {
  store.Insert("work", "f_task",
               Document{{"_id", Id(task)},
                        {"s_stype", "group"},
                        {"s_status", "已完成"},
                        {"s_groupname", group},
                        {"s_entname", "demo-entity"},
                        {"s_sourceinfo", source},
                        {"i_givenum", records}});
  for (int n = first; n < first + records; ++n) {
    store.Insert("work", source, Document{{"_id", Id(n)}, {"s_grouptaskid", "1"}});
    Document taginfo{{"title", 1}};
    if (n % 2 == 0) taginfo.Set("budget", 1);
    store.Insert("work", "marked",
                 Document{{"_id", Id(n)},
                          {"v_taginfo", taginfo},
                          {"v_baseinfo", Document{{"title", "tender " + std::to_string(n)},
                                                  {"budget", 1000.0 * n},
                                                  {"internal_note", "left out"}}}});
    store.Insert("ovk", "bidding", Document{{"_id", Id(n)}});
  }
}

void SeedFirst(testsupport::StoreClient& store) {
  store.Drop("work");
  store.Drop("high");
  store.Drop("ovk");
  store.InsertMany("work", "high_fields",
                   {Document{{"name", "title"}, {"sort", 1}},
                    Document{{"name", "buyer"}, {"sort", 2}},
                    Document{{"name", "budget"}, {"sort", 3}}});
  SeedTask(store, 1, "demo-group", "demo_source", 10, 3);
}

void SeedLater(testsupport::StoreClient& store) {
  const Document first_marked{{"_id", Id(1)}, {"is_return_highdata", 1}};
  while (store.Count("work", "f_task", first_marked) == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::this_thread::sleep_for(std::chrono::seconds(12));
  SeedTask(store, 2, "demo-group-2", "demo_source_2", 20, 2);
  std::printf("demo: added task demo-group-2 with 2 source records; the next firing carries it\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool later = argc == 3 && std::string_view(argv[2]) == "--later";
  if (argc != 2 && !later) {
    std::fprintf(stderr, "usage: %s HOST:PORT [--later]\n", argv[0]);
    return 2;
  }
  try {
    testsupport::StoreClient store(argv[1]);
    store.WaitUntilUp(std::chrono::seconds(30));
    if (later) {
      SeedLater(store);
    } else {
      SeedFirst(store);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "seeding failed: %s\n", e.what());
    return 1;
  }
}
