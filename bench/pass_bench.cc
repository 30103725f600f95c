// Measures the transfer pass against the driver's own floor. For each record
// count it runs rounds of one transfer pass over that many source records
// and, at the same time, a bare loop that carries the same records with the
// same four store requests per record made directly through the driver (tag
// look-up, existence look-up, upsert, source mark). Each run has a process
// and a processor of its own and two FerretDB instances of its own (a
// working and a target store), seeded afresh before every round; both runs
// are checked to have carried and marked every record. It reports, per
// count: records per second, client CPU (user and system, every thread of
// the run's process) per record for the pass and for the bare loop, their
// ratio (the median of the rounds' ratios), and each run's peak resident
// memory.
//
// Peak memory is measured per run: each count's rounds run in a child
// process of their own, each run in a child of that, and the kernel's
// high-water mark (VmHWM) is reset through /proc/self/clear_refs just before
// each run, so that neither seeding nor another count counts.
//
// A run takes a few seconds at a thousand records and minutes at tens of
// thousands, so each count may have rounds of its own: the medians of short
// runs need more of them to settle.
//
//   pass_bench --records 1000,20000 [--records N ...] [--rounds R[,R...]]
#include <bson/bson.h>
#include <fcntl.h>
#include <malloc.h>
#include <mongoc/mongoc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrova/pass.h"
#include "kestrova/startup.h"
#include "mongodb/bson_codec.h"
#include "mongodb/mongodb.h"
#include "tests/support/ferretdb.h"
#include "tests/support/store_client.h"
#include "tests/support/store_handle.h"
#include "util/text.h"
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
// The pool size of every handle, and of the bare loop's driver pools.
constexpr std::int64_t kPoolSize = 5;
constexpr std::int32_t kListedFields = 16;
// The fields each tag record names, and the mask they give over the field
// list f01 .. f16 at positions 1 .. 16.
const char* const kTagged[] = {"f01", "f03", "f07", "f12"};
constexpr std::int64_t kMask = (1 << 0) | (1 << 2) | (1 << 6) | (1 << 11);

using CollectionPtr = std::unique_ptr<mongoc_collection_t, decltype(&mongoc_collection_destroy)>;
using mongodb::CursorPtr;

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

// Process CPU time, user and system, of every thread so far.
double CpuMsNow() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A "Vm...:" figure of /proc/self/status, in KiB.
long StatusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

// Sets the peak resident memory back to what is resident now.
void ResetPeakRss() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.close();
  if (!clear_refs) {
    throw std::runtime_error("cannot reset the peak RSS through /proc/self/clear_refs");
  }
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
  // Resident memory when the run began, and its peak during the run.
  long start_kb;
  long peak_kb;
};

// Runs `work` with its clock, CPU and peak resident memory measured. What
// seeding freed goes back to the system first, so that the run starts from
// what is still in use.
template <typename Work>
Timed Time(Work&& work) {
  malloc_trim(0);
  ResetPeakRss();
  const long start_kb = StatusKb("VmRSS");
  const double cpu_before = CpuMsNow();
  const auto started = std::chrono::steady_clock::now();
  work();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  return Timed{took.count(), CpuMsNow() - cpu_before, start_kb, StatusKb("VmHWM")};
}

void SetUpPassGlobals(const testsupport::FerretDb& working, const testsupport::FerretDb& target) {
  job::Mgo = testsupport::OpenHandle(working.address(), kWorkDb, kPoolSize);
  job::MgoH = testsupport::OpenHandle(target.address(), kHighDb, kPoolSize);
  job::MgoB = testsupport::OpenHandle(target.address(), kOvkDb, kPoolSize);
  job::bidddingConf = Document{{"db", kWorkDb}};
  job::biddingHConf = Document{{"db", kHighDb}, {"coll", kTarget}};
  job::noFields = kExcluded;
}

// One client of a driver pool set up as the pass's handles set theirs up,
// taken for the whole bare loop (the pass's streamed read likewise holds one
// client of the working handle for a whole task).
class BarePoolClient {
 public:
  explicit BarePoolClient(const std::string& address)
      : pool_(NewPool(address), mongoc_client_pool_destroy),
        client_(mongoc_client_pool_pop(pool_.get())) {}
  ~BarePoolClient() { mongoc_client_pool_push(pool_.get(), client_); }
  BarePoolClient(const BarePoolClient&) = delete;
  BarePoolClient& operator=(const BarePoolClient&) = delete;

  CollectionPtr CollectionOf(const char* db, const char* coll) const {
    return CollectionPtr(mongoc_client_get_collection(client_, db, coll),
                         mongoc_collection_destroy);
  }

