// OpFailure: what a store operation met when it failed, for a caller that
// must tell a store it could not use (unreachable, shutting down, not
// primary, refusing the credentials, out of time) from a request refused for
// itself (a value that cannot be encoded, a write the server rejects). A
// plain value; the operations that report one fill the caller's own.
#pragma once

#include <bson/bson.h>

#include <string>

namespace mongodb {

struct OpFailure {
  bool failed = false;
  std::string text;
  // The store or the connection could not serve the request; the same
  // request may succeed once the store is back.
  bool store_unavailable = false;
};

// A failure the driver reported, classified by its domain and code.
OpFailure DriverFailure(const bson_error_t& error);
// A request refused for itself, before or by the store.
OpFailure RequestFailure(std::string text);
// A store call refused because the handle's long deadline has passed.
OpFailure DeadlineFailure();

// Whether the driver's error says that the store or the connection could not
// serve, rather than that the request itself was refused.
bool IsStoreUnavailable(const bson_error_t& error);

}  // namespace mongodb
