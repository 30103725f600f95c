// MongodbSim: the access layer's pool handle on one deployment and one
// database. It owns its pooled client, its two deadlines and the semaphore
// that bounds its one-call store operations. A handle is filled by its
// creator, opened once with InitPool, and then shared read-only by every
// task; it is neither copied nor moved once opened.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mongodb/bson_codec.h"
#include "mongodb/op_failure.h"
#include "mongodb/semaphore.h"
#include "util/scope_exit.h"
#include "util/value.h"

namespace mongodb {

class CollectionCache;
class MgoSess;

// A fixed instant after which store calls are refused.
struct Deadline {
  std::chrono::system_clock::time_point at{};
  bool set = false;

  static Deadline In(std::chrono::seconds from_now);
  bool Passed() const { return set && std::chrono::system_clock::now() >= at; }
};

// Text of a store call refused because its deadline has passed.
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// The library's client pool; destroyed with the handle. A pool that InitPool
// made also keeps its clients' collections (see PoolOwner).
using ClientPool = std::shared_ptr<mongoc_client_pool_t>;

// The calling thread's client of a pool for the length of a scope. A thread
// holds at most one client of a pool at a time: while it already holds one
// (an open streamed read pins its client for its whole life) every further
// PooledClient of that pool on the thread shares it. Otherwise a client is
// taken from the pool, the takers of one pool waiting in turn in the order in
// which they came, and it goes back to the pool when the thread's last
// PooledClient of that pool ends. Must end on the thread that made it.
class PooledClient {
 public:
  explicit PooledClient(mongoc_client_pool_t* pool);
  ~PooledClient();
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  mongoc_client_t* get() const { return client_; }

  // The collection cache recorded for the client while this thread holds
  // it; nullptr until one is recorded.
  CollectionCache* cache() const;
  void set_cache(CollectionCache* cache) const;

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

// How many threads are waiting to take a client of `pool`.
std::int64_t ClientWaiters(mongoc_client_pool_t* pool);

// The name as the driver takes it; util::Failure when it holds a NUL byte,
// which the driver would silently cut the name at.
const char* CheckedName(const std::string& name);

// One collection of a checked-out client for the length of a scope; it must
// end before the client is given back.
class Collection {
 public:
  Collection(const PooledClient& client, const std::string& db, const std::string& name)
      : coll_(mongoc_client_get_collection(client.get(), CheckedName(db), CheckedName(name))) {}
  ~Collection() { mongoc_collection_destroy(coll_); }
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  mongoc_collection_t* get() const { return coll_; }

 private:
  mongoc_collection_t* coll_;
};

// The collections of one pooled client, kept for the client's life so that a
// call does not make and destroy a collection each time: at most kCapacity
// of them, the least recently used given up first. Owns them; used only by
// the thread that holds the client.
class CollectionCache {
 public:
  static constexpr std::size_t kCapacity = 16;

  // The collection `name` of database `db` on `client`, made on first use;
  // util::Failure when a name holds a NUL byte.
  mongoc_collection_t* Get(mongoc_client_t* client, const std::string& db,
                           const std::string& name);

 private:
  struct Entry {
    std::string db;
    std::string name;
    std::unique_ptr<mongoc_collection_t, decltype(&mongoc_collection_destroy)> coll;
    std::uint64_t last_used;
  };
  std::vector<Entry> entries_;
  std::uint64_t uses_ = 0;
};

// The deleter of a pool that InitPool made: it owns one CollectionCache for
// each client of the pool, and destroys them before the pool. A pool makes
// at most its maximum size of clients and destroys none of them before it is
// destroyed itself (no minimum pool size is set), so the caches stay as many
// as the clients, and a client's cache lives exactly as long as the client.
class PoolOwner {
 public:
  PoolOwner();
  void operator()(mongoc_client_pool_t* pool);

  // The cache of `client`; thread-safe.
  CollectionCache& CacheOf(mongoc_client_t* client);

 private:
  struct Caches {
    std::mutex mu;
    std::vector<std::pair<mongoc_client_t*, std::unique_ptr<CollectionCache>>> of_client;
  };
  std::unique_ptr<Caches> caches_;
};

// The client of one one-call operation, checked out for the whole
// operation before it takes its slot; none when the handle has no client.
class CallClient {
 public:
  explicit CallClient(const ClientPool& pool);
  ~CallClient();
  CallClient(const CallClient&) = delete;
  CallClient& operator=(const CallClient&) = delete;

  // The checked-out client; util::Failure when the handle has none.
  const PooledClient& get() const;

  // The collection `name` of database `db` for the rest of the call: the
  // client's cached one when its pool keeps a cache, else one made for this
  // call (one at a time). util::Failure when the handle has no client or a
  // name holds a NUL byte.
  mongoc_collection_t* CollectionOf(const std::string& db, const std::string& name) const;

