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

void AppendText(bson_t* out, const char* key, const std::string& text) {
  bson_append_utf8(out, key, -1, text.data(), static_cast<int>(text.size()));
}

// "-x" sorts x descending, "+x" ascending, any other key ascending on the
// whole key; the keys keep their order of precedence.
void AppendSort(bson_t* out, const std::vector<std::string>& sorts) {
  bson_t sort;
  bson_append_document_begin(out, "sort", -1, &sort);
  for (const std::string& key : sorts) {
    std::string_view name = key;
    std::int32_t direction = 1;
    if (name.starts_with('-') || name.starts_with('+')) {
      direction = name.front() == '-' ? -1 : 1;
      name.remove_prefix(1);
    }
    bson_append_int32(&sort, name.data(), static_cast<int>(name.size()), direction);
  }
  bson_append_document_end(out, &sort);
}

// The filter and projection go out as they are: a value that is not a
// document is left for the server to refuse.
bool BuildFind(const MgoSess& sess, bson_t* out, std::string* error) {
  AppendText(out, "find", sess.coll);
  if (!EncodeValue("filter", sess.query, out, error)) return false;
  if (!sess.fields.IsNull() && !EncodeValue("projection", sess.fields, out, error)) {
    return false;
  }
  if (!sess.sorts.empty()) AppendSort(out, sess.sorts);
  if (sess.skip > 0) bson_append_int64(out, "skip", -1, sess.skip);
  if (sess.limit > 0) bson_append_int64(out, "limit", -1, sess.limit);
  bson_append_int32(out, "batchSize", -1, kBatchSize);
  return true;
}

bool BuildAggregate(const MgoSess& sess, bson_t* out, std::string* error) {
  AppendText(out, "aggregate", sess.coll);
  if (!EncodeValue("pipeline", util::Value(*sess.pipe), out, error)) return false;
  bson_t cursor;
  bson_append_document_begin(out, "cursor", -1, &cursor);
  bson_append_int32(&cursor, "batchSize", -1, kBatchSize);
  bson_append_document_end(out, &cursor);
  return true;
}

}  // namespace

StreamCursor::StreamCursor(ClientPool pool) : pool_(std::move(pool)) {}

bool StreamCursor::Open(const std::string& db, const bson_t* command,
                        const Deadline& deadline, std::string* error) {
  if (deadline.Passed()) {
    *error = kDeadlineExceeded;
    return false;
  }
  {
    PooledClient client(pool_.get());
    bson_error_t failure{};
    mongoc_server_description_t* server =
        mongoc_client_select_server(client.get(), false, nullptr, &failure);
    if (server == nullptr) {
      *error = failure.message;
      return false;
    }
    server_id_ = mongoc_server_description_id(server);
    mongoc_server_description_destroy(server);
  }
  db_ = db;
  reply_.emplace();
  return Run(command, deadline, reply_->get(), error) && TakeBatch("cursor.firstBatch", error);
}

const bson_t* StreamCursor::Next(const Deadline& deadline) {
  while (!bson_iter_next(&batch_)) {
    if (id_ == 0) return nullptr;
    Bson get_more;
    bson_append_int64(get_more.get(), "getMore", -1, id_);
    AppendText(get_more.get(), "collection", collection_);
    bson_append_int32(get_more.get(), "batchSize", -1, kBatchSize);
    // The spent batch goes before the next one arrives.
    reply_.emplace();
    std::string ignored;
    if (!Run(get_more.get(), deadline, reply_->get(), &ignored) ||
        !TakeBatch("cursor.nextBatch", &ignored)) {
      return nullptr;
    }
  }
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  if (!BSON_ITER_HOLDS_DOCUMENT(&batch_)) return nullptr;
  bson_iter_document(&batch_, &length, &data);
  if (!bson_init_static(&record_, data, length)) return nullptr;
  return &record_;
}

void StreamCursor::Close(const Deadline& deadline) {
  if (id_ == 0) return;
  Bson kill;
  AppendText(kill.get(), "killCursors", collection_);
  bson_t cursors;
  bson_append_array_begin(kill.get(), "cursors", -1, &cursors);
  bson_append_int64(&cursors, "0", -1, id_);
  bson_append_array_end(kill.get(), &cursors);
  Bson reply;
  std::string ignored;
  Run(kill.get(), deadline, reply.get(), &ignored);
  id_ = 0;
}

