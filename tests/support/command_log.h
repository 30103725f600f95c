// CommandLog records the commands a client pool sends and the replies it
// gets, through the driver's command monitoring; it may also call a hook on
// each command as it goes out. Thread-safe. The pool calls back into the log
// for as long as the pool lives, closing included: the log must outlive it.
#pragma once

#include <mongoc/mongoc.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/value.h"

namespace testsupport {

class CommandLog {
 public:
  struct Event {
    std::string name;
    util::Document body;
    std::int64_t request_id;
    std::thread::id thread;
    // The bytes of the session identifier ("lsid.id") the command was sent
    // under (for a reply: the command it answers); empty without a session.
    std::string lsid;
  };

  // `on_sent`, when given, is called with each command after it is recorded,
  // on the thread that sends it, before the command goes out.
  explicit CommandLog(std::function<void(const Event&)> on_sent = {});
  CommandLog(const CommandLog&) = delete;
  CommandLog& operator=(const CommandLog&) = delete;

  // Must run before the pool hands out its first client.
  void Attach(mongoc_client_pool_t* pool);

  std::vector<util::Document> Sent(const std::string& name) const;
  std::vector<util::Document> Replies(const std::string& name) const;
  std::vector<Event> SentEvents(const std::string& name) const;
  std::vector<Event> ReplyEvents(const std::string& name) const;
  // Forgets everything recorded so far.
  void Clear();

 private:
  void Add(bool reply, const char* name, const bson_t* body, std::int64_t request_id);
  std::vector<Event> Select(const std::vector<Event>& events, const std::string& name) const;

  const std::function<void(const Event&)> on_sent_;
  mutable std::mutex mu_;
  std::vector<Event> sent_;
  std::vector<Event> replies_;
};

}  // namespace testsupport
