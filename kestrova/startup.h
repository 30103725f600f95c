// Start-up of the marking job: reads ./config.json once, prints it with
// every password (also one written into an address) masked, opens the
// three store handles and keeps the exclusion list. The globals are written
// only here, before any background task exists, and only read afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "mongodb/mongodb.h"
#include "util/value.h"

namespace job {

extern util::Document Sysconfig;
extern util::Document bidddingConf;
extern util::Document biddingHConf;
extern std::unique_ptr<mongodb::MongodbSim> Mgo;
extern std::unique_ptr<mongodb::MongodbSim> MgoH;
extern std::unique_ptr<mongodb::MongodbSim> MgoB;
extern std::string noFields;

// Exit status of a start-up stopped by a configuration fault.
inline constexpr int kConfigFaultStatus = 2;

// The configuration in default form with every "password" value, at any
// depth, written as six asterisks, and so the part before "@" of each host
// of every "addr" value.
std::string MaskedConfig(const util::Document& config);

// The start-up steps; when one stops it, the message naming the faulty key,
// or what is wrong with the file when the configuration came out empty.
std::optional<std::string> InitSteps();

// InitSteps, ending the process with kConfigFaultStatus after one console
// line when the configuration stops start-up.
void Init();

// Writes `message` as one console line and ends the process with
// kConfigFaultStatus.
[[noreturn]] void StopStartup(const std::string& message);

}  // namespace job
