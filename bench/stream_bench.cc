// Streams a collection of N records (N from the command line, default 10000)
// from a FerretDB instance of its own and prints records per second and the
// process's peak resident memory after seeding (done in chunks of bounded
// size) and after the walk, so that runs with different N show whether a
// streamed read's memory stays flat.
//
//   stream_bench 200000
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mongodb/mongodb.h"
#include "mongodb/stream.h"
#include "tests/support/ferretdb.h"
#include "tests/support/store_client.h"
#include "tests/support/store_handle.h"
#include "util/value.h"

namespace {

using util::Document;

constexpr char kDb[] = "streambench";
constexpr char kColl[] = "records";
constexpr std::int64_t kSeedChunk = 1000;

long PeakResidentKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A record shaped like a tagged bidding record: a group task id, some
// numbers, two texts and an embedded document, about 1 KB encoded.
Document Record(std::int64_t n) {
  return Document{
      {"s_grouptaskid", "64b7f0a1c2d3e4f506172839"},
      {"i_comeintime", std::int64_t{1700000000} + n},
      {"n", n},
      {"title", "record " + std::to_string(n) + std::string(80, 't')},
      {"detail", std::string(700, 'd')},
      {"v_baseinfo", Document{{"id", std::to_string(n)}, {"budget", 1.5 * static_cast<double>(n)},
                              {"area", "north"}}},
  };
}

void Seed(const std::string& address, std::int64_t count) {
  testsupport::StoreClient client(address);
  std::vector<Document> chunk;
  for (std::int64_t n = 0; n < count; ++n) {
    chunk.push_back(Record(n));
    if (static_cast<std::int64_t>(chunk.size()) == kSeedChunk || n + 1 == count) {
      client.InsertMany(kDb, kColl, chunk);
      chunk.clear();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t count = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : 10000;
  if (count <= 0) {
    std::fprintf(stderr, "usage: %s [records > 0]\n", argv[0]);
    return 2;
  }
  testsupport::FerretDb store;
  Seed(store.address(), count);
  const long seeded_peak_kb = PeakResidentKb();

  const std::unique_ptr<mongodb::MongodbSim> handle =
      testsupport::OpenHandle(store.address(), kDb, 5);
  mongodb::MgoSess sess = handle->GetMgoConn();

  const auto started = std::chrono::steady_clock::now();
  mongodb::MgoIter iter =
      sess.DB(kDb)
          .C(kColl)
          .Find(Document{{"s_grouptaskid", Document{{"$exists", std::int32_t{1}}}}})
          .Iter();
  Document record;
  std::int64_t streamed = 0;
  while (iter.Next(record)) ++streamed;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  handle->DestoryMongoConn(sess);

  std::printf("records seeded:          %lld\n", static_cast<long long>(count));
  std::printf("records streamed:        %lld\n", static_cast<long long>(streamed));
  std::printf("stream time:             %.3f s\n", took.count());
  std::printf("records per second:      %.0f\n", static_cast<double>(streamed) / took.count());
  std::printf("peak RSS after seeding:  %ld KB\n", seeded_peak_kb);
  std::printf("peak RSS after stream:   %ld KB\n", PeakResidentKb());
  return streamed == count ? 0 : 1;
}
