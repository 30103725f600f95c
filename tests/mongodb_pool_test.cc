#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "mongodb/mongodb.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/store_handle.h"

namespace mongodb {
namespace {

using testsupport::MessageOf;
using testsupport::StderrCapture;

std::unique_ptr<MongodbSim> Handle(const std::string& addr, std::int64_t size = 2,
                                   const std::string& user = "",
                                   const std::string& password = "") {
  return testsupport::OpenHandle(addr, "pooltest", size, user, password);
}

// A loopback port whose connections wait in its queue and are never
// answered: a client that waited for this server would wait on it for good.
class SilentServer {
 public:
  SilentServer() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd_ >= 0) close(fd_);
      throw std::runtime_error("no listening port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether a connection waits in the queue, looking for up to `wait`.
  bool Reached(std::chrono::milliseconds wait) const {
    pollfd waiting{fd_, POLLIN, 0};
    return poll(&waiting, 1, static_cast<int>(wait.count())) == 1;
  }

 private:
  int fd_;
  int port_ = 0;
};

// Opening takes no client from the pool, so nothing reaches for the server
// before the first operation: had opening waited for a server, a connection
// would be waiting at the silent server by the time it returned.
TEST(InitPool, OpensWithoutReachingForAServerAndWritesNothing) {
  const SilentServer server;
  StderrCapture capture;
  auto h = Handle(server.address());
  EXPECT_FALSE(server.Reached(std::chrono::milliseconds(0)));
  EXPECT_TRUE(h->C != nullptr);
  EXPECT_EQ(capture.Text(), "");
  ASSERT_TRUE(h->Ctx.set && h->ShortCtx.set);
  const auto long_in = h->Ctx.at - std::chrono::system_clock::now();
  EXPECT_GT(long_in, std::chrono::hours(99998));
  EXPECT_LE(long_in, std::chrono::hours(99999));

  // The first client taken out is what reaches for it; the limit only turns
  // a connection that never comes into a failure.
  const PooledClient client(h->RequireClient());
  EXPECT_TRUE(server.Reached(std::chrono::seconds(20)));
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

}  // namespace
}  // namespace mongodb
