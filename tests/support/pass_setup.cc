#include "tests/support/pass_setup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "kestrova/startup.h"

namespace testsupport {

using util::Document;
using util::ObjectId;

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

void SetPassGlobals(const std::string& working, const std::string& target, std::int64_t size) {
  job::Mgo = OpenHandle(working, "work", size);
  job::MgoH = OpenHandle(target, "high", size);
  job::MgoB = OpenHandle(target, "ovk", size);
  job::bidddingConf = Document{{"db", "work"}};
  job::biddingHConf = Document{{"db", "high"}, {"coll", "carried"}};
  job::noFields = "";
}

ObjectId TestId(int n) {
  char hex[25];
  std::snprintf(hex, sizeof hex, "%024x", n);
  return *ObjectId::FromHex(hex);
}

void DropPassData(StoreClient& work, StoreClient& high) {
  work.Drop("work");
  high.Drop("high");
  high.Drop("ovk");
}

void SeedFieldsAndTask(StoreClient& work, const ObjectId& task, const std::string& source) {
  work.Insert("work", "high_fields", Document{{"name", "title"}, {"sort", std::int32_t{1}}});
  work.Insert("work", "f_task",
              Document{{"_id", task}, {"s_stype", "group"}, {"s_status", "已完成"},
                       {"s_groupname", "G"}, {"s_entname", "E"}, {"s_sourceinfo", source},
                       {"i_givenum", std::int32_t{1}}});
}

void SeedCarriable(StoreClient& work, StoreClient& high, const std::string& source, int first,
                   int count) {
  std::vector<Document> sources, tags, bidding;
  for (int n = first; n < first + count; ++n) {
    const ObjectId id = TestId(n);
    sources.push_back(Document{{"_id", id}, {"s_grouptaskid", "t"}});
    tags.push_back(Document{{"_id", id},
                            {"v_taginfo", Document{{"title", 1}}},
                            {"v_baseinfo", Document{{"title", "record " + std::to_string(n)}}}});
    bidding.push_back(Document{{"_id", id}});
  }
  work.InsertMany("work", source, sources);
  work.InsertMany("work", "marked", tags);
  high.InsertMany("ovk", "bidding", bidding);
}

namespace {

std::vector<ObjectId> Ids(const std::vector<Document>& records) {
  std::vector<ObjectId> ids;
  for (const Document& record : records) ids.push_back(record.At("_id").AsObjectId());
  return ids;
}

}  // namespace

std::vector<ObjectId> MarkedIds(StoreClient& work, const std::string& source) {
  return Ids(work.FindAll("work", source, Document{{"is_return_highdata", std::int32_t{1}}}));
}

std::vector<ObjectId> CarriedIds(StoreClient& high) { return Ids(high.FindAll("high", "carried")); }

std::string ProgramConfig(const std::string& working, const std::string& target,
                          const std::string& spec) {
  return R"({"bidding": {"addr": ")" + working +
         R"(", "db": "work", "username": "", "password": ""},
  "bidding_high": {"addr": ")" + target +
         R"(", "db": "high", "username": "", "password": "", "coll": "carried"},
  "spec": ")" + spec + R"("})";
}

int DeadPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) close(fd);
  if (!bound) throw std::runtime_error("no free port");
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
