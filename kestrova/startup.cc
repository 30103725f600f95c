/*
 * Reads ./config.json into Sysconfig, prints a copy with its secrets masked, and then takes the
 * "bidding" and "bidding_high" blocks in that order. Each block is copied into its global and
 * checked key by key: "addr", "size", "db", "username", "password". The first fault becomes
 * InitSteps' message, which Init passes to StopStartup. Mgo opens on the "bidding" settings. MgoH
 * and MgoB share the "bidding_high" settings, but MgoB uses the database "ovk". Mgo is opened
 * before "bidding_high" is looked at, so a fault there comes after the first pool exists.
 */
#include "kestrova/startup.h"

#include <cstdlib>
#include <iostream>

#include "util/config.h"
#include "util/logger.h"
#include "util/text.h"

namespace job {

util::Document Sysconfig;
util::Document bidddingConf;
util::Document biddingHConf;
std::unique_ptr<mongodb::MongodbSim> Mgo;
std::unique_ptr<mongodb::MongodbSim> MgoH;
std::unique_ptr<mongodb::MongodbSim> MgoB;
std::string noFields;

namespace {

using util::Document;
using util::Kind;
using util::Value;

constexpr const char* kMask = "******";

// Each comma-separated host with the part before its last "@" (where a
// client address keeps a user name and password) written as the mask.
std::string MaskedHosts(const std::string& addr) {
  std::string masked;
  bool first = true;
  for (const std::string& host : util::SplitAtCommas(addr)) {
    if (!first) masked += ',';
    first = false;
    const std::size_t at = host.rfind('@');
    // Only the last "@" counts, so a password that itself holds "@" is masked whole:
    // "u:p@ss@h1:27017" gives "******@h1:27017", while "h2:27017" stays as it is.
    masked += at == std::string::npos ? host : kMask + host.substr(at);
  }
  return masked;
}

// Declared ahead because MaskAddress and MaskSecrets call each other.
void MaskSecrets(Value& value);

// An "addr" value: a text is masked host by host, the texts of a list
// likewise; any other value is searched for secrets as usual.
void MaskAddress(Value& addr) {
  if (const std::string* text = addr.IfString()) {
    addr = Value(MaskedHosts(*text));
  } else if (addr.kind() == Kind::kList) {
    for (Value& member : addr.AsList()) MaskAddress(member);
  } else {
    // A document under "addr" is searched like any other, so a "password" inside it is still
    // masked.
    MaskSecrets(addr);
  }
}

void MaskSecrets(Value& value) {
  if (Document* doc = value.IfDocument()) {
    for (auto& [key, member] : *doc) {
      // The whole value is replaced whatever its kind, so a document under "password" becomes the
      // six asterisks too.
      if (key == "password") {
        member = Value(kMask);
      } else if (key == "addr") {
        MaskAddress(member);
      } else {
        MaskSecrets(member);
      }
    }
  } else if (value.kind() == Kind::kList) {
    for (Value& member : value.AsList()) MaskSecrets(member);
  }
}

std::string KindFound(const Value* value) {
  return value == nullptr ? "absent" : util::KindName(value->kind());
}

// A block's settings as start-up takes them, in the order it takes them.
struct BlockSettings {
  std::string addr;
  std::int64_t size = 0;
  std::string db;
  std::string username;
  std::string password;
};

// On a fault `out` is left as it was and the message names the block and key; a present value of
// another kind, such as a number, faults the same way as an absent one.
std::optional<std::string> TakeText(const Document& block, const std::string& block_name,
                                    const std::string& key, std::string& out) {
  const Value* value = block.Find(key);
  if (value == nullptr || value->kind() != Kind::kString) {
    return "config.json: \"" + block_name + "\".\"" + key + "\" must be a text, found " +
           KindFound(value);
  }
  out = value->AsString();
  return std::nullopt;
}

std::optional<std::string> TakeBlock(const std::string& name, Document& stored,
                                     BlockSettings& settings) {
  const Value* block_value = Sysconfig.Find(name);
  if (block_value == nullptr || block_value->kind() != Kind::kDocument) {
    return "config.json: \"" + name + "\" must be an object, found " + KindFound(block_value);
  }
  // The global receives the block before any of its keys is checked.
  stored = block_value->AsDocument();
  if (auto fault = TakeText(stored, name, "addr", settings.addr)) return fault;
  const Value* size = stored.Find("size");
  settings.size = util::IntAllDef(size ? *size : Value(), 5);
  // The bound is checked before "db", "username" and "password", so a bad size is reported even
  // when those keys are faulty too.
  if (settings.size < 1 || settings.size > mongodb::kMaxPoolSize) {
    return "config.json: \"" + name + "\".\"size\" must come out as a whole number from 1 to " +
           std::to_string(mongodb::kMaxPoolSize) + ", not " + util::FormatValue(*size);
  }
  if (auto fault = TakeText(stored, name, "db", settings.db)) return fault;
  if (auto fault = TakeText(stored, name, "username", settings.username)) return fault;
  if (auto fault = TakeText(stored, name, "password", settings.password)) return fault;
  return std::nullopt;
}

std::unique_ptr<mongodb::MongodbSim> OpenHandle(const BlockSettings& settings,
                                                const std::string& db) {
  // The database is passed apart from the settings so that one block can open handles on two
  // databases, as MgoH and MgoB do.
  auto handle = std::make_unique<mongodb::MongodbSim>();
  handle->MongodbAddr = settings.addr;
  handle->Size = settings.size;
  handle->DbName = db;
  handle->UserName = settings.username;
  handle->Password = settings.password;
  handle->InitPool();
  return handle;
}

}  // namespace

std::string MaskedConfig(const Document& config) {
  // The masking works on a copy, so Sysconfig keeps the real passwords the handles need.
  Value masked(config);
  MaskSecrets(masked);
  return util::FormatValue(masked);
}

std::optional<std::string> InitSteps() {
  util::ReadConfig(Sysconfig);
  std::cout << MaskedConfig(Sysconfig) << "\n" << std::flush;
  // The reading reports nothing: a configuration that came out empty is
  // looked at again so that the stop names what is wrong with the file.
  if (Sysconfig.empty()) {
    // When the file shows no fault, start-up goes on with the empty configuration and stops at the
    // next step, which reports "bidding" as absent.
    if (auto fault = util::ConfigFileFault(util::kConfigPath)) return "config.json: " + *fault;
  }

  BlockSettings working;
  if (auto fault = TakeBlock("bidding", bidddingConf, working)) return fault;
  Mgo = OpenHandle(working, working.db);

  BlockSettings target;
  if (auto fault = TakeBlock("bidding_high", biddingHConf, target)) return fault;
  MgoH = OpenHandle(target, target.db);
  // Same address, pool size and credentials as MgoH, with the database fixed as "ovk".
  MgoB = OpenHandle(target, "ovk");

  const Value* no_fields = Sysconfig.Find("no_fields");
  noFields = util::ObjToString(no_fields ? *no_fields : Value());
  return std::nullopt;
}

void StopStartup(const std::string& message) {
  util::WriteConsoleLine(message);
  std::cout.flush();
  // Exits without returning, so Init's caller never sees a half-started configuration.
  std::exit(kConfigFaultStatus);
}

void Init() {
  if (auto fault = InitSteps()) StopStartup(*fault);
}

}  // namespace job
