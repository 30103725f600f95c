#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mongodb/bson_codec.h"
#include "mongodb/mongodb.h"
#include "tests/support/store_environment.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/store_client.h"

namespace mongodb {
namespace {

using testsupport::MessageOf;
using testsupport::StderrCapture;
using util::Document;
using util::List;
using util::Value;

const auto* const stores = testsupport::RegisterStores(1);

std::unique_ptr<MongodbSim> Handle(const std::string& addr, std::int64_t size = 2,
                                   std::string user = "", std::string password = "") {
  auto h = std::make_unique<MongodbSim>();
  h->MongodbAddr = addr;
  h->Size = size;
  h->DbName = "pooltest";
  h->UserName = std::move(user);
  h->Password = std::move(password);
  h->InitPool();
  return h;
}

TEST(InitPool, DoesNotWaitForAServerAndWritesNothing) {
  StderrCapture capture;
  const auto started = std::chrono::steady_clock::now();
  auto h = Handle("127.0.0.1:1");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_TRUE(h->C != nullptr);
  EXPECT_EQ(capture.Text(), "");
  ASSERT_TRUE(h->Ctx.set && h->ShortCtx.set);
  const auto long_in = h->Ctx.at - std::chrono::system_clock::now();
  EXPECT_GT(long_in, std::chrono::hours(99998));
  EXPECT_LE(long_in, std::chrono::hours(99999));
}

TEST(InitPool, RefusedAddressWritesOneLineWithoutThePassword) {
  const std::string refused[] = {"", "a,,b", "host/extra", "h?authSource=x", "u@h",
                                 "someone:S3cret-pass@h", std::string("h\0x", 3)};
  for (const std::string& addr : refused) {
    StderrCapture capture;
    auto h = Handle(addr, 2, "someone", "S3cret-pass");
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u) << addr;
    EXPECT_EQ(MessageOf(lines[0]).rfind("mgo init error: ", 0), 0u) << lines[0];
    EXPECT_EQ(capture.Text().find("S3cret-pass"), std::string::npos);
    EXPECT_EQ(h->C, nullptr);
    ASSERT_NE(h->pool, nullptr);
    EXPECT_EQ(h->pool->capacity(), 2);
  }
}

TEST(Semaphore, BoundsAtSizeAndLetsWaitersInInOrder) {
  FairSemaphore bounded(2);
  bounded.Acquire();
  bounded.Acquire();
  std::thread third([&] {
    bounded.Acquire();
    bounded.Release();
  });
  while (bounded.waiting() != 1) std::this_thread::yield();
  EXPECT_EQ(bounded.in_use(), 2);
  bounded.Release();
  third.join();
  bounded.Release();
  EXPECT_EQ(bounded.in_use(), 0);

  // With one slot the waiters go in one at a time, so the order in which
  // they record themselves is the order in which they were let in.
  FairSemaphore sem(1);
  sem.Acquire();
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      sem.Acquire();
      order.push_back(i);
      sem.Release();
    });
    while (sem.waiting() != i + 1) std::this_thread::yield();
  }
  sem.Release();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(OneCall, GivesTheSlotBackOnFailureAndYieldsTheEmptyResult) {
  auto h = Handle("127.0.0.1:1", 1);
  h->C.reset();
  StderrCapture capture;
  for (int i = 0; i < 3; ++i) {
    const int got = h->OneCall(-1, [&](const CallClient&) {
      h->RequireClient();
      return 7;
    });
    EXPECT_EQ(got, -1);
    EXPECT_EQ(h->pool->in_use(), 0);
  }
  ASSERT_TRUE(capture.WaitFor([](const auto& lines) {
    int messages = 0;
    for (const auto& l : lines) messages += MessageOf(l) == "the store handle has no client";
    return messages == 3;
  }));
  capture.Settle();
  // Each trace names the access layer's source twice: the catch-all's own
  // frame and RequireClient, where the failure was raised.
  int own_frames = 0;
  for (const auto& line : capture.Lines()) {
    own_frames += MessageOf(line).find("mongodb/mongodb.cc,") != std::string::npos;
  }
  EXPECT_EQ(own_frames, 6);
  EXPECT_EQ(h->OneCall(-1, [](const CallClient&) { return 7; }), 7);
}

