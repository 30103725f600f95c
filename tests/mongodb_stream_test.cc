/*
 * Tests the stream reads of the mongodb access layer against one registered test store. Each test
 * seeds a collection through a separate StoreClient and opens a RecordedHandle whose CommandLog
 * records what the handle's client sends and receives. It then describes a read on an MgoSess and
 * walks the MgoIter that Iter returns. Assertions compare the records seen, the lines
 * StderrCapture caught and the logged find, aggregate, getMore and killCursors commands. The tests
 * that mix streams with one-call operations on one pool run inside EndsWithin, so a client that is
 * never handed back fails the test rather than hanging it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mongodb/mongodb.h"
#include "mongodb/stream.h"
#include "tests/support/command_log.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/store_client.h"
#include "tests/support/store_environment.h"
#include "tests/support/store_handle.h"
#include "util/failure.h"

namespace mongodb {
namespace {

using testsupport::MessageOf;
using testsupport::StderrCapture;
using util::Document;
using util::List;
using util::Value;

// Every seed, handle and expected command in this file uses this one database; collections are
// named per test so their records do not mix.
constexpr char kDb[] = "streamtest";

// The registration runs at namespace scope, during static initialisation, so it happens before any
// test body calls testsupport::Store().
const auto* const stores = testsupport::RegisterStores(1);

// An opened handle on the test store whose commands are recorded. The log
// outlives the handle: closing the pool still sends commands.
struct RecordedHandle {
  // `size` is the handle's pool size; 1 makes every stream and one-call operation share a single
  // client.
  explicit RecordedHandle(std::int64_t size)
      : handle(testsupport::OpenHandle(testsupport::Store().address(), kDb, size)) {
    // RequireClient raises a failure when the handle has no client, so a handle that did not open
    // stops the test here rather than later.
    log.Attach(handle->RequireClient());
  }

  // The session comes back by value, already pointed at kDb and `coll`; callers add Find or pipe
  // before calling Iter.
  MgoSess Read(const std::string& coll) {
    MgoSess sess = handle->GetMgoConn();
    sess.DB(kDb).C(coll);
    return sess;
  }

  // Declared before `handle`, so it is built first and destroyed last; this is what keeps it
  // recording while the pool's closing commands go out.
  testsupport::CommandLog log;
  std::shared_ptr<MongodbSim> handle;
};

// Record n of a seeded collection; its fields vary with n, so a refill that
// kept fields of the previous record shows.
Document Record(std::int32_t n) {
  // Record(6) is {_id 6, n 6, tag "record 6", even true, third {of 2}}, while Record(1) has only
  // the first three fields, so stale "even" or "third" fields would break equality.
  Document doc{{"_id", n}, {"n", n}, {"tag", "record " + std::to_string(n)}};
  if (n % 2 == 0) doc.Set("even", true);
  if (n % 3 == 0) doc.Set("third", Document{{"of", n / 3}});
  return doc;
}

// The seed goes through its own StoreClient, not a RecordedHandle, so the inserts never show up in
// a test's command log.
void Seed(const std::string& coll, std::int32_t count) {
  testsupport::StoreClient client(testsupport::Store().address());
  std::vector<Document> records;
  for (std::int32_t n = 0; n < count; ++n) records.push_back(Record(n));
  client.InsertMany(kDb, coll, records);
}

// Reads the next record into `result` through Next, or through NextBson
// and a decode of what it points at.
bool NextRecord(MgoIter& iter, bool as_bson, Document& result) {
  // The Next path decodes into `result` itself; only the BSON path needs the explicit decode
  // below.
  if (!as_bson) return iter.Next(result);
  const bson_t* record = nullptr;
  // At the end of the data NextBson must also leave the pointer null, which is checked here.
  if (!iter.NextBson(&record)) {
    EXPECT_EQ(record, nullptr);
    return false;
  }
  std::string error;
  EXPECT_TRUE(DecodeDocument(record, result, &error)) << error;
  return true;
}

// One Document is reused for every record, so the numbers are right only if each read replaces its
// whole contents.
std::vector<std::int32_t> Numbers(MgoIter& iter, bool as_bson = false) {
  std::vector<std::int32_t> numbers;
  Document result;
  while (NextRecord(iter, as_bson, result)) numbers.push_back(result.At("n").AsInt32());
  return numbers;
}

// Cursor id 0 means the server holds no further batches for that cursor.
std::int64_t CursorIdOf(const Document& reply) {
  return reply.At("cursor").AsDocument().At("id").AsInt64();
}

// Runs `work` on a thread of its own and reports whether it ended within
// `limit`; a thread that does not is left behind, so a deadlock fails the
// test instead of hanging it.
bool EndsWithin(std::function<void()> work, std::chrono::seconds limit) {
  // The promise sits in a shared_ptr so a worker detached after a timeout still owns it when it
  // finally calls set_value.
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> done = ended->get_future();
  std::thread worker([work = std::move(work), ended] {
    work();
    ended->set_value();
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    // A detached worker keeps running with what it captured; callers in this file capture
    // shared_ptrs, so it outlives the test's stack frame without touching freed locals.
    worker.detach();
    return false;
  }
  worker.join();
  return true;
}

// 250 records in batches of 100 arrive as 100, 100 and 50, which needs at least two getMores; each
// of the four pairs of find or aggregate and Next or NextBson gets a fresh handle.
TEST(Stream, WalksEveryRecordAcrossBatchesRefillingTheCallersDocument) {
  Seed("walk", 250);
  // Structured bindings over a braced list of pairs give the four combinations.
  for (const auto& [aggregate, as_bson] :
       {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(std::string(aggregate ? "aggregate" : "find") +
                 (as_bson ? ", records as BSON" : ""));
    RecordedHandle h(2);
    MgoSess sess = h.Read("walk");
    if (aggregate) {
      // An empty $match keeps every record, and setting a pipeline is what makes Iter send an
      // aggregate rather than a find.
      sess.pipe = List{Value(Document{{"$match", Document{}}})};
    } else {
      sess.Find(Document{});
    }
    StderrCapture capture;
    MgoIter iter = sess.Iter();
    // The stale field is there for the equality check below, which fails if a read merges into the
    // document rather than replacing it.
    Document result{{"stale", "from an earlier record"}};
    std::set<std::int32_t> seen;
    while (NextRecord(iter, as_bson, result)) {
      const std::int32_t n = result.At("n").AsInt32();
      EXPECT_EQ(result, Record(n)) << util::FormatValue(result);
      EXPECT_TRUE(seen.insert(n).second) << n;
    }
    EXPECT_EQ(seen.size(), 250u);
    // Reaching the end must clear the cursor and must not count as a failure.
    EXPECT_EQ(iter.Cursor, nullptr);
    EXPECT_FALSE(iter.Failed()) << "the end of the data is no failure";
    // A read after the end keeps answering false.
    EXPECT_FALSE(NextRecord(iter, as_bson, result));
    EXPECT_EQ(capture.Text(), "");

    const std::vector<Document> opened = h.log.Sent(aggregate ? "aggregate" : "find");
    ASSERT_EQ(opened.size(), 1u);
    // The aggregate command carries batchSize inside its cursor document, while find carries it at
    // the top level.
    const Value batch_size =
        aggregate ? opened[0].At("cursor").AsDocument().At("batchSize") : opened[0].At("batchSize");
    EXPECT_EQ(batch_size, Value(std::int32_t{100}));
    const std::vector<Document> more = h.log.Sent("getMore");
    // Two getMores is the least that 250 records in batches of 100 need.
    EXPECT_GE(more.size(), 2u);
    // The driver writes the batch size of a getMore as a 64-bit integer.
    for (const Document& g : more) EXPECT_EQ(g.At("batchSize"), Value(std::int64_t{100}));
  }
}

// The shared_ptr overload points the variable at a new document instead of filling the old one; at
// the end it leaves the variable on the last record.
TEST(Stream, ReferenceFormGivesTheVariableANewDocument) {
  Seed("reference", 3);
  RecordedHandle h(2);
  MgoIter iter = h.Read("reference").Find(Document{{"n", 1}}).Iter();
  auto variable = std::make_shared<Document>(Document{{"old", "kept"}});
  const std::shared_ptr<Document> before = variable;
  ASSERT_TRUE(iter.Next(variable));
  EXPECT_NE(variable, before);
  EXPECT_EQ(*variable, Record(1));
  // The document the variable pointed at before is left exactly as it was.
  EXPECT_EQ(*before, (Document{{"old", "kept"}}));
  EXPECT_FALSE(iter.Next(variable));
  EXPECT_EQ(*variable, Record(1));
}

// Eight records n = 4a + 2b + c over every combination of a, b and c in {0, 1}.
void SeedGrid(const std::string& coll) {
  // For example n = 5 gives a = 1, b = 0 and c = 1, and its id_text is the shared prefix followed
  // by "5".
  testsupport::StoreClient client(testsupport::Store().address());
  std::vector<Document> records;
  for (std::int32_t n = 0; n < 8; ++n) {
    records.push_back(Document{{"_id", n}, {"n", n}, {"a", n / 4}, {"b", n / 2 % 2}, {"c", n % 2},
                               {"id_text", "64b7f0a1c2d3e4f50617283" + std::to_string(n)}});
  }
  client.InsertMany(kDb, coll, records);
}

// Each case describes a read, names the command expected in the log (if any), checks that
// command's body and lists the n values that should come back.
TEST(Stream, SendsWhatTheDescriptionHolds) {
  SeedGrid("grid");
  struct Case {
    const char* name;
    std::function<void(MgoSess&)> describe;
    const char* command;  // nullptr: nothing is sent
    std::function<void(const Document&)> check;
    std::vector<std::int32_t> numbers;
    bool ordered;
  };
  // Builds a check that fails once for each listed key present in the sent command.
  const auto lacks = [](std::vector<std::string> keys) {
    return [keys = std::move(keys)](const Document& cmd) {
      for (const std::string& key : keys) EXPECT_FALSE(cmd.Has(key)) << key;
    };
  };
  // When a filter and a pipeline are both set, only the find goes out and its filter matches
  // record 5 alone. Sorting by -a, +b, c puts the a = 1 records 4 to 7 before 0 to 3. A skip of 2
  // and a limit of 3 over a sort by n give 2, 3 and 4.
  const std::vector<Case> cases = {
      {"neither filter nor pipeline", [](MgoSess&) {}, nullptr, nullptr, {}, false},
      {"filter and pipeline: only the find, filter unchanged",
       [](MgoSess& s) {
         s.Find(Document{{"id_text", "64b7f0a1c2d3e4f506172835"}});
         s.pipe = List{Value(Document{{"$match", Document{{"a", 0}}}})};
       },
       "find",
       [&](const Document& cmd) {
         EXPECT_EQ(cmd.At("filter"), Value(Document{{"id_text", "64b7f0a1c2d3e4f506172835"}}));
         lacks({"projection", "sort", "skip", "limit"})(cmd);
       },
       {5},
       false},
      {"empty pipeline: an aggregation without stages",
       [](MgoSess& s) { s.pipe = List{}; },
       "aggregate",
       [](const Document& cmd) { EXPECT_EQ(cmd.At("pipeline"), Value(List{})); },
       {0, 1, 2, 3, 4, 5, 6, 7},
       false},
      {"skip and limit of 0 or below are left out",
       [](MgoSess& s) {
         s.Find(Document{});
         s.skip = 0;
         s.limit = -1;
       },
       "find", lacks({"skip", "limit"}), {0, 1, 2, 3, 4, 5, 6, 7}, false},
      {"negative skip, zero limit",
       [](MgoSess& s) {
         s.Find(Document{});
         s.skip = -3;
         s.limit = 0;
       },
       "find", lacks({"skip", "limit"}), {0, 1, 2, 3, 4, 5, 6, 7}, false},
      {"skip and limit above 0, with a sort",
       [](MgoSess& s) {
         s.Find(Document{});
         s.sorts = {"n"};
         s.skip = 2;
         s.limit = 3;
       },
       "find",
       [](const Document& cmd) {
         EXPECT_EQ(cmd.At("skip"), Value(std::int64_t{2}));
         EXPECT_EQ(cmd.At("limit"), Value(std::int64_t{3}));
       },
       {2, 3, 4},
       true},
      {"sort keys keep their order and direction",
       [](MgoSess& s) {
         s.Find(Document{});
         // A leading '-' gives direction -1; a leading '+' or no sign gives 1.
         s.sorts = {"-a", "+b", "c"};
       },
       "find",
       [](const Document& cmd) {
         const auto& entries = cmd.At("sort").AsDocument().entries();
         ASSERT_EQ(entries.size(), 3u);
         EXPECT_EQ(entries[0], (Document::Entry{"a", Value(std::int32_t{-1})}));
         EXPECT_EQ(entries[1], (Document::Entry{"b", Value(std::int32_t{1})}));
         EXPECT_EQ(entries[2], (Document::Entry{"c", Value(std::int32_t{1})}));
       },
       {4, 5, 6, 7, 0, 1, 2, 3},
       true},
      {"projection",
       [](MgoSess& s) { s.Find(Document{{"a", 1}}).Select(Document{{"n", 1}, {"_id", 0}}); },
       "find",
       [](const Document& cmd) {
         EXPECT_EQ(cmd.At("projection"), Value(Document{{"n", 1}, {"_id", 0}}));
       },
       {4, 5, 6, 7},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedHandle h(2);
    MgoSess sess = h.Read("grid");
    c.describe(sess);
    StderrCapture capture;
    MgoIter iter = sess.Iter();
    std::vector<std::int32_t> numbers = Numbers(iter);
    // Without a sort the order is not fixed by the request, so those results are compared as
    // sorted sets.
    if (!c.ordered) std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, c.numbers);
    EXPECT_EQ(capture.Text(), "");
    EXPECT_FALSE(iter.Failed());
    const std::vector<Document> finds = h.log.Sent("find");
    const std::vector<Document> aggregates = h.log.Sent("aggregate");
    // With neither a filter nor a pipeline, Iter sends nothing, leaves the cursor null and writes
    // nothing.
    if (c.command == nullptr) {
      EXPECT_EQ(iter.Cursor, nullptr);
      EXPECT_TRUE(finds.empty() && aggregates.empty());
      continue;
    }
    const bool find = std::string(c.command) == "find";
    // Only the expected command may appear, and only once.
    EXPECT_EQ((find ? aggregates : finds).size(), 0u);
    ASSERT_EQ((find ? finds : aggregates).size(), 1u);
    c.check((find ? finds : aggregates)[0]);
  }
}

TEST(Stream, RefusedReadWritesOneLineAndYieldsNothing) {
  Seed("refused", 5);
  struct Case {
    const char* name;
    std::function<void(MgoSess&)> describe;
    std::string label;
  };
  // Each refusal is caught before any record is read. The unsigned mask 1 << 63 is larger than
  // BSON's largest signed 64-bit integer. A filter given as text stays text rather than becoming a
  // document.
  const std::vector<Case> cases = {
      {"unknown filter operator", [](MgoSess& s) { s.Find(Document{{"$bogus", 1}}); },
       "mgo find err"},
      {"filter given as text is not turned into a document",
       [](MgoSess& s) { s.Find("{\"n\": 1}"); }, "mgo find err"},
      {"filter that cannot be encoded",
       [](MgoSess& s) { s.Find(Document{{"mask", std::uint64_t{1} << 63}}); }, "mgo find err"},
      {"unknown pipeline stage",
       [](MgoSess& s) { s.pipe = List{Value(Document{{"$bogus", Document{}}})}; },
       "mgo aggregate err"},
      // Names the driver asserts on or cuts are refused before it sees them.
      {"empty collection name", [](MgoSess& s) { s.C("").Find(Document{}); }, "mgo find err"},
      {"collection name holding a NUL byte",
       [](MgoSess& s) { s.C(std::string("refused\0more", 12)).Find(Document{}); },
       "mgo find err"},
      {"empty database name of an aggregation",
       [](MgoSess& s) { s.DB("").pipe = List{}; }, "mgo aggregate err"},
      {"database name holding a '.'", [](MgoSess& s) { s.DB("a.b").Find(Document{}); },
       "mgo find err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedHandle h(2);
    MgoSess sess = h.Read("refused");
    c.describe(sess);
    StderrCapture capture;
    MgoIter iter = sess.Iter();
    const auto lines = capture.Lines();
    // A refusal writes exactly one line: the label, a space and a non-empty reason.
    ASSERT_EQ(lines.size(), 1u) << capture.Text();
    const std::string message = MessageOf(lines[0]);
    EXPECT_EQ(message.rfind(c.label + " ", 0), 0u) << message;
    EXPECT_GT(message.size(), c.label.size() + 1) << message;
    EXPECT_EQ(iter.Cursor, nullptr);
    // A refused read leaves neither a cursor nor a deadline on the iterator.
    EXPECT_FALSE(iter.Ctx.set);
    Document result{{"untouched", true}};
    // Reading from a refused iterator leaves the caller's document untouched and writes no second
    // line.
    EXPECT_FALSE(iter.Next(result));
    EXPECT_EQ(result, (Document{{"untouched", true}}));
    EXPECT_EQ(capture.Lines().size(), 1u);
    EXPECT_TRUE(iter.Failed());
    // Refused tells a read that was never opened apart from one that failed later; both count as
    // Failed.
    EXPECT_TRUE(iter.Refused());
  }
}

TEST(Stream, DeadlineOfTheHandleReadsAsContextDeadline) {
  RecordedHandle h(2);
  // A deadline one second in the past makes Iter refuse before sending the find.
  h.handle->Ctx = Deadline::In(std::chrono::seconds(-1));
  StderrCapture capture;
  MgoIter iter = h.Read("refused").Find(Document{}).Iter();
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(MessageOf(capture.Lines()[0]), std::string("mgo find err ") + kDeadlineExceeded);
  EXPECT_TRUE(h.log.Sent("find").empty());
}

// One of each one-call operation of `handle`, as a pass makes them between
// the records of its stream; `mark` tells the saved record apart. True when
// every one of them succeeded.
bool OneCallRound(MongodbSim& handle, const std::string& coll, std::int32_t mark) {
  // Save gives back the new record's id, and an empty id is taken as failure.
  Value record(Document{{"mark", mark}});
  const std::string id = handle.Save(coll, record);
  if (id.empty()) return false;
  Value nothing;
  Value by_mark(Document{{"mark", mark}});
  Value set(Document{{"$set", Document{{"seen", true}}}});
  const std::optional<Document> found = handle.FindById(coll, id, nothing);
  const std::optional<List> listed = handle.Find(coll, by_mark, nothing, nothing, false, -1, 0);
  // Save and both finds always run; the && chain skips the two updates once an earlier check has
  // failed.
  return found && found->Has("mark") && listed && listed->size() == 1 &&
         handle.UpdateById(coll, Value(id), set) && handle.Update(coll, by_mark, set, false, false);
}

// Checks that every getMore in `log` went out under the session of the find
// or aggregation that opened its cursor; gives the number of getMores.
std::size_t ExpectGetMoresKeepTheirOpenersSession(const testsupport::CommandLog& log) {
  // Maps each cursor id to the session under which the find or aggregate reply that opened it
  // arrived; id 0 is skipped because such a cursor takes no getMore.
  std::map<std::int64_t, std::string> session_of_cursor;
  for (const char* opener : {"find", "aggregate"}) {
    for (const testsupport::CommandLog::Event& reply : log.ReplyEvents(opener)) {
      const std::int64_t id = CursorIdOf(reply.body);
      if (id != 0) session_of_cursor[id] = reply.lsid;
    }
  }
  const std::vector<testsupport::CommandLog::Event> more = log.SentEvents("getMore");
  for (const testsupport::CommandLog::Event& g : more) {
    // A getMore command names its cursor as the value of its "getMore" field.
    const std::int64_t id = g.body.At("getMore").AsInt64();
    const auto opened = session_of_cursor.find(id);
    if (opened == session_of_cursor.end()) {
      ADD_FAILURE() << "getMore on cursor " << id << " that no find or aggregation opened";
      continue;
    }
    EXPECT_FALSE(g.lsid.empty()) << "getMore on cursor " << id << " went out without a session";
    EXPECT_EQ(g.lsid, opened->second)
        << "getMore on cursor " << id << " went out under another session than its opener";
  }
  return more.size();
}

TEST(Stream, WithPoolSizeOneOneCallOperationsOnTheStreamsThreadRunWhileItIsOpen) {
  Seed("single", 250);
  const auto h = std::make_shared<RecordedHandle>(1);
  // The handle and the counter are held in shared_ptrs because a worker that times out is detached
  // and keeps using them.
  const auto seen = std::make_shared<std::atomic<std::int32_t>>(0);
  // The records around the ends of the batches of 100.
  const std::set<std::int32_t> between = {0, 99, 100, 199, 249};
  ASSERT_TRUE(EndsWithin(
      [h, seen, between] {
        MgoIter iter = h->Read("single").Find(Document{}).Iter();
        Document result;
        // The counter rises after each record, so inside the body it is the zero-based index of
        // the current record; the rounds at 99/100 and 199/200 fall on either side of a getMore.
        for (; iter.Next(result); ++*seen) {
          if (between.count(*seen) > 0) {
            EXPECT_TRUE(OneCallRound(*h->handle, "single_side", *seen)) << *seen;
          }
        }
      },
      std::chrono::seconds(60)))
      << "the one-call operations or the stream waited for the only client";
  EXPECT_EQ(*seen, 250);
  // Five rounds, one per entry of `between`, leave exactly five saved records.
  EXPECT_EQ(testsupport::StoreClient(testsupport::Store().address()).Count(kDb, "single_side"),
            static_cast<std::int64_t>(between.size()));
  EXPECT_GE(ExpectGetMoresKeepTheirOpenersSession(h->log), 2u);
}

// What the streams of one overlap run share: how many have opened, and how
// many records each saw.
struct OverlapRun {
  // Each stream writes only its own slot of `seen`, and the test reads the slots only after every
  // thread has joined.
  explicit OverlapRun(int streams) : seen(static_cast<std::size_t>(streams), 0) {}

  // Opened and WaitForOpened form a barrier: WaitForOpened returns once at least `count` streams
  // have reached Opened.
  void Opened() {
    std::lock_guard lock(mu);
    ++opened;
    changed.notify_all();
  }
  void WaitForOpened(std::int64_t count) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return opened >= count; });
  }

  std::mutex mu;
  std::condition_variable changed;
  std::int64_t opened = 0;
  std::vector<std::int32_t> seen;
};

TEST(Stream, OverlappingStreamsOnOneHandleKeepTheirSessionsAndAllEnd) {
  constexpr std::int32_t kRecords = 300;
  constexpr std::int32_t kEvery = 60;
  Seed("overlap", kRecords);
  const struct {
    const char* name;
    std::int64_t size;
    int streams;
  } cases[] = {
      {"two clients, four streams", 2, 4},
      {"one client, three streams", 1, 3},
      {"three clients, eight streams", 3, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto h = std::make_shared<RecordedHandle>(c.size);
    const auto run = std::make_shared<OverlapRun>(c.streams);
    const std::string side = "overlap_side_" + std::to_string(c.size) + "_" +
                             std::to_string(c.streams);
    // Copied into locals so the lambdas capture plain values rather than the loop's reference.
    const std::int64_t size = c.size;
    const int streams = c.streams;
    // Each stream runs in a thread of its own, with one-call operations
    // between its records. The first streams to open wait for each other, so
    // that as many are open at once as the pool has clients whatever the
    // speed of the machine; the others wait for a client meanwhile.
    ASSERT_TRUE(EndsWithin(
        [h, run, side, size, streams] {
          std::vector<std::thread> threads;
          for (int i = 0; i < streams; ++i) {
            threads.emplace_back([h, run, side, size, streams, i] {
              MgoIter iter = h->Read("overlap").Find(Document{}).Iter();
              run->Opened();
              // With 2 clients and 4 streams the first two streams wait for each other; the other
              // two block in Iter until a client is free, and by then the count is already met.
              run->WaitForOpened(std::min<std::int64_t>(size, streams));
              Document result;
              std::int32_t n = 0;
              for (; iter.Next(result); ++n) {
                // With kEvery 60, rounds run at n = 0, 60, 120, 180 and 240, five per stream,
                // which is kRecords / kEvery; the marks i * 300 + n never repeat across streams.
                if (n % kEvery == 0) {
                  EXPECT_TRUE(OneCallRound(*h->handle, side, i * kRecords + n)) << i << " " << n;
                }
              }
              run->seen[static_cast<std::size_t>(i)] = n;
            });
          }
          for (std::thread& thread : threads) thread.join();
        },
        std::chrono::seconds(180)))
        << "overlapping streams and one-call operations waited for each other";
    EXPECT_EQ(run->seen, std::vector<std::int32_t>(static_cast<std::size_t>(c.streams), kRecords));
    // For example, four streams of five rounds leave twenty records in that case's own side
    // collection.
    EXPECT_EQ(testsupport::StoreClient(testsupport::Store().address()).Count(kDb, side),
              c.streams * (kRecords / kEvery));
    // Each stream's 300 records arrive in batches of 100, which needs at least two getMores per
    // stream.
    EXPECT_GE(ExpectGetMoresKeepTheirOpenersSession(h->log),
              static_cast<std::size_t>(2 * c.streams));
  }
}

TEST(Stream, DetachingLeavesOpenIteratorsWorking) {
  Seed("detach", 250);
  RecordedHandle h(2);
  RecordedHandle other(2);
  MgoSess sess = h.Read("detach");
  MgoIter iter = sess.Find(Document{}).Iter();
  Document result;
  ASSERT_TRUE(iter.Next(result));
  // Calling DestoryMongoConn from a different handle still clears the session's M, and a second
  // call leaves it null; the iterator opened before this keeps working.
  other.handle->DestoryMongoConn(sess);
  EXPECT_EQ(sess.M, nullptr);
  other.handle->DestoryMongoConn(sess);
  EXPECT_EQ(sess.M, nullptr);
  // One record was read before the detach, so 249 remain.
  EXPECT_EQ(Numbers(iter).size(), 249u);
}

TEST(Stream, UnexpectedFailuresReachTheCaller) {
  RecordedHandle h(2);
  MgoSess detached = h.Read("any");
  detached.Find(Document{});
  h.handle->DestoryMongoConn(detached);
  MgoSess without_client = h.Read("any");
  without_client.Find(Document{});
  h.handle->C.reset();
  StderrCapture capture;
  // Unlike a refused read, these raise util::Failure and write nothing to stderr.
  EXPECT_THROW(detached.Iter(), util::Failure);
  EXPECT_THROW(without_client.Iter(), util::Failure);
  EXPECT_EQ(capture.Text(), "");
}

TEST(Stream, IteratorLeftBeforeItsEndClosesItsServerCursor) {
  Seed("abandoned", 250);
  RecordedHandle h(2);
  MgoSess sess = h.Read("abandoned").Find(Document{});
  {
    MgoIter iter = sess.Iter();
    Document result;
    ASSERT_TRUE(iter.Next(result));
    // The new iterator opens a second cursor, and replacing the old one closes the first; leaving
    // the scope closes the second.
    iter = sess.Iter();
    ASSERT_TRUE(iter.Next(result));
  }
  const std::vector<Document> opened = h.log.Replies("find");
  const std::vector<Document> killed = h.log.Replies("killCursors");
  ASSERT_EQ(opened.size(), 2u);
  ASSERT_EQ(killed.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The i-th killCursors reply names exactly the cursor from the i-th find reply.
    EXPECT_EQ(killed[i].At("cursorsKilled"), Value(List{Value(CursorIdOf(opened[i]))}))
        << util::FormatValue(killed[i]);
  }
}

// The records before the failure are read; the failure is told apart from
// the end of the data, in the log and to the caller.
TEST(Stream, CursorThatFailsOrRunsOutOfTimeIsLoggedAndReportedAsFailed) {
  Seed("ending", 250);
  struct Case {
    const char* name;
    std::function<void(RecordedHandle&, MgoIter&)> interfere;
    std::size_t records;    // read after the interference
    std::size_t get_mores;  // sent after the interference
    std::string line;       // how the failure's line begins
  };
  // A cursor killed from elsewhere still lets the 99 records left in the first batch through, then
  // fails on its one getMore. A past deadline on the iterator yields none of the buffered records
  // and sends no getMore.
  const std::vector<Case> cases = {
      {"server cursor killed by someone else",
       [](RecordedHandle& h, MgoIter&) {
         testsupport::StoreClient(testsupport::Store().address())
             .Command(kDb, Document{{"killCursors", "ending"},
                                    {"cursors", List{Value(CursorIdOf(h.log.Replies("find").at(0)))}}});
       },
       99, 1, "mgo cur err "},
      {"deadline of the iterator passed",
       [](RecordedHandle&, MgoIter& iter) { iter.Ctx = Deadline::In(std::chrono::seconds(-1)); },
       0, 0, std::string("mgo cur err ") + kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    // Each case runs for Next and for NextBson, on a fresh handle and iterator each time.
    for (const bool as_bson : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (as_bson ? ", records as BSON" : ""));
      RecordedHandle h(2);
      MgoIter iter = h.Read("ending").Find(Document{}).Iter();
      Document result;
      ASSERT_TRUE(iter.Next(result));
      // The interference comes after the first read, so the first batch has already arrived.
      c.interfere(h, iter);
      StderrCapture capture;
      EXPECT_EQ(Numbers(iter, as_bson).size(), c.records);
      EXPECT_EQ(iter.Cursor, nullptr);
      EXPECT_TRUE(iter.Failed());
      // A read that was opened and then failed counts as Failed but not as Refused.
      EXPECT_FALSE(iter.Refused()) << "the read was opened";
      const std::vector<std::string> lines = capture.Lines();
      ASSERT_EQ(lines.size(), 1u) << capture.Text();
      EXPECT_EQ(MessageOf(lines[0]).rfind(c.line, 0), 0u) << lines[0];
      // The line must also carry a reason after the "mgo cur err " label.
      EXPECT_GT(MessageOf(lines[0]).size(), std::string("mgo cur err ").size()) << lines[0];
      EXPECT_EQ(h.log.Sent("getMore").size(), c.get_mores);
    }
  }
}

}  // namespace
}  // namespace mongodb
