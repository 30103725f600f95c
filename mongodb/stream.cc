/*
 * Turns an MgoSess into a find or an aggregation, opens it on a StreamCursor and hands its records
 * to MgoIter one at a time. Iter checks the names, encodes the request, checks the deadline and
 * opens the cursor, which reads its first record at once so that a refused read shows before an
 * iterator is returned. MgoIter::Read pulls each record from the cursor, and Refill and NextBson
 * decode or check it. Every failure goes through Fail, which logs, marks the iterator failed and
 * closes the cursor.
 */
#include "mongodb/stream.h"

#include <utility>

#include "util/failure.h"
#include "util/logger.h"

namespace mongodb {

namespace {

// Records per batch, for the first batch and every later one.
constexpr std::int32_t kBatchSize = 100;

void LogFailure(const char* label, const std::string& message) {
  util::WriteConsoleLine(util::OperandText(util::List{label, message}));
}

// "-x" sorts x descending, "+x" ascending, any other key ascending on the
// whole key; the keys keep their order of precedence.
void AppendSort(bson_t* out, const std::vector<std::string>& sorts) {
  bson_t sort;
  bson_append_document_begin(out, "sort", -1, &sort);
  for (const std::string& key : sorts) {
    std::string_view name = key;
    std::int32_t direction = 1;
    // Only one leading sign is stripped: "-age" appends age: -1, "+age" and "age" append age: 1,
    // and "--age" sorts "-age" descending.
    if (name.starts_with('-') || name.starts_with('+')) {
      direction = name.front() == '-' ? -1 : 1;
      name.remove_prefix(1);
    }
    bson_append_int32(&sort, name.data(), static_cast<int>(name.size()), direction);
  }
  bson_append_document_end(out, &sort);
}

// The filter and projection go out as they are: a projection that is not a
// document is left for the server to refuse; the driver takes only a
// document as the filter.
bool BuildFind(const MgoSess& sess, bson_t* filter, bson_t* opts, std::string* error) {
  const util::Document* query = sess.query.IfDocument();
  if (query == nullptr) {
    *error = std::string("the filter is ") + util::KindName(sess.query.kind()) +
             ", not a Document";
    return false;
  }
  if (!EncodeDocument(*query, filter, error)) return false;
  // A null projection adds nothing; any other value is written under "projection" whatever its
  // kind.
  if (!sess.fields.IsNull() && !EncodeValue("projection", sess.fields, opts, error)) {
    return false;
  }
  if (!sess.sorts.empty()) AppendSort(opts, sess.sorts);
  // Zero or negative skip and limit are left out, so a limit of 0 reads everything.
  if (sess.skip > 0) bson_append_int64(opts, "skip", -1, sess.skip);
  if (sess.limit > 0) bson_append_int64(opts, "limit", -1, sess.limit);
  bson_append_int32(opts, "batchSize", -1, kBatchSize);
  return true;
}

bool BuildAggregate(const MgoSess& sess, bson_t* pipeline, bson_t* opts, std::string* error) {
  // Iter calls this only when pipe is set, so the dereference holds.
  if (!EncodeValue("pipeline", util::Value(*sess.pipe), pipeline, error)) return false;
  bson_append_int32(opts, "batchSize", -1, kBatchSize);
  return true;
}

}  // namespace

// client_ takes its client from pool_, which is initialised first; cursor_ starts empty with the
// driver's destroy function as its deleter.
StreamCursor::StreamCursor(ClientPool pool, const std::string& db, const std::string& coll)
    : pool_(std::move(pool)),
      client_(pool_.get()),
      coll_(client_, db, coll),
      cursor_(nullptr, mongoc_cursor_destroy) {}

bool StreamCursor::Find(const bson_t* filter, const bson_t* opts, std::string* error) {
  return Start(mongoc_collection_find_with_opts(coll_.get(), filter, opts, nullptr), error);
}

bool StreamCursor::Aggregate(const bson_t* pipeline, const bson_t* opts, std::string* error) {
  return Start(
      mongoc_collection_aggregate(coll_.get(), MONGOC_QUERY_NONE, pipeline, opts, nullptr),
      error);
}

bool StreamCursor::Start(mongoc_cursor_t* cursor, std::string* error) {
  cursor_.reset(cursor);
  // A record found here is kept in first_; Next hands it out before calling mongoc_cursor_next
  // again, which would invalidate it.
  if (mongoc_cursor_next(cursor_.get(), &first_)) return true;
  first_ = nullptr;
  bson_error_t failure{};
  if (mongoc_cursor_error(cursor_.get(), &failure)) {
    *error = failure.message;
    return false;
  }
  // No record and no error means the data is empty; from then on Next returns nullptr without
  // calling the driver.
  empty_ = true;
  return true;
}

const bson_t* StreamCursor::Next(std::optional<std::string>& error) {
  if (first_ != nullptr) return std::exchange(first_, nullptr);
  // The driver reports a cursor advanced past its end as a failure.
  if (empty_) return nullptr;
  const bson_t* record = nullptr;
  if (mongoc_cursor_next(cursor_.get(), &record)) return record;
  bson_error_t failure{};
  // Leaving error unset while returning nullptr marks the end of the data.
  if (mongoc_cursor_error(cursor_.get(), &failure)) error = failure.message;
  return nullptr;
}

MgoIter::MgoIter() = default;

MgoIter::~MgoIter() { CloseCursor(); }

MgoIter::MgoIter(MgoIter&&) noexcept = default;

MgoIter& MgoIter::operator=(MgoIter&& other) noexcept {
  if (this != &other) {
    // Closing the old cursor first gives its client back before this iterator takes over the
    // other's cursor.
    CloseCursor();
    Cursor = std::move(other.Cursor);
    Ctx = other.Ctx;
    failed_ = other.failed_;
    refused_ = other.refused_;
  }
  return *this;
}

bool MgoIter::Next(util::Document& result) {
  return Refill([&]() -> util::Document& { return result; });
}

bool MgoIter::Next(std::shared_ptr<util::Document>& variable) {
  return Refill([&]() -> util::Document& {
    variable = std::make_shared<util::Document>();
    return *variable;
  });
}

bool MgoIter::NextBson(const bson_t** record) {
  *record = Read();
  if (*record == nullptr) return false;
  std::string error;
  // Clearing the pointer keeps the caller from seeing a record that failed the decoding check.
  if (!Decodable(*record, &error)) {
    *record = nullptr;
    return Fail(error);
  }
  return true;
}

const bson_t* MgoIter::Read() {
  if (!Cursor) return nullptr;
  // The deadline is checked before every record, even while the current batch still holds some.
  if (Ctx.Passed()) {
    Fail(kDeadlineExceeded);
    return nullptr;
  }
  std::optional<std::string> cursor_error;
  const bson_t* raw = Cursor->Next(cursor_error);
  if (cursor_error) {
    Fail(*cursor_error);
    return nullptr;
  }
  // At the end of the data the cursor closes and its client goes back; later calls stop at the
  // null Cursor check without failing.
  if (raw == nullptr) CloseCursor();
  return raw;
}

bool MgoIter::Refill(const std::function<util::Document&()>& target) {
  const bson_t* raw = Read();
  if (raw == nullptr) return false;
  std::string error;
  // target() runs only after a record has arrived, so at the end of the data the shared_ptr
  // overload leaves its variable unchanged.
  if (!DecodeDocument(raw, target(), &error)) return Fail(error);
  return true;
}

bool MgoIter::Fail(const std::string& message) {
  LogFailure("mgo cur err", message);
  failed_ = true;
  CloseCursor();
  return false;
}

void MgoIter::CloseCursor() { Cursor.reset(); }

MgoSess& MgoSess::DB(std::string name) {
  db = std::move(name);
  return *this;
}

MgoSess& MgoSess::C(std::string name) {
  coll = std::move(name);
  return *this;
}

MgoSess& MgoSess::Find(util::Value q) {
  query = std::move(q);
  return *this;
}

MgoSess& MgoSess::Select(util::Value projection) {
  fields = std::move(projection);
  return *this;
}

MgoIter MgoSess::Iter() {
  // DestoryMongoConn clears M, so an Iter on a detached description throws here.
  if (M == nullptr) throw util::Failure("the read description is detached from its handle");
  M->RequireClient();
  MgoIter iter;
  // When both query and pipe are set, the find wins.
  const bool find = !query.IsNull();
  // With neither set, the iterator has no cursor and is not failed; its Next returns false at
  // once.
  if (!find && !pipe) {
    iter.Ctx = M->Ctx;
    return iter;
  }
  Bson argument;  // the filter of a find, the pipeline of an aggregation
  Bson opts;
  std::string error;
  // Each refusal returns a fresh iterator marked failed and refused; iter is dropped.
  const auto refused = [&] {
    LogFailure(find ? "mgo find err" : "mgo aggregate err", error);
    MgoIter unopened;
    unopened.failed_ = true;
    unopened.refused_ = true;
    return unopened;
  };
  if (const std::optional<std::string> refusal = NameRefusal(db, coll)) {
    error = *refusal;
    return refused();
  }
  const bool built = find ? BuildFind(*this, argument.get(), opts.get(), &error)
                          : BuildAggregate(*this, argument.get(), opts.get(), &error);
  if (!built) return refused();
  if (M->Ctx.Passed()) {
    error = kDeadlineExceeded;
    return refused();
  }
  auto cursor = std::make_unique<StreamCursor>(M->C, db, coll);
  if (!(find ? cursor->Find(argument.get(), opts.get(), &error)
             : cursor->Aggregate(argument.get(), opts.get(), &error))) {
    // Destroying the cursor gives its client back before the refusal is logged.
    cursor.reset();
    return refused();
  }
  iter.Cursor = std::move(cursor);
  iter.Ctx = M->Ctx;
  return iter;
}

MgoSess MongodbSim::GetMgoConn() {
  MgoSess sess;
  sess.M = this;
  return sess;
}

void MongodbSim::DestoryMongoConn(MgoSess& ms) { ms.M = nullptr; }

}  // namespace mongodb
