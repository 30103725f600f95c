// OpenHandle: an access-layer handle filled and opened as start-up opens
// one, owned by the caller. Opening never waits for a server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mongodb/mongodb.h"

namespace testsupport {

std::unique_ptr<mongodb::MongodbSim> OpenHandle(const std::string& addr, const std::string& db,
                                                std::int64_t size, const std::string& user = "",
                                                const std::string& password = "");

}  // namespace testsupport
