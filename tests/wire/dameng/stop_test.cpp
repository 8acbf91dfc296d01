// DmStop ends a blocked connect, TLS handshake or read from another thread, and a query run
// through run_blocking behind a deadline lets its worker go as soon as the caller stops it.

#include "wire/dameng/stop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "peer.h"
#include "runtime/blocking.h"
#include "runtime/race.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "wire/dameng/client.h"

namespace vn::wire::dameng {
namespace {

using namespace std::chrono_literals;
using testing::Peer;

constexpr DmTimeouts kPatient{60s, 2s, 10ms};  // a time-out could not be what ends these calls
constexpr const char* kStopped = "IO error: Operation canceled (os error 125)";

bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A listener whose accept queue is full, so that the next connect to it hangs.
struct FullListener {
  FullListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    for (int& f : fillers) {
      f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  ~FullListener() {
    for (int f : fillers) close(f);
    close(fd);
  }
  int fd = -1;
  int fillers[3] = {-1, -1, -1};
  std::uint16_t port = 0;
};

// Runs `call` on its own thread, stops it once `blocked` holds, and answers what it returned.
std::string stopped_call(DmStop stop, const std::function<std::string()>& call,
                         const std::function<bool()>& blocked) {
  auto result = std::async(std::launch::async, call);
  EXPECT_TRUE(eventually(blocked));
  std::this_thread::sleep_for(20ms);  // let the call settle into its wait (it fails the same either way)
  stop.stop();
  EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
  return result.get();
}

std::string error_of(const auto& outcome) {
  return outcome ? std::string("<success>") : outcome.error().display();
}

TEST(DmStop, EndsAHangingConnect) {
  FullListener full;
  DmStop stop;
  DmClient c("127.0.0.1", full.port, stop, kPatient);
  EXPECT_EQ(stopped_call(
                stop, [&] { return error_of(dm_connect(c, "U", "P")); }, [] { return true; }),
            kStopped);
  EXPECT_EQ(error_of(dm_connect(c, "U", "P")), kStopped);  // and every later operation
}

// A host that never answers the connect (the black hole's queue is full), tried once and as
// several addresses of one name: the whole attempt ends at the connect time-out, as a
// time-out, and leaves no socket behind.
TEST(DmConnectDeadline, ABlackHoledHostTimesOutAtTheConnectDeadline) {
  FullListener full;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    DmTimeouts timeouts = kPatient;
    timeouts.connect = 300ms;
    DmClient c(host, full.port, DmStop{}, timeouts);
    c.addresses = testing::addresses_of(host, full.port);
    const auto started = std::chrono::steady_clock::now();
    const std::string outcome = error_of(dm_connect(c, "U", "P"));
    const auto took = std::chrono::steady_clock::now() - started;
    // localhost may also name ::1, where nothing listens: refused there, or timed out here.
    if (std::string(host) == "127.0.0.1") {
      EXPECT_EQ(outcome, "IO error: Connection timed out (os error 110)");
    }
    EXPECT_LT(took, timeouts.connect + 1s);
  }
}

TEST(DmStop, EndsAStalledTlsHandshake) {
  Peer peer("stall=accept");
  DmStop stop;
  DmConfig config = dm_config_new("127.0.0.1", peer.port, "SYSDBA", "secret");
  config.use_tls = true;
  config.stop = stop;
  config.timeouts = kPatient;
  EXPECT_EQ(stopped_call(
                stop, [&] { return error_of(dm_connect_with_config(config)); }, [] { return true; }),
            kStopped);
}

TEST(DmStop, EndsAStalledReadAndTheClientDropsAtOnce) {
  Peer peer;
  DmStop stop;
  auto client = std::make_unique<DmClient>("127.0.0.1", peer.port, stop, kPatient);
  ASSERT_TRUE(dm_connect(*client, "SYSDBA", "secret"));
  EXPECT_EQ(stopped_call(
                stop, [&] { return error_of(dm_query(*client, "STALL")); },
                [&] { return peer.frames().size() >= 4; }),
            kStopped);
  EXPECT_EQ(error_of(dm_query(*client, "SELECT 1")), kStopped);
  const auto start = std::chrono::steady_clock::now();
  client.reset();  // logged in, yet no CLOSE exchange waits on the stopped socket
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(DmStop, DeadlineAnswersAndTheWorkerReturnsAtOnce) {
  Peer peer;
  runtime::Runtime rt(1, 2);
  DmStop stop;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto query = [stop, finished, port = peer.port] {
    DmClient c("127.0.0.1", port, stop, kPatient);
    std::string outcome = error_of(dm_connect(c, "SYSDBA", "secret"));
    if (outcome == "<success>") outcome = error_of(dm_query(c, "STALL"));
    finished->store(true);
    return outcome;
  };
  auto answer = runtime::block_on(rt, [&]() -> asio::awaitable<std::optional<std::string>> {
    auto call = query;
    co_return co_await runtime::with_deadline(runtime::run_blocking(std::move(call)), 200ms);
  }());
  EXPECT_FALSE(answer.has_value());  // the deadline answered
  EXPECT_FALSE(finished->load());
  stop.stop();
  EXPECT_TRUE(eventually([&] { return finished->load(); }));
}

}  // namespace
}  // namespace vn::wire::dameng
