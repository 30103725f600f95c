// MongodbSim: the access layer's pool handle on one deployment and one
// database, with its one-call frame (OneCall). It owns its pooled client,
// its two deadlines and the semaphore that bounds its one-call store
// operations. A handle is filled by its creator, opened once with InitPool,
// and then shared read-only by every task; it is neither copied nor moved
// once opened. The client checkout is in client.h, the deadline in
// deadline.h, the streamed reads in stream.h.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "mongodb/bson_codec.h"
#include "mongodb/client.h"
#include "mongodb/deadline.h"
#include "mongodb/op_failure.h"
#include "mongodb/semaphore.h"
#include "util/scope_exit.h"
#include "util/value.h"

namespace mongodb {

class MgoSess;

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

// The largest pool size a handle takes (the driver counts its clients in 32
// bits).
inline constexpr std::int64_t kMaxPoolSize = std::numeric_limits<std::int32_t>::max();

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
  // FindBsonById of the record whose identifier is `id`: the same as
  // FindBsonById of its text, which always converts back to it.
  std::optional<OwnedBson> FindBsonById(const std::string& c, const util::ObjectId& id,
                                        util::Value& fields, OpFailure* failure = nullptr);
  // Whether FindBsonById of `id` gives a record, without copying it; nullopt
  // where it gives none. It logs and reports what FindBsonById does.
  std::optional<bool> FindsById(const std::string& c, const util::ObjectId& id,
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
  // UpdateById of the record whose identifier is `id`: the same as
  // UpdateById of the Value holding it.
  bool UpdateById(const std::string& c, const util::ObjectId& id, const SetWriter& set,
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
