#include "mongodb/client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "util/failure.h"

namespace mongodb {

struct HeldClient {
  mongoc_client_pool_t* pool;
  mongoc_client_t* client;
  // The PooledClients that share the client.
  std::size_t holders;
  // The client's collection cache, once a one-call operation has looked it up.
  CollectionCache* cache = nullptr;
};

namespace {

// The clients this thread holds: at most one per pool. Each record has a
// place of its own, so that its PooledClients keep it by address while
// records of other pools come and go.
thread_local std::vector<std::unique_ptr<HeldClient>> held_clients;

// The takers of each pool's clients, served one at a time in the order in
// which they came: the library's pool wakes its waiters in no fixed order,
// so at most one taker of a pool waits inside it.
class Takers {
 public:
  mongoc_client_t* Take(mongoc_client_pool_t* pool) {
    // While nobody is in turn for any pool, a free client is taken at once:
    // there is no order to keep.
    if (queued_.load() == 0) {
      if (mongoc_client_t* client = mongoc_client_pool_try_pop(pool)) return client;
    }
    std::unique_lock lock(mu_);
    ++queued_;
    const std::uint64_t ticket = TurnsOf(pool).next_ticket++;
    changed_.wait(lock, [&] { return TurnsOf(pool).now_serving == ticket; });
    lock.unlock();
    // A free client is taken without waiting (which spares the pool's reading
    // of its wait settings); only when none is free does the taker wait in
    // the pool.
    mongoc_client_t* client = mongoc_client_pool_try_pop(pool);
    if (client == nullptr) client = mongoc_client_pool_pop(pool);
    lock.lock();
    --queued_;
    Turns& turns = TurnsOf(pool);
    if (++turns.now_serving == turns.next_ticket) {
      // Nobody waits for this pool: its entry goes, so that the entries stay
      // as few as the pools being taken from at once.
      turns = turns_.back();
      turns_.pop_back();
    } else {
      changed_.notify_all();
    }
    return client;
  }

  std::int64_t Waiting(mongoc_client_pool_t* pool) const {
    std::lock_guard lock(mu_);
    const auto found = std::find_if(turns_.begin(), turns_.end(),
                                    [pool](const Turns& turns) { return turns.pool == pool; });
    if (found == turns_.end()) return 0;
    return static_cast<std::int64_t>(found->next_ticket - found->now_serving);
  }

 private:
  struct Turns {
    mongoc_client_pool_t* pool;
    std::uint64_t next_ticket = 0;
    std::uint64_t now_serving = 0;
  };

