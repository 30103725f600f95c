// Runs one transfer pass over N source records (N from the command line,
// default 1000) between two FerretDB instances of its own, a working and a
// target store, and prints records per second, process CPU milliseconds per
// 1000 records and peak resident memory. It then seeds the same records
// afresh and carries them with a bare loop that makes the same four store
// requests per record directly through the driver (tag look-up, existence
// look-up, upsert, source mark), and prints the ratio pass time / bare time:
// what the pass costs beyond its store requests. Both runs are checked to
// have carried and marked all N records.
//
//   pass_bench 20000
#include <bson/bson.h>
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrova/pass.h"
#include "kestrova/startup.h"
#include "mongodb/bson_codec.h"
#include "mongodb/mongodb.h"
#include "tests/support/ferretdb.h"
#include "tests/support/store_client.h"
#include "util/value.h"

namespace {

using util::Document;
using util::ObjectId;

constexpr char kWorkDb[] = "work";
constexpr char kHighDb[] = "high";
constexpr char kOvkDb[] = "ovk";
constexpr char kSource[] = "src";
constexpr char kTarget[] = "carried";
constexpr char kExcluded[] = "s_raw";
constexpr std::int64_t kSeedChunk = 1000;
constexpr std::int32_t kBatchSize = 100;
constexpr std::int32_t kListedFields = 16;
// The fields each tag record names, and the mask they give over the field
// list f01 .. f16 at positions 1 .. 16.
const char* const kTagged[] = {"f01", "f03", "f07", "f12"};
constexpr std::int64_t kMask = (1 << 0) | (1 << 2) | (1 << 6) | (1 << 11);

using CollectionPtr = std::unique_ptr<mongoc_collection_t, decltype(&mongoc_collection_destroy)>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, decltype(&mongoc_cursor_destroy)>;

CollectionPtr CollectionOf(const testsupport::StoreClient& client, const char* db,
                           const char* coll) {
  return CollectionPtr(mongoc_client_get_collection(client.get(), db, coll),
                       mongoc_collection_destroy);
}

ObjectId Id(std::int64_t n) {
  char hex[25];
  std::snprintf(hex, sizeof hex, "65b00000%016llx", static_cast<unsigned long long>(n + 1));
  return *ObjectId::FromHex(hex);
}

std::string FieldName(std::int32_t position) {
  char name[8];
  std::snprintf(name, sizeof name, "f%02d", position);
  return name;
}

// About ten fields of a tender, one of them excluded from the target.
Document BaseInfo(std::int64_t n, const ObjectId& id) {
  return Document{
      {"id", id.Hex()},
      {"title", "tender " + std::to_string(n) + " for road maintenance works"},
      {"buyer", "city works department " + std::to_string(n % 97)},
      {"budget", 1000.0 * static_cast<double>(n % 500 + 1)},
      {"area", "north"},
      {"city", "city " + std::to_string(n % 31)},
      {"s_winner", "contractor " + std::to_string(n % 53)},
      {"i_bidopentime", std::int64_t{1700000000} + n},
      {"projectcode", "PC-" + std::to_string(100000 + n)},
      {"detail", std::string(300, 'd')},
      {kExcluded, std::string(100, 'r')},
  };
}

void SeedRecords(testsupport::StoreClient& work, testsupport::StoreClient& high,
                 std::int64_t count) {
  std::vector<Document> field_list;
  for (std::int32_t position = 1; position <= kListedFields; ++position) {
    field_list.push_back(Document{{"name", FieldName(position)}, {"sort", position}});
  }
  work.InsertMany(kWorkDb, "high_fields", field_list);
  work.Insert(kWorkDb, "f_task",
              Document{{"_id", Id(-1)},
                       {"s_stype", "group"},
                       {"s_status", "已完成"},
                       {"s_groupname", "bench-group"},
                       {"s_entname", "bench-entity"},
                       {"s_sourceinfo", kSource},
                       {"i_givenum", static_cast<std::int32_t>(count)}});

  Document taginfo;
  for (const char* name : kTagged) taginfo.Set(name, std::int32_t{1});
  std::vector<Document> sources, tags, bidding;
  for (std::int64_t n = 0; n < count; ++n) {
    const ObjectId id = Id(n);
    sources.push_back(Document{{"_id", id}, {"s_grouptaskid", "bench-task"}});
    tags.push_back(
        Document{{"_id", id}, {"v_taginfo", taginfo}, {"v_baseinfo", BaseInfo(n, id)}});
    bidding.push_back(Document{{"_id", id}, {"title", "tender " + std::to_string(n)}});
    if (static_cast<std::int64_t>(sources.size()) == kSeedChunk || n + 1 == count) {
      work.InsertMany(kWorkDb, kSource, sources);
      work.InsertMany(kWorkDb, "marked", tags);
      high.InsertMany(kOvkDb, "bidding", bidding);
      sources.clear();
      tags.clear();
      bidding.clear();
    }
  }
}

void DropAll(testsupport::StoreClient& work, testsupport::StoreClient& high) {
  work.Drop(kWorkDb);
  high.Drop(kHighDb);
  high.Drop(kOvkDb);
}

struct Carried {
  std::int64_t targets;
  std::int64_t marked;
};

Carried CountCarried(testsupport::StoreClient& work, testsupport::StoreClient& high) {
  return Carried{high.Count(kHighDb, kTarget),
                 work.Count(kWorkDb, kSource, Document{{"is_return_highdata", std::int32_t{1}}})};
}

std::unique_ptr<mongodb::MongodbSim> Open(const std::string& addr, const std::string& db) {
  auto handle = std::make_unique<mongodb::MongodbSim>();
  handle->MongodbAddr = addr;
  handle->Size = 5;
  handle->DbName = db;
  handle->InitPool();
  return handle;
}

struct Usage {
  double cpu_ms;
  long peak_kb;
};

Usage UsageNow() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return Usage{ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_maxrss};
}

