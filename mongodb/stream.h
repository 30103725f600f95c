// Streamed reads: MgoSess describes one find or aggregation on a handle's
// client; Iter opens it as an MgoIter that decodes one record per Next.
//
// A description is used by the task that made it; it does not own its
// handle. An iterator owns its server-side cursor and keeps no reference to
// its description. Streamed reads take no slot of the handle's semaphore and
// never hold a pooled client between batches, so they cannot starve the
// one-call operations of the same handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mongodb/mongodb.h"
#include "util/value.h"

namespace mongodb {

class StreamCursor;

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

  std::unique_ptr<StreamCursor> Cursor;
  Deadline Ctx;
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

  // Opens the read; requires M set and its handle's client made.
  MgoIter Iter();
};

}  // namespace mongodb
