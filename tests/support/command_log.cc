/*
 * Records the commands a client pool sends and the replies it receives, using the driver's
 * command-monitoring callbacks. Attach registers two capture-less callbacks with the log as their
 * context. Each callback passes its command or reply to Add, which decodes it into an Event and
 * appends it to sent_ or replies_ under mu_. The query methods copy out the events of one command
 * name under the same lock. A reply carries no session, so it takes its lsid from the latest
 * matching command sent on the same thread.
 */
#include "tests/support/command_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "mongodb/bson_codec.h"

namespace testsupport {

namespace {

// Takes the events by value so each body can be moved out rather than copied a second time after
// Select has already copied it.
std::vector<util::Document> Bodies(std::vector<CommandLog::Event> events) {
  std::vector<util::Document> out;
  for (CommandLog::Event& e : events) out.push_back(std::move(e.body));
  return out;
}

}  // namespace

CommandLog::CommandLog(std::function<void(const Event&)> on_sent)
    : on_sent_(std::move(on_sent)) {}

void CommandLog::Attach(mongoc_client_pool_t* pool) {
  // The callback table is freed when Attach returns, on every path, including a failed assertion.
  std::unique_ptr<mongoc_apm_callbacks_t, decltype(&mongoc_apm_callbacks_destroy)> callbacks(
      mongoc_apm_callbacks_new(), mongoc_apm_callbacks_destroy);
  // The lambdas capture nothing, so they convert to plain C function pointers; the CommandLog is
  // recovered from the context pointer that is passed as `this` below.
  mongoc_apm_set_command_started_cb(callbacks.get(), [](const mongoc_apm_command_started_t* e) {
    static_cast<CommandLog*>(mongoc_apm_command_started_get_context(e))
        ->Add(false, mongoc_apm_command_started_get_command_name(e),
              mongoc_apm_command_started_get_command(e),
              mongoc_apm_command_started_get_request_id(e));
  });
  mongoc_apm_set_command_succeeded_cb(
      callbacks.get(), [](const mongoc_apm_command_succeeded_t* e) {
        static_cast<CommandLog*>(mongoc_apm_command_succeeded_get_context(e))
            ->Add(true, mongoc_apm_command_succeeded_get_command_name(e),
                  mongoc_apm_command_succeeded_get_reply(e),
                  mongoc_apm_command_succeeded_get_request_id(e));
      });
  // ASSERT_TRUE in a void function fails the current test and returns if the pool refuses the
  // callbacks.
  ASSERT_TRUE(mongoc_client_pool_set_apm_callbacks(pool, callbacks.get(), this));
}

std::vector<util::Document> CommandLog::Sent(const std::string& name) const {
  return Bodies(Select(sent_, name));
}

std::vector<util::Document> CommandLog::Replies(const std::string& name) const {
  return Bodies(Select(replies_, name));
}

std::vector<CommandLog::Event> CommandLog::SentEvents(const std::string& name) const {
  return Select(sent_, name);
}

std::vector<CommandLog::Event> CommandLog::ReplyEvents(const std::string& name) const {
  return Select(replies_, name);
}

void CommandLog::Clear() {
  std::lock_guard lock(mu_);
  sent_.clear();
  replies_.clear();
}

void CommandLog::Add(bool reply, const char* name, const bson_t* body, std::int64_t request_id) {
  Event event{name, util::Document{}, request_id, std::this_thread::get_id(), ""};
  std::string error;
  mongodb::DecodeDocument(body, event.body, &error);
  bson_iter_t it;
  bson_iter_t id;
  // Only commands carry a session: a binary "lsid.id" is looked up in the raw BSON, and a reply
  // inherits that value in the search further down.
  if (!reply && bson_iter_init(&it, body) && bson_iter_find_descendant(&it, "lsid.id", &id) &&
      BSON_ITER_HOLDS_BINARY(&id)) {
    std::uint32_t length = 0;
    const std::uint8_t* bytes = nullptr;
    bson_iter_binary(&id, nullptr, &length, &bytes);
    // The identifier bytes are copied by their length, so zero bytes inside them are kept.
    event.lsid.assign(reinterpret_cast<const char*>(bytes), length);
  }
  {
    std::lock_guard lock(mu_);
    if (reply) {
      // A thread's command and its reply are reported one right after the
      // other, on that thread.
      for (auto sent = sent_.rbegin(); sent != sent_.rend(); ++sent) {
        if (sent->thread == event.thread && sent->request_id == request_id &&
            sent->name == event.name) {
          event.lsid = sent->lsid;
          break;
        }
      }
      // Replies return here, so on_sent_ is only ever called for commands.
      replies_.push_back(std::move(event));
      return;
    }
    // The event is copied rather than moved because on_sent_ still needs it after the lock is
    // released.
    sent_.push_back(event);
  }
  // The hook runs after mu_ is released, so it can call Sent or Clear without blocking on the
  // non-recursive mutex.
  if (on_sent_) on_sent_(event);
}

// Returns a copy made under the lock: a snapshot that later calls to Add do not change.
std::vector<CommandLog::Event> CommandLog::Select(const std::vector<Event>& events,
                                                  const std::string& name) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

}  // namespace testsupport