TEST(Store, HandleReachesTheStoreAndEveryKindSurvives) {
  auto h = Handle(testsupport::Store().address());
  PooledClient client(h->RequireClient());
  mongoc_collection_t* coll = mongoc_client_get_collection(client.get(), "pooltest", "kinds");
  Bson raw_source;
  bson_append_date_time(raw_source.get(), "date", -1, 1700000000123);
  const std::uint8_t bytes[] = {1, 2, 0, 255};
  bson_append_binary(raw_source.get(), "bin", -1, BSON_SUBTYPE_BINARY, bytes, 4);
  bson_append_timestamp(raw_source.get(), "ts", -1, 5, 6);
  bson_append_regex(raw_source.get(), "re", -1, "^a", "i");
  Document raws;
  std::string error;
  ASSERT_TRUE(DecodeDocument(raw_source.get(), raws, &error)) << error;

  util::ObjectId id = *util::ObjectId::FromHex("64b7f0a1c2d3e4f506172839");
  Document doc{{"_id", id},
               {"s", "text ü"},
               {"b", true},
               {"i32", std::int32_t{-5}},
               {"i64", std::int64_t{1} << 40},
               {"mask", std::uint64_t{3}},
               {"f", 2.5},
               {"nothing", nullptr},
               {"nested", Document{{"list", List{Value(1), Value("x"), Value(Document{{"k", nullptr}})}}}}};
  for (const auto& [key, value] : raws) doc.Set(key, value);

  Bson encoded;
  ASSERT_TRUE(EncodeDocument(doc, encoded.get(), &error)) << error;
  bson_error_t berr;
  ASSERT_TRUE(mongoc_collection_insert_one(coll, encoded.get(), nullptr, nullptr, &berr))
      << berr.message;
  Bson filter;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "64b7f0a1c2d3e4f506172839");
  BSON_APPEND_OID(filter.get(), "_id", &oid);
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter.get(), nullptr, nullptr);
  const bson_t* found = nullptr;
  ASSERT_TRUE(mongoc_cursor_next(cursor, &found));
  Document back;
  ASSERT_TRUE(DecodeDocument(found, back, &error)) << error;
  mongoc_cursor_destroy(cursor);
  mongoc_collection_destroy(coll);

  Document expected = doc;
  expected.Set("mask", std::int64_t{3});
  EXPECT_EQ(back, expected) << util::FormatValue(back) << "\n" << util::FormatValue(expected);
  EXPECT_EQ(back.At("date").AsRaw().type, BSON_TYPE_DATE_TIME);
}

// The store used in tests has no decimal128, so this kind is checked
// through the codec alone.
TEST(Codec, RawKindsRoundTripByteForByte) {
  Bson source;
  bson_decimal128_t dec;
  bson_decimal128_from_string("12.50", &dec);
  bson_append_decimal128(source.get(), "dec", -1, &dec);
  bson_append_minkey(source.get(), "min", -1);
  bson_append_code(source.get(), "code", -1, "x = 1");
  Document decoded;
  std::string error;
  ASSERT_TRUE(DecodeDocument(source.get(), decoded, &error)) << error;
  Bson again;
  ASSERT_TRUE(EncodeDocument(decoded, again.get(), &error)) << error;
  EXPECT_TRUE(bson_equal(source.get(), again.get()));
}

TEST(Codec, MaskAboveSignedRangeIsRefused) {
  Bson out;
  std::string error;
  EXPECT_FALSE(EncodeDocument(Document{{"field_bitvalue", std::uint64_t{1} << 63}},
                              out.get(), &error));
  EXPECT_NE(error.find("9223372036854775808 overflows int64"), std::string::npos) << error;
}

}  // namespace
}  // namespace mongodb

namespace mongodb {
namespace {

// The driver takes names as C strings; a NUL byte would silently send the
// write to the collection named by the text before it.
TEST(Store, NamesHoldingANulByteAreRefused) {
  auto h = Handle(testsupport::Store().address());
  const std::string cut("nul_target\0rest", 15);
  Value q(Document{{"_id", 1}});
  Value u(Document{{"$set", Document{{"x", 1}}}});
  StderrCapture capture;
  EXPECT_FALSE(h->Update(cut, q, u, true, false));
  capture.Settle();
  EXPECT_EQ(MessageOf(capture.Lines().at(0)),
            "a database or collection name may not hold a NUL byte");
  EXPECT_EQ(testsupport::StoreClient(testsupport::Store().address()).Count("pooltest", "nul_target"),
            0);
}

}  // namespace
}  // namespace mongodb