 private:
  static mongoc_client_pool_t* NewPool(const std::string& address) {
    const std::string text = "mongodb://" + address +
                             "/?connectTimeoutMS=3000&maxPoolSize=" + std::to_string(kPoolSize) +
                             "&directConnection=false"
                             "&maxIdleTimeMS=7200000";
    std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)> uri(
        mongoc_uri_new(text.c_str()), mongoc_uri_destroy);
    mongoc_client_pool_t* pool = mongoc_client_pool_new(uri.get());
    if (pool == nullptr) throw std::runtime_error("cannot make a client pool for " + address);
    mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);
    mongoc_client_pool_max_size(pool, static_cast<std::uint32_t>(kPoolSize));
    return pool;
  }

  std::unique_ptr<mongoc_client_pool_t, decltype(&mongoc_client_pool_destroy)> pool_;
  mongoc_client_t* client_;
};

// The bare loop's driver state: the four collections it touches.
struct BareStores {
  CollectionPtr source;
  CollectionPtr marked;
  CollectionPtr bidding;
  CollectionPtr target;
};

// The first record of `coll` with identifier `id`, asked for exactly as the
// pass's find by identifier asks (an empty projection included); the cursor
// owns the record.
CursorPtr FindOneById(mongoc_collection_t* coll, const bson_oid_t& id, const bson_t** found) {
  mongodb::Bson filter, opts;
  BSON_APPEND_OID(filter.get(), "_id", &id);
  bson_t projection;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "projection", &projection);
  bson_append_document_end(opts.get(), &projection);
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
// the number of records carried. Kept out of line so that profiles show it.
[[gnu::noinline]] std::int64_t RunBareLoop(const testsupport::FerretDb& working,
                                           const testsupport::FerretDb& target) {
  const BarePoolClient work(working.address());
  const BarePoolClient high(target.address());
  const BareStores stores{work.CollectionOf(kWorkDb, kSource),
                          work.CollectionOf(kWorkDb, "marked"),
                          high.CollectionOf(kOvkDb, "bidding"),
                          high.CollectionOf(kHighDb, kTarget)};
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

// What one count's child process measured over its rounds: per run the
// lowest CPU and the best records per second (what the loop costs when the
// machine's other work interferes least), the highest peak memory, and each
// round's CPU ratio. A round runs the pass and the bare loop at the same
// time, so the median of the rounds' ratios is the steadier figure: the
// lowest CPUs of the two runs may come from rounds that met different
// interference.
constexpr int kMaxRounds = 31;
struct Measured {
  std::int64_t records;
  int rounds;
  Timed pass;
  Timed bare;
  double ratios[kMaxRounds];
  bool carried_all;
};

bool CarriedAll(const Carried& carried, std::int64_t count) {
  return carried.targets == count && carried.marked == count;
}

// Keeps the best of `run` in `best`: least time and CPU, most memory.
void Keep(const Timed& run, bool first, Timed& best) {
  if (first) {
    best = run;
    return;
  }
  best.seconds = std::min(best.seconds, run.seconds);
  best.cpu_ms = std::min(best.cpu_ms, run.cpu_ms);
  if (run.peak_kb > best.peak_kb) {
    best.peak_kb = run.peak_kb;
    best.start_kb = run.start_kb;
  }
}

// The CPU that the machine's other work leaves to a loop drifts by more
// than the difference being measured, over seconds and minutes alike, and
// it drifts alike on every processor. So the pass and the bare loop of a
// round run at the same time, each in a process of its own on a processor
// of its own against a pair of stores of its own, with the stores on the
// remaining processors: a process moved between processors, or sharing one
// with a store's threads, would vary its CPU per record as much again.
// Run `lane` uses processor `lane` and store pair `lane`; the pass and the
// bare loop swap lanes every round, so that neither always has the same.
constexpr int kLanes = 2;

// Binds the calling thread, and every thread or process it starts from now
// on, to processors `first` to `last`.
void RunOn(int first, int last) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    throw std::runtime_error("cannot bind the benchmark to its processors");
  }
}

// A working and a target store.
struct StorePair {
  testsupport::FerretDb working;
  testsupport::FerretDb target;
};

// Forks a child that runs `body` and exits with its status: 0 when `body`
// returned true, 1 when it returned false or threw (the child says why).
// Nothing of the driver may be live in the calling process: a child of a
// process with driver threads could not use the driver.
template <typename Body>
pid_t ForkRunning(const char* what, Body&& body) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("cannot fork");
  if (child == 0) {
    int status = 1;
    try {
      status = body() ? 0 : 1;
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "pass_bench: %s: %s\n", what, failure.what());
    }
    std::fflush(nullptr);
    _exit(status);
  }
  return child;
}