 private:
  std::optional<PooledClient> client_;
  CollectionCache* cache_ = nullptr;
  mutable std::optional<Collection> uncached_;
};

// The fields of an update's "$set" part, written straight as BSON.
class SetWriter {
 public:
  virtual ~SetWriter() = default;
  // Appends the fields to `set`; false, with the reason in `error`, when
  // they cannot be encoded.
  virtual bool Write(bson_t* set, std::string* error) const = 0;
};

// Initialises the driver once per process and silences its own logging, so
// that the console carries only this system's lines.
void InitDriver();

// The access layer's catch-all: call only from inside a catch handler.
void catch_();

class MongodbSim {
 public:
  std::string MongodbAddr;
  std::int64_t Size = 0;
  std::string DbName;
  ClientPool C;
  Deadline Ctx;
  Deadline ShortCtx;
  std::unique_ptr<FairSemaphore> pool;
  std::string UserName;
  std::string Password;
  std::string ReplSet;
  std::string AuthSource;
  bool Direct = false;

  MongodbSim() = default;
  MongodbSim(const MongodbSim&) = delete;
  MongodbSim& operator=(const MongodbSim&) = delete;

  // Builds the client settings from the fields, makes the semaphore and the
  // deadlines, and creates the client (which does not wait for a server). A
  // refusal is logged as "mgo init error: ..." and leaves C empty.
  void InitPool();

  // Takes one slot of the semaphore, waiting without limit.
  void Open();
  // Gives one slot back.
  void Close();

  // One-call operations: each runs inside OneCall. When `failure` is given,
  // it is set to what the call met: `failed` false when it succeeded (a find
  // that matches nothing succeeds), else the failure's text and whether the
  // store was unavailable. An unexpected failure that the catch-all stops is
  // reported with its message, the store counting as unavailable when the
  // handle has no client. What the operations return and log is the same
  // with or without `failure`.
  std::optional<util::List> Find(const std::string& c, util::Value& query,
                                 util::Value& order, util::Value& fields,
                                 bool single, std::int64_t start,
                                 std::int64_t limit, OpFailure* failure = nullptr);
  std::optional<util::Document> FindById(const std::string& c,
                                         const std::string& query,
                                         util::Value& fields,
                                         OpFailure* failure = nullptr);
  // FindById's record as the store sent it, not decoded: nullptr wherever
  // FindById gives an empty Document (a record that FindById could not
  // decode included), nullopt where it gives none. It logs and reports what
  // FindById does.
  std::optional<OwnedBson> FindBsonById(const std::string& c, const std::string& query,
                                        util::Value& fields, OpFailure* failure = nullptr);
  bool Update(const std::string& c, util::Value& q, util::Value& u, bool upsert,
              bool multi, OpFailure* failure = nullptr);
  bool UpdateById(const std::string& c, const util::Value& id, util::Value& set,
                  OpFailure* failure = nullptr);
  // Update and UpdateById with the update document {"$set": S}, S being the
  // fields that `set` writes (a refusal to write them counts as a failure to
  // encode), and for Update the filter already encoded: what reaches the
  // store, what is logged and what is returned are those of the operations
  // above given that filter and update document as Documents, the stamp of
  // the collection "user" included.
  bool Update(const std::string& c, const bson_t* filter, const SetWriter& set, bool upsert,
              bool multi, OpFailure* failure = nullptr);
  bool UpdateById(const std::string& c, const util::Value& id, const SetWriter& set,
                  OpFailure* failure = nullptr);
  std::string Save(const std::string& c, util::Value& doc);

  // Streamed reads.
  MgoSess GetMgoConn();
  void DestoryMongoConn(MgoSess& ms);

  // The client pool, or util::Failure when the handle has no client.
  mongoc_client_pool_t* RequireClient() const;

  // The one-call frame: the catch-all is armed first; the thread's client of
  // the handle is checked out (when the handle has one), then a slot is
  // taken; slot and client are given back on every way out (before the
  // catch-all writes); `work` is called with a CallClient, and the result is
  // `work`'s only when it finishes normally; otherwise `empty`.
  //
  // The client comes before the slot so that the streamed reads and one-call
  // operations of overlapping tasks cannot wait for each other in a circle:
  // a thread whose open stream pins a client waits only for a slot, a slot
  // holder already has its client and waits for nothing more, and a thread
  // waiting for a client holds neither. Hence no task waits for ever, however
  // many overlap, while the pool keeps at most Size clients.
  template <typename Result, typename Work>
  Result OneCall(Result empty, Work&& work);
  // The same; `work` is also given `failure` (never nullptr: the caller's,
  // else one of the frame's own), which starts empty and which an unexpected
  // failure fills as the operations above report it.
  template <typename Result, typename Work>
  Result OneCall(Result empty, OpFailure* failure, Work&& work);

 private:
  // An unexpected failure stopped by the frame; call only from inside a
  // catch handler.
  OpFailure UnexpectedFailure() const;
};

template <typename Result, typename Work>
Result MongodbSim::OneCall(Result empty, Work&& work) {
  return OneCall(std::move(empty), nullptr,
                 [&](const CallClient& client, OpFailure&) { return work(client); });
}

template <typename Result, typename Work>
Result MongodbSim::OneCall(Result empty, OpFailure* failure, Work&& work) {
  OpFailure own;
  OpFailure& met = failure != nullptr ? *failure : own;
  met = OpFailure{};
  Result result = std::move(empty);
  try {
    const CallClient client(C);
    Open();
    util::ScopeExit give_back([this] { Close(); });
    result = work(client, met);
  } catch (...) {
    met = UnexpectedFailure();
    catch_();
  }
  return result;
}

}  // namespace mongodb
