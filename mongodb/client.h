// The client checkout of the access layer: the driver's client pool of a
// handle, the calling thread's client of it (PooledClient), the collections
// and cursors of a checked-out client, the collections a pool keeps for each
// of its clients (CollectionCache, PoolOwner), and the client of one one-call
// operation (CallClient). Every driver handle here is owned by one of these
// types and destroyed with it.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mongodb/op_failure.h"

namespace mongodb {

class CollectionCache;
// A thread's record of a client it holds, which that thread's PooledClients
// of the client's pool share.
struct HeldClient;

// Text of a store call through a handle that has no client.
inline constexpr const char* kNoClient = "the store handle has no client";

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
  // it, to read or to record; nullptr until one is recorded.
  CollectionCache*& cache() const;

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
  // Stays where it is while the thread holds the client.
  HeldClient* held_;
};

// How many threads are waiting to take a client of `pool`.
std::int64_t ClientWaiters(mongoc_client_pool_t* pool);

// Why the driver cannot be given `db` and `coll` as the names of a database
// and of one of its collections, nullopt when it can. The driver takes names
// as C strings, asserts on an empty collection name when it opens a read,
// and splits a read's "db.coll" at its first '.', so an empty name, one
// holding a NUL byte (at which the driver would silently cut it) and a
// database name holding a '.' (which would read another database) are
// refused here before any driver call, as requests refused for themselves.
// Every other rule on names is the store's.
std::optional<std::string> NameRefusal(const std::string& db, const std::string& coll);

// One collection of a checked-out client for the length of a scope; it must
// end before the client is given back. util::Failure when NameRefusal
// refuses the names.
class Collection {
 public:
  Collection(const PooledClient& client, const std::string& db, const std::string& name);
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
  // util::Failure when NameRefusal refuses the names.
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
  // call (one at a time). nullptr when NameRefusal refuses the names, with
  // `met` set to that refusal; util::Failure when the handle has no client.
  mongoc_collection_t* CollectionOf(const std::string& db, const std::string& name,
                                    OpFailure& met) const;

 private:
  std::optional<PooledClient> client_;
  CollectionCache* cache_ = nullptr;
  mutable std::optional<Collection> uncached_;
};

// A cursor of a checked-out client; it must end before the client is given
// back.
using CursorPtr = std::unique_ptr<mongoc_cursor_t, decltype(&mongoc_cursor_destroy)>;

}  // namespace mongodb
