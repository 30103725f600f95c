// Streamed reads: MgoSess describes one find or aggregation on a handle's
// client; Iter opens it as an MgoIter that decodes one record per Next.
//
// A description is used by the task that made it; it does not own its
// handle. An iterator owns its cursor and keeps no reference to its
// description or handle (it shares the handle's client pool).
//
// An open cursor keeps its client, and with it the driver's session of the
// read, for its whole life, so that every batch is fetched under the session
// that opened the cursor. The client is pinned to the thread that opened the
// read: one-call operations of the same handle on that thread share it
// instead of taking another (see PooledClient and MongodbSim::OneCall), so a
// read held open while its task makes one-call operations cannot starve
// them, even with a pool of one client. Streamed reads take no slot of the
// handle's semaphore. An iterator must be used, and destroyed, on the thread
// that opened it.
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

// One driver cursor of a find or an aggregation with the client it runs on,
// taken (or shared, see PooledClient) when the cursor is made and given back
// when it is destroyed; destroying a cursor whose server side is still open
// closes it there (killCursors). Its first record is read as it opens, since
// the driver reports a refused read only then; afterwards it holds one batch
// at a time.
class StreamCursor {
 public:
  StreamCursor(ClientPool pool, const std::string& db, const std::string& coll);
  StreamCursor(const StreamCursor&) = delete;
  StreamCursor& operator=(const StreamCursor&) = delete;

  // Opens the find or the aggregation and reads its first record. False with
  // the driver's message in `error` when it is refused.
  bool Find(const bson_t* filter, const bson_t* opts, std::string* error);
  bool Aggregate(const bson_t* pipeline, const bson_t* opts, std::string* error);

  // The next record, fetching the next batch when the current one is used
  // up; nullptr at the end of the data or on a failure, which then leaves
  // the driver's message in `error`. The record stays valid until the next
  // call.
  const bson_t* Next(std::optional<std::string>& error);

 private:
  bool Start(mongoc_cursor_t* cursor, std::string* error);

  // Declared in the order of making: the cursor ends first, the client last.
  ClientPool pool_;
  PooledClient client_;
  Collection coll_;
  CursorPtr cursor_;
  // The record read as the cursor opened, until the first Next hands it out.
  const bson_t* first_ = nullptr;
  // The data ended as the cursor opened.
  bool empty_ = false;
};

class MgoIter {
 public:
  MgoIter();
  ~MgoIter();
  MgoIter(MgoIter&&) noexcept;
  MgoIter& operator=(MgoIter&&) noexcept;

  // Empties `result` and refills it in place with the next record: true when
  // one was decoded; false at the end of the data, on a failure, or without
  // a cursor. A cursor that fails, or a record that cannot be decoded, is
  // logged as "mgo cur err ...".
  bool Next(util::Document& result);
  // Makes `variable` hold a new Document with the next record; the Document
  // it held before is left as it was.
  bool Next(std::shared_ptr<util::Document>& variable);
  // Points `record` at the next record as the store sent it, checked to
  // decode as Next would decode it; it stays valid until the next call or
  // the iterator's end. True and false, and what is logged, as for Next.
  bool NextBson(const bson_t** record);

  // Whether the read failed rather than reached the end of its data: it
  // could not be opened, its cursor failed, a record could not be decoded,
  // or the deadline passed. The records after the failure were not read.
  bool Failed() const { return failed_; }
  // Whether the read could not be opened at all (logged as "mgo find err"
  // or "mgo aggregate err"), so that no record was read.
  bool Refused() const { return refused_; }

  // Owned; closed (killCursors while the server cursor is open) and its
  // client given back when the data ends, on a failure, and when the
  // iterator is destroyed or assigned before its end.
  std::unique_ptr<StreamCursor> Cursor;
  // Once it has passed, Next reads no further record and closes Cursor.
  Deadline Ctx;

 private:
  friend class MgoSess;

  // Reads one record and decodes it into the Document that `target` gives
  // (asked for only once a record has come), emptied first; what decoded
  // stays there also when the decoding failed part way.
  bool Refill(const std::function<util::Document&()>& target);
  // The next record of the cursor, nullptr when none came (the data ended
  // or the read failed, which has then been logged).
  const bson_t* Read();
  // Logs the failure of the read, closes the cursor and returns false.
  bool Fail(const std::string& message);
  void CloseCursor();

  bool failed_ = false;
  bool refused_ = false;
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
  // cursor; so is a database or collection name that NameRefusal refuses,
  // before any driver call. Raises util::Failure when detached or when the
  // handle has no client.
  MgoIter Iter();
};

}  // namespace mongodb
