#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "net/io_error.h"
#include "net/socks5_client.h"
#include "net/socks5_tunnel.h"
#include "net/step_deadline.h"
#include "net/tcp_connect.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "fake_server.h"
#include "socks5_fake.h"

namespace vn::net {
namespace {

using vn::testing::Socks5Fake;
using vn::testing::Socks5Mode;
using vn::testing::TargetMode;
using vn::testing::TcpTarget;

// Waits (bounded) for a condition that another thread brings about.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

using vn::testing::closed_port;

class Net : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime::block_on(rt_, std::move(op));
  }
  std::unique_ptr<Socks5Tunnel> tunnel(const std::string& proxy, const std::string& host, std::uint16_t port,
                                       TunnelOptions options = {}) {
    auto t = run(create_socks5_tunnel(proxy, host, port, options));
    EXPECT_TRUE(t) << (t ? "" : t.error());
    return t ? std::move(*t) : nullptr;
  }
  void TearDown() override {
    // Every tunnel task of the test has ended: nothing is left running.
    EXPECT_TRUE(eventually([] { return live_tunnel_tasks().total() == 0; }))
        << live_tunnel_tasks().accept_loops << " " << live_tunnel_tasks().connections << " "
        << live_tunnel_tasks().copies;
  }
  runtime::Runtime rt_{2, 4};
};

TEST_F(Net, ConnectFailuresReadAsTheSystemWordsThem) {
  auto refused = run(tcp_connect("127.0.0.1", closed_port()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Connection refused (os error 111)");
  auto unknown = run(tcp_connect("no-such-host.invalid", 80));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "failed to lookup address information: Name or service not known");
  EXPECT_EQ(os_error_text(ETIMEDOUT), "Connection timed out (os error 110)");
}

// A step that ends while the deadline's timer runs out on another thread (the step holds its
// strand past the deadline, then answers) has ended: its answer is what counts.
TEST_F(Net, AStepThatEndedFirstIsNotTimedOut) {
  auto step = []() -> asio::awaitable<int> {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the 5 ms deadline passes meanwhile
    co_return 7;
  };
  auto answered = run(net::within(std::chrono::milliseconds(5), step()));
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, 7);
  auto done = []() -> asio::awaitable<void> {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    co_return;
  };
  EXPECT_TRUE(run(net::within(std::chrono::milliseconds(5), done())));
  // A step that waits past its deadline is still timed out.
  auto slow = []() -> asio::awaitable<int> {
    co_await runtime::sleep_for(std::chrono::hours(1));
    co_return 1;
  };
  EXPECT_FALSE(run(net::within(std::chrono::milliseconds(5), slow())).has_value());
}

TEST_F(Net, ProxyAddresses) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> user, password;
  };
  const Case cases[] = {
      {"127.0.0.1:1080", true, "127.0.0.1", 1080, {}, {}},
      {"proxy.corp:9050", true, "proxy.corp", 9050, {}, {}},
      {"[::1]:1080", true, "::1", 1080, {}, {}},
      {"alice:s3cr:et@10.0.0.1:1080", true, "10.0.0.1", 1080, "alice", "s3cr:et"},
      {"alice@10.0.0.1:1080", true, "10.0.0.1", 1080, "alice", ""},
      {"10.0.0.1", false, "", 0, {}, {}},
      {"10.0.0.1:", false, "", 0, {}, {}},
      {":1080", false, "", 0, {}, {}},
      {"10.0.0.1:70000", false, "", 0, {}, {}},
      {"10.0.0.1:12ab", false, "", 0, {}, {}},
      {"[::1:1080", false, "", 0, {}, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_proxy_address(c.text);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok) {
      // The password never shows in the text.
      EXPECT_EQ(parsed.error().find("s3cr"), std::string::npos);
      continue;
    }
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(parsed->username, c.user) << c.text;
    EXPECT_EQ(parsed->password, c.password) << c.text;
  }
  EXPECT_EQ(proxy_address_for_log("alice:pw@10.0.0.1:1080"), "10.0.0.1:1080");
}