bool StreamCursor::Run(const bson_t* command, const Deadline& deadline, bson_t* reply,
                       std::string* error) {
  if (deadline.Passed()) {
    *error = kDeadlineExceeded;
    return false;
  }
  PooledClient client(pool_.get());
  bson_error_t failure{};
  if (!mongoc_client_command_simple_with_server_id(client.get(), db_.c_str(), command,
                                                   nullptr, server_id_, reply, &failure)) {
    *error = failure.message;
    return false;
  }
  return true;
}

// Keeps the reply's cursor id and namespace and positions batch_ before the
// first record of the batch at `batch_path`.
bool StreamCursor::TakeBatch(const char* batch_path, std::string* error) {
  bson_iter_t top;
  bson_iter_t field;
  const auto find = [&](const char* path) {
    return bson_iter_init(&top, reply_->get()) && bson_iter_find_descendant(&top, path, &field);
  };
  if (!find("cursor.id") || !BSON_ITER_HOLDS_NUMBER(&field)) {
    *error = "the reply holds no cursor id";
    return false;
  }
  id_ = bson_iter_as_int64(&field);
  std::uint32_t ns_length = 0;
  if (!find("cursor.ns") || !BSON_ITER_HOLDS_UTF8(&field)) {
    *error = "the reply holds no cursor namespace";
    return false;
  }
  const char* const ns_data = bson_iter_utf8(&field, &ns_length);
  const std::string_view ns(ns_data, ns_length);
  const std::size_t dot = ns.find('.');
  if (dot == std::string_view::npos) {
    *error = "the reply's cursor namespace names no collection";
    return false;
  }
  db_ = ns.substr(0, dot);
  collection_ = ns.substr(dot + 1);
  if (!find(batch_path) || !BSON_ITER_HOLDS_ARRAY(&field) || !bson_iter_recurse(&field, &batch_)) {
    *error = std::string("the reply holds no ") + batch_path;
    return false;
  }
  return true;
}

MgoIter::MgoIter() = default;

MgoIter::~MgoIter() { CloseCursor(); }

MgoIter::MgoIter(MgoIter&&) noexcept = default;

MgoIter& MgoIter::operator=(MgoIter&& other) noexcept {
  if (this != &other) {
    CloseCursor();
    Cursor = std::move(other.Cursor);
    Ctx = other.Ctx;
  }
  return *this;
}

bool MgoIter::Next(util::Document& result) {
  return Refill([&](util::Document record) { result = std::move(record); });
}

bool MgoIter::Next(std::shared_ptr<util::Document>& variable) {
  return Refill([&](util::Document record) {
    variable = std::make_shared<util::Document>(std::move(record));
  });
}

bool MgoIter::Refill(const std::function<void(util::Document)>& place) {
  if (!Cursor) return false;
  const bson_t* raw = Cursor->Next(Ctx);
  if (raw == nullptr) {
    CloseCursor();
    return false;
  }
  util::Document record;
  std::string error;
  const bool decoded = DecodeDocument(raw, record, &error);
  place(std::move(record));
  if (!decoded) {
    LogFailure("mgo cur err", error);
    CloseCursor();
    return false;
  }
  return true;
}

void MgoIter::CloseCursor() {
  if (!Cursor) return;
  Cursor->Close(Ctx);
  Cursor.reset();
}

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
  if (M == nullptr) throw util::Failure("the read description is detached from its handle");
  M->RequireClient();
  MgoIter iter;
  const bool find = !query.IsNull();
  if (!find && !pipe) {
    iter.Ctx = M->Ctx;
    return iter;
  }
  Bson command;
  std::string error;
  auto cursor = std::make_unique<StreamCursor>(M->C);
  const bool built = find ? BuildFind(*this, command.get(), &error)
                          : BuildAggregate(*this, command.get(), &error);
  if (!built || !cursor->Open(db, command.get(), M->Ctx, &error)) {
    LogFailure(find ? "mgo find err" : "mgo aggregate err", error);
    return iter;
  }
  iter.Cursor = std::move(cursor);
  iter.Ctx = M->Ctx;
  return iter;
}

}  // namespace mongodb
