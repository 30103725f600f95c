#include "mongodb/op_failure.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "mongodb/deadline.h"

namespace mongodb {

namespace {

// Server error codes that say the server, not the request, is at fault: it
// cannot reach a peer, is going down, has lost or never had the primary's
// role, ran out of time, or does not accept this connection's credentials.
// They are the codes on which MongoDB drivers retry a request, since the same
// request can succeed once the server is back, plus the two authentication
// refusals, which hold for every request of the connection and never for one
// record alone.
constexpr std::array<std::uint32_t, 15> kUnavailableServerCodes = {
    6,      // HostUnreachable
    7,      // HostNotFound
    13,     // Unauthorized
    18,     // AuthenticationFailed
    89,     // NetworkTimeout
    91,     // ShutdownInProgress
    189,    // PrimarySteppedDown
    262,    // ExceededTimeLimit
    9001,   // SocketException
    10058,  // LegacyNotPrimary
    10107,  // NotWritablePrimary
    11600,  // InterruptedAtShutdown
    11602,  // InterruptedDueToReplStateChange
    13435,  // NotPrimaryNoSecondaryOk
    13436,  // NotPrimaryOrSecondary
};

bool IsUnavailableServerCode(std::uint32_t code) {
  return std::find(kUnavailableServerCodes.begin(), kUnavailableServerCodes.end(), code) !=
         kUnavailableServerCodes.end();
}

}  // namespace

bool IsStoreUnavailable(const bson_error_t& error) {
  switch (error.domain) {
    // No server could be selected, the connection broke or could not be
    // made, or the reply could not be read: nothing about the request.
    case MONGOC_ERROR_SERVER_SELECTION:
    case MONGOC_ERROR_STREAM:
    case MONGOC_ERROR_PROTOCOL:
    // The authentication handshake failed.
    case MONGOC_ERROR_SASL:
    case MONGOC_ERROR_SCRAM:
      return true;
    // Other client-side refusals (a record too big, an invalid argument)
    // are the request's own.
    case MONGOC_ERROR_CLIENT:
      return error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE;
    // Errors the server answered with (every handle reports them in the
    // driver's second error form): command and write errors, and write
    // concern errors, which carry the same codes.
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_WRITE_CONCERN:
      return IsUnavailableServerCode(error.code);
    default:
      return false;
  }
}

OpFailure DriverFailure(const bson_error_t& error) {
  return OpFailure{true, error.message, IsStoreUnavailable(error)};
}

OpFailure RequestFailure(std::string text) { return OpFailure{true, std::move(text), false}; }

OpFailure DeadlineFailure() { return OpFailure{true, kDeadlineExceeded, true}; }

}  // namespace mongodb