// Waits for `child`; true when it exited with status 0.
bool Succeeded(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child process that sends one plain value back through a pipe.
struct Reporting {
  pid_t pid;
  int channel;
};

// Forks, as ForkRunning does, a child that runs `body` and sends back the
// T it returns.
template <typename T, typename Body>
Reporting ForkReporting(const char* what, Body&& body) {
  int channel[2];
  if (pipe(channel) != 0) throw std::runtime_error("cannot make a pipe");
  const pid_t pid = ForkRunning(what, [&] {
    close(channel[0]);
    const T value = body();
    return write(channel[1], &value, sizeof value) == sizeof value;
  });
  close(channel[1]);
  return Reporting{pid, channel[0]};
}

// What `child` sent, once it has ended; nullopt when it failed.
template <typename T>
std::optional<T> Received(const Reporting& child) {
  T value{};
  const bool received = read(child.channel, &value, sizeof value) == sizeof value;
  close(child.channel);
  if (!Succeeded(child.pid) || !received) return std::nullopt;
  return value;
}

// Drops both pairs' data and seeds `count` records into each, the two at
// once, in processes of their own, so that the measuring processes' memory
// does not depend on the count.
void SeedPairs(const StorePair (&pairs)[kLanes], std::int64_t count) {
  pid_t seeders[kLanes];
  for (int lane = 0; lane < kLanes; ++lane) {
    seeders[lane] = ForkRunning("seeding", [&pairs, lane, count] {
      testsupport::StoreClient work(pairs[lane].working.address());
      testsupport::StoreClient high(pairs[lane].target.address());
      DropAll(work, high);
      SeedRecords(work, high, count);
      return true;
    });
  }
  bool seeded = true;
  for (const pid_t seeder : seeders) seeded = Succeeded(seeder) && seeded;
  if (!seeded) throw std::runtime_error("seeding the stores failed");
}

// What a measuring process sends back: its run, and whether it carried and
// marked every record.
struct Outcome {
  Timed timed;
  bool carried_all;
};

// Starts a measuring process: once set up, it waits for the round's start
// (the closing of the gate pipe), measures its run, counts what was carried
// and sends its Outcome. `setup` makes what is not measured and returns the
// run to measure, which returns whether every record was carried.
template <typename Setup>
Reporting StartRunner(const char* what, int processor, const int (&gate)[2],
                      const StorePair& pair, std::int64_t count, Setup&& setup) {
  return ForkReporting<Outcome>(what, [&] {
    close(gate[1]);
    if (processor >= 0) RunOn(processor, processor);
    auto run = setup();
    char started = 0;
    if (read(gate[0], &started, 1) != 0) throw std::runtime_error("the round's start was lost");
    Outcome outcome{};
    bool counted_all = false;
    outcome.timed = Time([&] { counted_all = run(); });
    testsupport::StoreClient work(pair.working.address());
    testsupport::StoreClient high(pair.target.address());
    outcome.carried_all = counted_all && CarriedAll(CountCarried(work, high), count);
    return outcome;
  });
}

// Rounds of one pass and one bare loop each, run at the same time over
// `count` records seeded afresh into both store pairs before every round.
Measured MeasureCount(std::int64_t count, int rounds) {
  const int processors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  const bool pinned = processors >= 2 * kLanes;
  if (pinned) RunOn(kLanes, processors - 1);
  const StorePair pairs[kLanes];
  if (pinned) RunOn(0, kLanes - 1);

  Measured measured{count, rounds, {}, {}, {}, true};
  for (int round = 0; round < rounds; ++round) {
    SeedPairs(pairs, count);
    const int pass_lane = round % kLanes;
    const int bare_lane = (round + 1) % kLanes;
    int gate[2];
    if (pipe(gate) != 0) throw std::runtime_error("cannot make a pipe");
    const StorePair& pass_pair = pairs[pass_lane];
    const StorePair& bare_pair = pairs[bare_lane];
    const Reporting pass_runner = StartRunner(
        "the pass", pinned ? pass_lane : -1, gate, pass_pair, count, [&pass_pair] {
          SetUpPassGlobals(pass_pair.working, pass_pair.target);
          return [] {
            const QuietStderr quiet;
            job::kestrova();
            return true;
          };
        });
    const Reporting bare_runner = StartRunner(
        "the bare loop", pinned ? bare_lane : -1, gate, bare_pair, count, [&bare_pair, count] {
          return [&bare_pair, count] {
            return RunBareLoop(bare_pair.working, bare_pair.target) == count;
          };
        });
    close(gate[0]);
    close(gate[1]);
    const std::optional<Outcome> pass = Received<Outcome>(pass_runner);
    const std::optional<Outcome> bare = Received<Outcome>(bare_runner);
    if (!pass || !bare) throw std::runtime_error("a measured run failed");
    Keep(pass->timed, round == 0, measured.pass);
    Keep(bare->timed, round == 0, measured.bare);
    measured.ratios[round] = pass->timed.cpu_ms / bare->timed.cpu_ms;
    measured.carried_all = measured.carried_all && pass->carried_all && bare->carried_all;
  }
  return measured;
}

// Measures `count` in a child process, so that each count starts from a
// fresh process; nullopt when the child failed (it has said why).
std::optional<Measured> MeasureInChild(std::int64_t count, int rounds) {
  const std::string what = std::to_string(count) + " records";
  return Received<Measured>(
      ForkReporting<Measured>(what.c_str(), [count, rounds] { return MeasureCount(count, rounds); }));
}

struct Options {
  std::vector<std::int64_t> counts;
  // The rounds of each count in order; the last also for every later count.
  std::vector<int> rounds{5};

  int RoundsOf(std::size_t count_index) const {
    return rounds[std::min(count_index, rounds.size() - 1)];
  }
};

// A whole number from `lo` to `hi`, or nullopt.
std::optional<long long> Number(const std::string& text, long long lo, long long hi) {
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || n < lo || n > hi) return std::nullopt;
  return n;
}

