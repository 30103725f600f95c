#include "mongodb/mongodb.h"

#include <mutex>

#include "mongodb/stream.h"
#include "util/common.h"
#include "util/failure.h"
#include "util/logger.h"

namespace mongodb {

namespace {

void DropDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

// A host text may not change what the rest of the client address means.
bool HostIsPlain(const std::string& host) {
  return host.find_first_of("/?@#") == std::string::npos;
}

std::vector<std::string> SplitHosts(const std::string& addr) {
  std::vector<std::string> hosts;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = addr.find(',', start);
    hosts.push_back(addr.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return hosts;
}

void InitError(const std::string& message) {
  util::WriteConsoleLine(util::OperandText(util::List{"mgo init error:", message}));
}

}  // namespace

Deadline Deadline::In(std::chrono::seconds from_now) {
  return Deadline{std::chrono::system_clock::now() + from_now, true};
}

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(DropDriverLog, nullptr);
  });
}

void catch_() { util::TraceCurrentFailure(std::source_location::current()); }

void MongodbSim::InitPool() {
  InitDriver();
  const std::vector<std::string> hosts = SplitHosts(MongodbAddr);
  std::string address = "mongodb://";
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) address += ',';
    address += hosts[i];
  }
  address += '/';

  pool = std::make_unique<FairSemaphore>(Size < 1 ? 1 : Size);
  Ctx = Deadline::In(std::chrono::hours(99999));
  ShortCtx = Deadline::In(std::chrono::minutes(1));

  for (const std::string& host : hosts) {
    if (!HostIsPlain(host)) {
      // The host is not quoted: a text with "@" may hold credentials.
      InitError("a host of the address may not contain '/', '?', '@' or '#'");
      return;
    }
  }
  if (Size < 1 || Size > INT32_MAX) {
    InitError("pool size " + std::to_string(Size) + " is out of range");
    return;
  }

  bson_error_t error{};
  std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)> uri(
      mongoc_uri_new_with_error(address.c_str(), &error), mongoc_uri_destroy);
  if (!uri) {
    InitError(error.message);
    return;
  }
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_CONNECTTIMEOUTMS, 3000);
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE,
                                 static_cast<std::int32_t>(Size));
  if (!UserName.empty() && !Password.empty()) {
    mongoc_uri_set_username(uri.get(), UserName.c_str());
    mongoc_uri_set_password(uri.get(), Password.c_str());
    if (!AuthSource.empty()) mongoc_uri_set_auth_source(uri.get(), AuthSource.c_str());
  }
  mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_DIRECTCONNECTION, Direct);
  if (!ReplSet.empty()) {
    mongoc_uri_set_option_as_utf8(uri.get(), MONGOC_URI_REPLICASET, ReplSet.c_str());
    mongoc_uri_set_option_as_bool(uri.get(), MONGOC_URI_DIRECTCONNECTION, false);
  }
  // The driver reads this setting but documents it as not acted on.
  mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXIDLETIMEMS, 2 * 60 * 60 * 1000);

  mongoc_client_pool_t* made = mongoc_client_pool_new_with_error(uri.get(), &error);
  if (made == nullptr) {
    InitError(error.message);
    return;
  }
  mongoc_client_pool_set_error_api(made, MONGOC_ERROR_API_VERSION_2);
  mongoc_client_pool_max_size(made, static_cast<std::uint32_t>(Size));
  C = ClientPool(made, mongoc_client_pool_destroy);
}

void MongodbSim::Open() { pool->Acquire(); }

void MongodbSim::Close() { pool->Release(); }

mongoc_client_pool_t* MongodbSim::RequireClient() const {
  if (!C) throw util::Failure("the store handle has no client");
  return C.get();
}

MgoSess MongodbSim::GetMgoConn() {
  MgoSess sess;
  sess.M = this;
  return sess;
}

void MongodbSim::DestoryMongoConn(MgoSess& ms) { ms.M = nullptr; }

}  // namespace mongodb
