/*
 * Builds an access-layer handle for tests: a new mongodb::MongodbSim gets the address, pool size,
 * database name and credentials, then InitPool runs, and the caller owns the result.
 */
#include "tests/support/store_handle.h"

namespace testsupport {

std::unique_ptr<mongodb::MongodbSim> OpenHandle(const std::string& addr, const std::string& db,
                                                std::int64_t size, const std::string& user,
                                                const std::string& password) {
  auto handle = std::make_unique<mongodb::MongodbSim>();
  handle->MongodbAddr = addr;
  handle->Size = size;
  handle->DbName = db;
  handle->UserName = user;
  handle->Password = password;
  handle->InitPool();
  return handle;
}

}  // namespace testsupport