// Sends standard error to /dev/null for its lifetime.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(STDERR_FILENO)) {
    const int null_fd = open("/dev/null", O_WRONLY);
    if (saved_ < 0 || null_fd < 0) throw std::runtime_error("cannot redirect standard error");
    std::fflush(stderr);
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

struct Timed {
  double seconds;
  double cpu_ms;
};

template <typename Work>
Timed Time(Work&& work) {
  const Usage before = UsageNow();
  const auto started = std::chrono::steady_clock::now();
  work();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  return Timed{took.count(), UsageNow().cpu_ms - before.cpu_ms};
}

void SetUpPassGlobals(const testsupport::FerretDb& working, const testsupport::FerretDb& target) {
  job::Mgo = Open(working.address(), kWorkDb);
  job::MgoH = Open(target.address(), kHighDb);
  job::MgoB = Open(target.address(), kOvkDb);
  job::bidddingConf = Document{{"db", kWorkDb}};
  job::biddingHConf = Document{{"db", kHighDb}, {"coll", kTarget}};
  job::noFields = kExcluded;
}

// The bare loop's driver state: the four collections it touches.
struct BareStores {
  CollectionPtr source;
  CollectionPtr marked;
  CollectionPtr bidding;
  CollectionPtr target;
};

// The first record of `coll` with identifier `id`, asked for as the pass's
// find by identifier asks; the cursor owns the record.
CursorPtr FindOneById(mongoc_collection_t* coll, const bson_oid_t& id, const bson_t** found) {
  mongodb::Bson filter, opts;
  BSON_APPEND_OID(filter.get(), "_id", &id);
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  CursorPtr cursor(mongoc_collection_find_with_opts(coll, filter.get(), opts.get(), nullptr),
                   mongoc_cursor_destroy);
  if (!mongoc_cursor_next(cursor.get(), found)) *found = nullptr;
  return cursor;
}

// The four requests for one source record; true when it was carried.
bool CarryBare(const BareStores& stores, const bson_t* record) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, record, "_id") || !BSON_ITER_HOLDS_OID(&it)) return false;
  const bson_oid_t info_id = *bson_iter_oid(&it);

  const bson_t* tag = nullptr;
  const CursorPtr tag_cursor = FindOneById(stores.marked.get(), info_id, &tag);
  bson_iter_t base_it;
  if (tag == nullptr || !bson_iter_init_find(&base_it, tag, "v_baseinfo") ||
      !BSON_ITER_HOLDS_DOCUMENT(&base_it)) {
    return false;
  }
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&base_it, &length, &data);
  bson_t base;
  if (!bson_init_static(&base, data, length)) return false;

  bson_iter_t id_it;
  if (!bson_iter_init_find(&id_it, &base, "id") || !BSON_ITER_HOLDS_UTF8(&id_it)) return false;
  const char* lookup = bson_iter_utf8(&id_it, nullptr);
  if (!bson_oid_is_valid(lookup, std::strlen(lookup))) return false;
  bson_oid_t target_id;
  bson_oid_init_from_string(&target_id, lookup);

  const bson_t* existing = nullptr;
  const CursorPtr bidding_cursor = FindOneById(stores.bidding.get(), target_id, &existing);
  if (existing == nullptr) return false;

  mongodb::Bson where, update, upsert;
  BSON_APPEND_OID(where.get(), "_id", &target_id);
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  bson_copy_to_excluding_noinit(&base, &set, kExcluded, nullptr);
  BSON_APPEND_INT64(&set, "field_bitvalue", kMask);
  BSON_APPEND_INT64(&set, "i_comeintime", std::time(nullptr));
  BSON_APPEND_INT64(&set, "i_updatetime", std::time(nullptr));
  bson_append_document_end(update.get(), &set);
  BSON_APPEND_BOOL(upsert.get(), "upsert", true);
  bson_error_t error;
  if (!mongoc_collection_update_one(stores.target.get(), where.get(), update.get(), upsert.get(),
                                    nullptr, &error)) {
    return false;
  }

  mongodb::Bson source_where, mark;
  BSON_APPEND_OID(source_where.get(), "_id", &info_id);
  bson_t mark_set;
  BSON_APPEND_DOCUMENT_BEGIN(mark.get(), "$set", &mark_set);
  BSON_APPEND_INT32(&mark_set, "is_return_highdata", 1);
  BSON_APPEND_INT64(&mark_set, "return_highdatetime", std::time(nullptr));
  bson_append_document_end(mark.get(), &mark_set);
  return mongoc_collection_update_one(stores.source.get(), source_where.get(), mark.get(),
                                      nullptr, nullptr, &error);
}