  // The entry of `pool`, made when there is none; call with `mu_` held.
  Turns& TurnsOf(mongoc_client_pool_t* pool) {
    const auto found = std::find_if(turns_.begin(), turns_.end(),
                                    [pool](const Turns& turns) { return turns.pool == pool; });
    if (found != turns_.end()) return *found;
    turns_.push_back({pool});
    return turns_.back();
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Takers that hold a turn, of every pool; changed with `mu_` held.
  std::atomic<std::int64_t> queued_ = 0;
  // A vector rather than a map: it keeps its room, so taking a client
  // allocates nothing once the first takers have come.
  std::vector<Turns> turns_;
};

Takers& AllTakers() {
  static Takers takers;
  return takers;
}

}  // namespace

std::optional<std::string> NameRefusal(const std::string& db, const std::string& coll) {
  if (db.empty()) return "the database name is empty";
  if (db.find('.') != std::string::npos) return "the database name may not hold a '.'";
  if (coll.empty()) return "the collection name is empty";
  if (db.find('\0') != std::string::npos || coll.find('\0') != std::string::npos) {
    return "a database or collection name may not hold a NUL byte";
  }
  return std::nullopt;
}

namespace {

mongoc_collection_t* MakeCollection(mongoc_client_t* client, const std::string& db,
                                    const std::string& name) {
  if (const std::optional<std::string> refusal = NameRefusal(db, name)) {
    throw util::Failure(*refusal);
  }
  return mongoc_client_get_collection(client, db.c_str(), name.c_str());
}

}  // namespace

Collection::Collection(const PooledClient& client, const std::string& db, const std::string& name)
    : coll_(MakeCollection(client.get(), db, name)) {}

PooledClient::PooledClient(mongoc_client_pool_t* pool)
    : pool_(pool), client_(nullptr), held_(nullptr) {
  for (const std::unique_ptr<HeldClient>& held : held_clients) {
    if (held->pool == pool) {
      ++held->holders;
      client_ = held->client;
      held_ = held.get();
      return;
    }
  }
  // Room first, so that the client taken is always recorded.
  auto record = std::make_unique<HeldClient>(HeldClient{pool, nullptr, 1});
  held_clients.reserve(held_clients.size() + 1);
  client_ = record->client = AllTakers().Take(pool);
  held_ = record.get();
  held_clients.push_back(std::move(record));
}

CollectionCache*& PooledClient::cache() const { return held_->cache; }

PooledClient::~PooledClient() {
  if (--held_->holders > 0) return;
  held_clients.erase(std::find_if(
      held_clients.begin(), held_clients.end(),
      [this](const std::unique_ptr<HeldClient>& held) { return held.get() == held_; }));
  mongoc_client_pool_push(pool_, client_);
}

std::int64_t ClientWaiters(mongoc_client_pool_t* pool) { return AllTakers().Waiting(pool); }

mongoc_collection_t* CollectionCache::Get(mongoc_client_t* client, const std::string& db,
                                          const std::string& name) {
  ++uses_;
  for (Entry& entry : entries_) {
    if (entry.name == name && entry.db == db) {
      entry.last_used = uses_;
      return entry.coll.get();
    }
  }
  Entry made{db, name,
             {MakeCollection(client, db, name), mongoc_collection_destroy},
             uses_};
  if (entries_.size() < kCapacity) {
    entries_.push_back(std::move(made));
    return entries_.back().coll.get();
  }
  Entry& least_used = *std::min_element(
      entries_.begin(), entries_.end(),
      [](const Entry& a, const Entry& b) { return a.last_used < b.last_used; });
  least_used = std::move(made);
  return least_used.coll.get();
}

PoolOwner::PoolOwner() : caches_(std::make_unique<Caches>()) {}

void PoolOwner::operator()(mongoc_client_pool_t* pool) {
  // The collections belong to the pool's clients, which the pool destroys.
  caches_.reset();
  mongoc_client_pool_destroy(pool);
}

CollectionCache& PoolOwner::CacheOf(mongoc_client_t* client) {
  std::lock_guard lock(caches_->mu);
  auto& of_client = caches_->of_client;
  const auto found = std::find_if(of_client.begin(), of_client.end(),
                                  [client](const auto& cache) { return cache.first == client; });
  if (found != of_client.end()) return *found->second;
  of_client.emplace_back(client, std::make_unique<CollectionCache>());
  return *of_client.back().second;
}

CallClient::CallClient(const ClientPool& pool) {
  if (!pool) return;
  client_.emplace(pool.get());
  // A client held since an earlier call (an open streamed read pins it) has
  // its cache looked up already.
  CollectionCache*& recorded = client_->cache();
  if (recorded == nullptr) {
    if (PoolOwner* owner = std::get_deleter<PoolOwner>(pool)) {
      recorded = &owner->CacheOf(client_->get());
    }
  }
  cache_ = recorded;
}

CallClient::~CallClient() = default;

const PooledClient& CallClient::get() const {
  if (!client_) throw util::Failure(kNoClient);
  return *client_;
}

mongoc_collection_t* CallClient::CollectionOf(const std::string& db, const std::string& name,
                                              OpFailure& met) const {
  const PooledClient& client = get();
  if (const std::optional<std::string> refusal = NameRefusal(db, name)) {
    met = RequestFailure(*refusal);
    return nullptr;
  }
  if (cache_ != nullptr) return cache_->Get(client.get(), db, name);
  uncached_.emplace(client, db, name);
  return uncached_->get();
}

}  // namespace mongodb
