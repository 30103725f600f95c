// Streamed reads: MgoSess describes one find or aggregation on a handle's
// client; Iter opens it as an MgoIter that decodes one record per Next.
//
// A description is used by the task that made it; it does not own its
// handle. An iterator owns its server-side cursor and keeps no reference to
// its description or handle (it shares the handle's client pool). Streamed
// reads take no slot of the handle's semaphore and never hold a pooled client
// between batches, so they cannot starve the one-call operations of the same
// handle, even with a pool of one client.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mongodb/bson_codec.h"
#include "mongodb/mongodb.h"
#include "util/value.h"

namespace mongodb {

// One server-side cursor of a find or an aggregation, walked batch by batch.
// Every server call checks a client out of the pool for that call alone and
// sends the command to the server that opened the cursor, so between batches
// the cursor holds only its current batch, its id and its namespace. Each
// call is refused, without being sent, once the given deadline has passed.
// Closing the server cursor is left to the owner (MgoIter).
class StreamCursor {
 public:
  explicit StreamCursor(ClientPool pool);
  StreamCursor(const StreamCursor&) = delete;
  StreamCursor& operator=(const StreamCursor&) = delete;

  // Picks a server, runs `command` (a "find" or "aggregate") on `db` there
  // and keeps the first batch. False with the reason in `error` when no
  // server is available or the command or its reply is refused.
  bool Open(const std::string& db, const bson_t* command, const Deadline& deadline,
            std::string* error);

  // The next record, fetching the next batch with "getMore" when the current
  // one is used up; nullptr at the end of the data or on any failure. The
  // record stays valid until the next call.
  const bson_t* Next(const Deadline& deadline);

  // Sends "killCursors" while the server cursor is still open; the outcome is
  // disregarded. Like a batch fetch it waits for a free client, so the
  // calling thread must not be holding one of the same pool.
  void Close(const Deadline& deadline);

 private:
  bool Run(const bson_t* command, const Deadline& deadline, bson_t* reply,
           std::string* error);
  bool TakeBatch(const char* batch_path, std::string* error);

  ClientPool pool_;
  std::uint32_t server_id_ = 0;
  std::string db_;
  std::string collection_;
  std::int64_t id_ = 0;
  // The reply that holds the current batch; batch_ walks its records.
  std::optional<Bson> reply_;
  bson_iter_t batch_{};
  bson_t record_{};
};

class MgoIter {
 public:
  MgoIter();
  ~MgoIter();
  MgoIter(MgoIter&&) noexcept;
  MgoIter& operator=(MgoIter&&) noexcept;

  // Empties `result` and refills it in place with the next record: true when
  // one was decoded; false at the end of the data, on a failure, or without
  // a cursor.
  bool Next(util::Document& result);
  // Makes `variable` hold a new Document with the next record; the Document
  // it held before is left as it was.
  bool Next(std::shared_ptr<util::Document>& variable);

  // Owned; closed (killCursors) when the data ends, on a failure, and when
  // the iterator is destroyed or assigned before its end.
  std::unique_ptr<StreamCursor> Cursor;
  // Bounds every batch fetch and the closing of Cursor.
  Deadline Ctx;

 private:
  // Reads one record and hands its decoded fields to `place`, also when the
  // decoding failed part way.
  bool Refill(const std::function<void(util::Document)>& place);
  void CloseCursor();
};

class MgoSess {
 public:
  std::string db;
  std::string coll;
  util::Value query;
  std::vector<std::string> sorts;
  util::Value fields;
  std::int64_t limit = 0;
  std::int64_t skip = 0;
  std::optional<util::List> pipe;
  util::Value all;
  MongodbSim* M = nullptr;

  MgoSess& DB(std::string name);
  MgoSess& C(std::string name);
  MgoSess& Find(util::Value q);
  MgoSess& Select(util::Value projection);

  // Opens the read: a find when `query` is set, else an aggregation when
  // `pipe` is set, else nothing is sent. A refused read is logged ("mgo find
  // err ..." / "mgo aggregate err ...") and yields an iterator without a
  // cursor. Raises util::Failure when detached or when the handle has no
  // client.
  MgoIter Iter();
};

}  // namespace mongodb