// The counts of every --records flag (each a comma-separated list, 1000
// when none is given) and the rounds of --rounds (a comma-separated list);
// nullopt when the command line is malformed.
std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 == argc) return std::nullopt;
    const std::string value = argv[++i];
    if (flag == "--rounds") {
      options.rounds.clear();
      for (const std::string& piece : util::SplitAtCommas(value)) {
        const std::optional<long long> rounds = Number(piece, 1, kMaxRounds);
        if (!rounds) return std::nullopt;
        options.rounds.push_back(static_cast<int>(*rounds));
      }
      if (options.rounds.empty()) return std::nullopt;
      continue;
    }
    if (flag != "--records") return std::nullopt;
    for (const std::string& piece : util::SplitAtCommas(value)) {
      const std::optional<long long> n = Number(piece, 1, INT32_MAX);
      if (!n) return std::nullopt;
      options.counts.push_back(*n);
    }
  }
  if (options.counts.empty()) options.counts.push_back(1000);
  return options;
}

double MedianRatio(const Measured& m) {
  std::vector<double> ratios(m.ratios, m.ratios + m.rounds);
  std::sort(ratios.begin(), ratios.end());
  const std::size_t middle = ratios.size() / 2;
  return ratios.size() % 2 == 1 ? ratios[middle] : (ratios[middle - 1] + ratios[middle]) / 2;
}

void PrintMeasured(const Measured& m) {
  const double n = static_cast<double>(m.records);
  const double pass_us = m.pass.cpu_ms * 1000.0 / n;
  const double bare_us = m.bare.cpu_ms * 1000.0 / n;
  std::printf("%8lld %11.0f %11.0f %13.1f %13.1f %9.3f %14ld %12ld %14ld  %s",
              static_cast<long long>(m.records), n / m.pass.seconds, n / m.bare.seconds, pass_us,
              bare_us, MedianRatio(m), m.pass.peak_kb, m.pass.peak_kb - m.pass.start_kb,
              m.bare.peak_kb, m.carried_all ? "all carried" : "INCOMPLETE");
  for (int round = 0; round < m.rounds; ++round) std::printf(" %.3f", m.ratios[round]);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s [--records N[,N...]]... [--rounds R[,R...]]   (N > 0, default "
                 "1000; R from 1 to %d, default 5, one per count, the last for every later "
                 "count)\n",
                 argv[0], kMaxRounds);
    return 2;
  }
  std::printf(
      "Lowest CPU and best rate of each count's rounds, median of the rounds' CPU ratios, highest "
      "peak RSS.\n");
  std::printf("%8s %11s %11s %13s %13s %9s %14s %12s %14s  %s\n", "records", "pass rec/s",
              "bare rec/s", "pass CPU/rec", "bare CPU/rec", "CPU ratio", "pass peak RSS",
              "pass growth", "bare peak RSS", "outcome, CPU ratio of each round");
  std::printf("%8s %11s %11s %13s %13s %9s %14s %12s %14s\n", "", "", "", "(us)", "(us)",
              "pass/bare", "(KiB)", "(KiB)", "(KiB)");
  bool whole = true;
  for (std::size_t i = 0; i < options->counts.size(); ++i) {
    const std::int64_t count = options->counts[i];
    try {
      const std::optional<Measured> measured = MeasureInChild(count, options->RoundsOf(i));
      if (!measured) {
        whole = false;
        continue;
      }
      PrintMeasured(*measured);
      std::fflush(stdout);
      whole = whole && measured->carried_all;
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "pass_bench: %s\n", failure.what());
      return 1;
    }
  }
  return whole ? 0 : 1;
}