// A client library that dials a host text itself takes an address only in its plain numeric
// form; anything else it looks up as a name. A certificate is checked against the address alone
// (it names no zone), as an IP address and not as the DNS name "[::1]".
TEST_F(Net, AnAddressGoesToAClientLibraryInItsPlainForm) {
  struct Case {
    std::string host, dialled, certified;
  };
  const Case cases[] = {
      {"[::1]", "::1", "::1"},
      {"::1", "::1", "::1"},
      {"::1%lo", "::1", "::1"},  // a zone names the link of a link-local address only
      {"[fe80::1%lo]", "fe80::1%1", "fe80::1"},
      {"fe80::1%1", "fe80::1%1", "fe80::1"},
      {"10.0.0.5", "10.0.0.5", "10.0.0.5"},
      {"db.example", "db.example", "db.example"},
      {"[db.example]", "[db.example]", "[db.example]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dial_text(c.host), c.dialled) << c.host;
    EXPECT_EQ(certificate_name(c.host), c.certified) << c.host;
  }
}

TEST_F(Net, ConnectRequestCarriesTheTargetAsGiven) {
  TcpTarget echo(TargetMode::echo);
  Socks5Fake proxy(Socks5Mode::relay, echo.port());
  auto address = *parse_proxy_address(proxy.address());
  const std::string p{static_cast<char>(0x0c), static_cast<char>(0x38)};  // port 3128
  struct Case {
    std::string host;
    std::string request;
  };
  const Case cases[] = {
      {"10.0.0.5", std::string("\x05\x01\x00\x01\x0a\x00\x00\x05", 8) + p},
      {"::1", std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01" + p},
      {"[::1]", std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01" + p},
      {"db.vpn.internal", std::string("\x05\x01\x00\x03\x0f", 5) + "db.vpn.internal" + p},
  };
  for (const auto& c : cases) {
    auto socket = run(socks5_connect(address, c.host, 3128));
    ASSERT_TRUE(socket) << socket.error();
    EXPECT_EQ(proxy.requests().back(), c.request) << c.host;
  }
  EXPECT_EQ(proxy.greetings().front(), std::string("\x05\x01\x00", 3));
  auto with_login = *parse_proxy_address("u:p@" + proxy.address());
  (void)run(socks5_connect(with_login, "10.0.0.5", 1));
  EXPECT_EQ(proxy.greetings().back(), std::string("\x05\x02\x00\x02", 4));
}

TEST_F(Net, BadProxyRepliesAndTargetsFailTheConnection) {
  struct Case {
    Socks5Mode mode;
    std::string host;
    std::string cause;
  };
  const Case cases[] = {
      {Socks5Mode::refuse, "10.0.0.5", "proxy refused the connection request: connection refused (5)"},
      {Socks5Mode::garbage, "10.0.0.5", "proxy answered with version 72 instead of 5"},
      {Socks5Mode::short_reply, "10.0.0.5", "proxy closed the connection during the handshake"},
      {Socks5Mode::close_at_once, "10.0.0.5", "proxy closed the connection during the handshake"},
      {Socks5Mode::relay, std::string(256, 'a'), "target host name is longer than 255 bytes"},
  };
  for (const auto& c : cases) {
    Socks5Fake proxy(c.mode);
    auto socket = run(socks5_connect(*parse_proxy_address(proxy.address()), c.host, 80));
    ASSERT_FALSE(socket);
    // A reset from the proxy may come before its close is seen; both are its cause.
    if (c.mode == Socks5Mode::close_at_once && socket.error().find("reset") != std::string::npos) continue;
    EXPECT_EQ(socket.error(), c.cause);
  }
  auto dead = run(socks5_connect(*parse_proxy_address("127.0.0.1:" + std::to_string(closed_port())), "x", 1));
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error(), "Connection refused (os error 111)");
}

// Sends `data` through a fresh connection to `port`, ends the sending side and reads to the end.
std::string exchange(std::uint16_t port, const std::string& data, int* read_errno = nullptr) {
  int fd = vn::testing::connect_loopback(port);
  if (fd < 0) return "<connect failed>";
  // A reset that arrives early is reported to the send instead of the read.
  if (!vn::testing::write_all(fd, data.data(), data.size()) && read_errno != nullptr) *read_errno = errno;
  ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && read_errno != nullptr && *read_errno == 0) *read_errno = errno;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

TEST_F(Net, TunnelPassesTheEndOfStreamBothWays) {
  TcpTarget target(TargetMode::half_close);
  Socks5Fake proxy(Socks5Mode::relay, target.port());
  auto t = tunnel(proxy.address(), "db.vpn.internal", 5432);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host(), "127.0.0.1");
  // The client stops sending and keeps reading: the target sees the end and its answer arrives.
  EXPECT_EQ(exchange(t->port(), std::string(300000, 'x')), "got 300000 bytes");
  EXPECT_EQ(proxy.requests().back().substr(3, 2), std::string("\x03\x0f", 2));
}

TEST_F(Net, TunnelRelaysConnectionsSideBySide) {
  TcpTarget echo(TargetMode::echo);
  Socks5Fake proxy(Socks5Mode::relay, echo.port());
  auto t = tunnel(proxy.address(), "10.0.0.5", 6379);
  std::string a(1 << 20, 'a'), b(1 << 19, 'b');
  std::string got_a, got_b;
  std::thread ta([&] { got_a = exchange(t->port(), a); });
  std::thread tb([&] { got_b = exchange(t->port(), b); });
  ta.join();
  tb.join();
  EXPECT_TRUE(got_a == a) << got_a.size();
  EXPECT_TRUE(got_b == b) << got_b.size();
  EXPECT_EQ(proxy.accepted(), 2);
}

// A tunnel's making may start only after its caller stopped waiting for it (a library thread
// waits a bounded time for a making queued on a busy executor) and freed the texts it passed:
// the making works on texts of its own. (AddressSanitizer reports a read of the freed ones.)
TEST_F(Net, ATunnelMadeAfterItsCallerGaveUpUsesTextsOfItsOwn) {
  TcpTarget echo(TargetMode::echo);
  Socks5Fake proxy(Socks5Mode::relay, echo.port());
  auto strand = asio::make_strand(rt_.executor());
  std::promise<void> release;
  asio::post(strand, [held = release.get_future().share()] { held.wait(); });
  const std::string target = "a-name-longer-than-any-inline-text.internal";
  std::future<Result<std::unique_ptr<Socks5Tunnel>>> made;
  {
    const std::string proxy_text = proxy.address();
    const std::string host = target;
    made = asio::co_spawn(strand, create_socks5_tunnel(proxy_text, host, 5432), asio::use_future);
    ASSERT_EQ(made.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  }
  release.set_value();
  auto t = made.get();
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(exchange((*t)->port(), "ping"), "ping");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_NE(proxy.requests().back().find(target), std::string::npos);
}

// A download through a tunnel whose sockets stay ready (the proxy sends without end, the client
// reads as fast as it comes) on a runtime with one thread: work posted to that runtime meanwhile
// gets its turn within a few of the copy's passes, as a cancel or a KILL through the same tunnel
// must, never once the download pauses. Measured in bytes, not time: what the client had when the
// work was posted and when it ran differ by the copy's passes before its turn and by what the
// sockets' buffers held.
TEST_F(Net, ADownloadThroughTheTunnelLeavesItsThreadToOtherWork) {
  // The proxy's answers to the greeting and the CONNECT, then the target's bytes without end.
  vn::testing::FakeServer proxy(
      vn::testing::flood(std::string("\x05\x00\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12), "x"));
  runtime::Runtime one(1, 1);
  auto t = runtime::block_on(one, create_socks5_tunnel(proxy.address(), "10.0.0.5", 80));
  ASSERT_TRUE(t) << t.error();
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> done{false};
  int fd = vn::testing::connect_loopback((*t)->port());
  ASSERT_GE(fd, 0);
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    while (!done.load()) {
      const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got.fetch_add(static_cast<std::uint64_t>(r));
    }
  });
  constexpr std::uint64_t kMiB = 1 << 20;
  constexpr std::uint64_t kBound = 16 * kMiB;
  for (int i = 0; i < 32; ++i) {
    const std::uint64_t from = got.load();
    ASSERT_TRUE(eventually([&] { return got.load() >= from + 2 * kMiB; })) << got.load();
    std::promise<std::uint64_t> ran;
    const std::uint64_t posted = got.load();
    asio::post(one.executor(), [&] { ran.set_value(got.load()); });
    auto at = ran.get_future();
    ASSERT_EQ(at.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::uint64_t copied = at.get() - posted;
    EXPECT_LT(copied, kBound) << "work " << i << " waited for " << copied / kMiB << " MiB of the download";
  }
  done = true;
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  t->reset();
  proxy.stop();
  EXPECT_TRUE(eventually([] { return live_tunnel_tasks().total() == 0; }));
}

TEST_F(Net, DeadProxyResetsTheLocalConnection) {
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
  for (const std::string& proxy : {dead, std::string("not an address")}) {
    auto t = tunnel(proxy, "10.0.0.5", 3306);
    ASSERT_TRUE(t);
    for (int i = 0; i < 2; ++i) {  // the tunnel goes on after a failed connection
      int err = 0;
      EXPECT_EQ(exchange(t->port(), "ping", &err), "");
      EXPECT_EQ(err, ECONNRESET) << proxy;
    }
  }
}

TEST_F(Net, ProxyDyingMidRelayResetsTheLocalConnection) {
  TcpTarget echo(TargetMode::echo);
  Socks5Fake proxy(Socks5Mode::die_mid_relay, echo.port());
  proxy.die_after = 4096;
  auto t = tunnel(proxy.address(), "10.0.0.5", 9092);
  int err = 0;
  std::string got = exchange(t->port(), std::string(1 << 20, 'z'), &err);
  EXPECT_LE(got.size(), 4096u);
  EXPECT_EQ(err, ECONNRESET);
}

// Proxies that accept and then never finish the handshake: the tunnel gives the connection up
// at its deadline and resets the client's side, so the driver behind it fails at once.
TEST_F(Net, AHandshakeThatNeverEndsIsGivenUpAtItsDeadline) {
  using namespace std::chrono_literals;
  struct Row {
    std::string name;
    vn::testing::FakeServer::Session proxy;
  };
  const std::vector<Row> rows{
      {"silent after accept", vn::testing::stay_silent()},
      {"stalls after the method choice", vn::testing::answer_then_stall(std::string("\x05\x00", 2))},
      {"stalls inside the CONNECT reply", vn::testing::answer_then_stall(std::string("\x05\x00\x05\x00\x00\x01\x7f", 7))},
  };
  TunnelOptions options;
  options.handshake_deadline = 300ms;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int sockets = vn::testing::open_sockets();
    {
      vn::testing::FakeServer proxy(row.proxy);
      auto t = tunnel(proxy.address(), "10.0.0.5", 1521, options);
      ASSERT_TRUE(t);
      int fd = vn::testing::connect_loopback(t->port());
      ASSERT_GE(fd, 0);
      timeval bound{10, 0};  // a tunnel without a deadline fails the test here instead of hanging it
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      const auto started = std::chrono::steady_clock::now();
      ASSERT_TRUE(vn::testing::write_all(fd, "ping", 4));
      char buf[64];
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      const int e = errno;
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_EQ(r, -1);
      EXPECT_EQ(e, ECONNRESET);
      EXPECT_LT(took, options.handshake_deadline + 1s);
      ::close(fd);
      t.reset();
      EXPECT_TRUE(eventually([] { return live_tunnel_tasks().total() == 0; }));
      proxy.stop();
    }
    EXPECT_EQ(vn::testing::open_sockets(), sockets);
  }
}

TEST_F(Net, HandshakeEndsWhenTheClientGoes) {
  Socks5Fake proxy(Socks5Mode::stall);
  auto t = tunnel(proxy.address(), "10.0.0.5", 1521, TunnelOptions{std::chrono::milliseconds(50)});
  // A driver that gave up: a reset ends the handshake at once, a plain close after the grace.
  int reset = vn::testing::connect_loopback(t->port());
  ASSERT_TRUE(eventually([&] { return proxy.stalled.load() == 1; }));
  vn::testing::reset_close(reset);
  EXPECT_TRUE(eventually([&] { return proxy.stall_ended.load() == 1; }));
  int closed = vn::testing::connect_loopback(t->port());
  ASSERT_TRUE(eventually([&] { return proxy.stalled.load() == 1; }));
  ::close(closed);
  EXPECT_TRUE(eventually([&] { return proxy.stall_ended.load() == 2; }));
}

TEST_F(Net, DestroyedTunnelRefusesNewConnectionsAndKeepsOpenOnes) {
  TcpTarget echo(TargetMode::echo);
  Socks5Fake proxy(Socks5Mode::relay, echo.port());
  auto t = tunnel(proxy.address(), "10.0.0.5", 80);
  const std::uint16_t port = t->port();
  int fd = vn::testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(vn::testing::write_all(fd, "a", 1));
  char c = 0;
  ASSERT_TRUE(vn::testing::read_exact(fd, &c, 1));
  t.reset();
  EXPECT_TRUE(eventually([&] {
    int probe = vn::testing::connect_loopback(port);
    if (probe >= 0) ::close(probe);
    return probe < 0 && errno == ECONNREFUSED;
  }));
  ASSERT_TRUE(vn::testing::write_all(fd, "b", 1));
  ASSERT_TRUE(vn::testing::read_exact(fd, &c, 1));
  EXPECT_EQ(c, 'b');
  ::close(fd);
}

TEST_F(Net, AbortResetsForwardedConnections) {
  TcpTarget echo(TargetMode::echo);
  Socks5Fake proxy(Socks5Mode::relay, echo.port());
  auto t = tunnel(proxy.address(), "10.0.0.5", 80);
  int fd = vn::testing::connect_loopback(t->port());
  ASSERT_TRUE(vn::testing::write_all(fd, "a", 1));
  char c = 0;
  ASSERT_TRUE(vn::testing::read_exact(fd, &c, 1));
  t->abort();
  EXPECT_EQ(::recv(fd, &c, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(fd);
}

}  // namespace
}  // namespace vn::net
