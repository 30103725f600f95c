#include "mongodb/mongodb.h"

#include <mutex>

#include "util/common.h"
#include "util/failure.h"
#include "util/logger.h"
#include "util/text.h"

namespace mongodb {

namespace {

void DropDriverLog(mongoc_log_level_t, const char*, const char*, void*) {}

// A host text may not change what the rest of the client address means.
bool HostIsPlain(const std::string& host) {
  return host.find_first_of("/?@#") == std::string::npos;
}

void InitError(const std::string& message) {
  util::WriteConsoleLine(util::OperandText(util::List{"mgo init error:", message}));
}

}  // namespace

void InitDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The driver keeps out of shared memory through the variable that
    // mongodb/preinit.cc puts into the environment the process starts with:
    // the driver reads it when it is loaded, before this runs.
    mongoc_log_set_handler(DropDriverLog, nullptr);
    mongoc_init();
  });
}

void catch_() { util::TraceCurrentFailure(std::source_location::current()); }

void MongodbSim::InitPool() {
  InitDriver();
  const std::vector<std::string> hosts = util::SplitAtCommas(MongodbAddr);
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
  for (const std::string* text : {&MongodbAddr, &UserName, &Password, &AuthSource, &ReplSet}) {
    if (text->find('\0') != std::string::npos) {
      InitError("the address, user name and password may not hold a NUL byte");
      return;
    }
  }
  if (Size < 1 || Size > kMaxPoolSize) {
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
  C = ClientPool(made, PoolOwner());
}

void MongodbSim::Open() { pool->Acquire(); }

void MongodbSim::Close() { pool->Release(); }

OpFailure MongodbSim::UnexpectedFailure() const {
  return OpFailure{true, util::CurrentFailureMessage(), !C};
}

mongoc_client_pool_t* MongodbSim::RequireClient() const {
  if (!C) throw util::Failure(kNoClient);
  return C.get();
}

}  // namespace mongodb