// Streams the source collection with a plain cursor and carries each record;
// the number of records carried.
std::int64_t RunBareLoop(const testsupport::StoreClient& work,
                         const testsupport::StoreClient& high) {
  const BareStores stores{CollectionOf(work, kWorkDb, kSource),
                          CollectionOf(work, kWorkDb, "marked"),
                          CollectionOf(high, kOvkDb, "bidding"),
                          CollectionOf(high, kHighDb, kTarget)};
  mongodb::Bson filter, opts;
  bson_t exists;
  BSON_APPEND_DOCUMENT_BEGIN(filter.get(), "s_grouptaskid", &exists);
  BSON_APPEND_INT32(&exists, "$exists", 1);
  bson_append_document_end(filter.get(), &exists);
  BSON_APPEND_INT32(opts.get(), "batchSize", kBatchSize);
  const CursorPtr cursor(
      mongoc_collection_find_with_opts(stores.source.get(), filter.get(), opts.get(), nullptr),
      mongoc_cursor_destroy);
  std::int64_t carried = 0;
  const bson_t* record = nullptr;
  while (mongoc_cursor_next(cursor.get(), &record)) {
    if (CarryBare(stores, record)) ++carried;
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) {
    throw std::runtime_error(std::string("source read: ") + error.message);
  }
  return carried;
}

bool Report(const char* run, const Carried& carried, std::int64_t count) {
  const bool whole = carried.targets == count && carried.marked == count;
  std::printf("%s carried:  %lld target records, %lld source records marked, of %lld: %s\n", run,
              static_cast<long long>(carried.targets), static_cast<long long>(carried.marked),
              static_cast<long long>(count), whole ? "all carried" : "INCOMPLETE");
  return whole;
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t count = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 1000;
  if (count <= 0 || count > INT32_MAX) {
    std::fprintf(stderr, "usage: %s [records > 0]\n", argv[0]);
    return 2;
  }
  try {
    testsupport::FerretDb working;
    testsupport::FerretDb target;
    testsupport::StoreClient work(working.address());
    testsupport::StoreClient high(target.address());

    SeedRecords(work, high, count);
    const long seeded_peak_kb = UsageNow().peak_kb;
    SetUpPassGlobals(working, target);
    const Timed pass = Time([] {
      const QuietStderr quiet;
      job::kestrova();
    });
    const long pass_peak_kb = UsageNow().peak_kb;
    const Carried pass_carried = CountCarried(work, high);

    DropAll(work, high);
    SeedRecords(work, high, count);
    std::int64_t bare_counted = 0;
    const Timed bare = Time([&] { bare_counted = RunBareLoop(work, high); });
    const Carried bare_carried = CountCarried(work, high);

    const double n = static_cast<double>(count);
    std::printf("records:                 %lld\n", static_cast<long long>(count));
    std::printf("pass time:               %.3f s\n", pass.seconds);
    std::printf("pass records per second: %.0f\n", n / pass.seconds);
    std::printf("pass CPU per 1000:       %.1f ms\n", pass.cpu_ms * 1000.0 / n);
    std::printf("peak RSS after seeding:  %ld KB\n", seeded_peak_kb);
    std::printf("peak RSS after pass:     %ld KB\n", pass_peak_kb);
    std::printf("bare time:               %.3f s\n", bare.seconds);
    std::printf("bare records per second: %.0f\n", n / bare.seconds);
    std::printf("bare CPU per 1000:       %.1f ms\n", bare.cpu_ms * 1000.0 / n);
    std::printf("pass time / bare time:   %.2f\n", pass.seconds / bare.seconds);
    const bool pass_whole = Report("pass", pass_carried, count);
    const bool bare_whole = Report("bare", bare_carried, count) && bare_counted == count;
    job::Mgo.reset();
    job::MgoH.reset();
    job::MgoB.reset();
    return pass_whole && bare_whole ? 0 : 1;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "pass_bench: %s\n", failure.what());
    return 1;
  }
}
