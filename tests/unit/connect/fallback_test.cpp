/*
 * Checks how a connect attempt picks between the direct way and a SOCKS5 tunnel, and how a single
 * connect step is held to a deadline. The fallback tests store a datasource row and a proxy
 * address, run the coroutine under test to its end, then compare the reply, the number of attempts
 * and the use_proxy value left in the row. Loopback sockets play the network: an echo target, a
 * fake proxy and a port that nobody listens on. The deadline tests pass in a connect step of their
 * own, which stalls, fails or leaves a blocked thread behind.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <thread>

#include "connect/connect_frame.h"
#include "connect/proxy_mode.h"
#include "connect_fixture.h"
#include "net/io_error.h"
#include "net/socks5_tunnel.h"
#include "net/tcp_connect.h"
#include "runtime/timer.h"
#include "socks5_fake.h"

namespace vn::connect {
namespace {

using registry::testing::take;

using vn::testing::Socks5Fake;
using vn::testing::Socks5Mode;
using vn::testing::TargetMode;
using vn::testing::TcpTarget;

using vn::testing::closed_port;

class ProxyMode : public testing::ConnectFixture {};

TEST_F(ProxyMode, ModeAndAddress) {
  add_source("off", "mysql", "h", 1, 0);
  add_source("on", "mysql", "h", 1, 1);
  // A stored 2 must count as on just as 1 does, so a read that compares the column with 1 alone
  // would fail here.
  add_source("two", "mysql", "h", 1, 2);
  EXPECT_EQ(run(get_use_proxy(*pool_, "on")), std::nullopt);  // no address set for the run
  set_proxy("10.0.0.1:1080");
  EXPECT_EQ(run(get_use_proxy(*pool_, "on")), "10.0.0.1:1080");
  EXPECT_EQ(run(get_use_proxy(*pool_, "two")), "10.0.0.1:1080");
  EXPECT_EQ(run(get_use_proxy(*pool_, "off")), std::nullopt);
  // A missing row reads the same as mode off, so a caller cannot tell the two apart from this
  // answer.
  EXPECT_EQ(run(get_use_proxy(*pool_, "missing")), std::nullopt);
  run(set_use_proxy(*pool_, "off", true));
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'off'"), "1");
  run(set_use_proxy(*pool_, "missing", true));  // nothing happens, nothing is reported
}

// The stored mode is read and written waiting for a connection without holding a thread.
TEST_F(ProxyMode, TheStoredModeWaitsForAConnectionInLine) {
  add_source("on", "mysql", "h", 1, 1);
  set_proxy("10.0.0.1:1080");
  database::Pool one = single_connection_pool();
  EXPECT_TRUE(leaves_the_line_when_abandoned(one, get_use_proxy(one, "on")));
  EXPECT_TRUE(leaves_the_line_when_abandoned(one, set_use_proxy(one, "on", false)));
  // The address still comes back, so the abandoned write above stored nothing; the same write, run
  // to its end below, does turn the mode off.
  EXPECT_EQ(run(get_use_proxy(one, "on")), "10.0.0.1:1080");
  run(set_use_proxy(one, "on", false));
  EXPECT_EQ(run(get_use_proxy(one, "on")), std::nullopt);
}

// One connect attempt of a small raw-protocol client: directly, or through a fresh tunnel; it
// proves the way works by one echoed exchange.
asio::awaitable<Result<std::string>> echo_attempt(std::string host, std::uint16_t port,
                                                  std::optional<std::string> proxy) {
  // Declared outside the if block because the exchange below runs through the tunnel. Being
  // declared before the socket, it is also destroyed after it.
  std::unique_ptr<net::Socks5Tunnel> tunnel;
  if (proxy) {
    auto made = co_await net::create_socks5_tunnel(*proxy, host, port);
    if (!made) co_return Err{std::move(made).error()};
    tunnel = std::move(*made);
    // From here on the tunnel's own end is dialled, so one tcp_connect call serves both ways.
    host = tunnel->host();
    port = tunnel->port();
  }
  auto socket = co_await net::tcp_connect(host, port);
  if (!socket) co_return Err{std::move(socket).error()};
  std::error_code ec;
  // Failures land in ec instead of being thrown. A failed write skips the read, and one check
  // after both turns either failure into an error text.
  auto use = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_write(*socket, asio::buffer("ping", 4), use);
  char buf[4];
  // async_read completes without an error only once all 4 bytes have arrived, so buf is full
  // whenever ec is clear.
  if (!ec) co_await asio::async_read(*socket, asio::buffer(buf), use);
  if (ec) co_return err(net::io_error_text(ec));
  co_return std::string(buf, 4);
}

class Fallback : public testing::ConnectFixture {
 protected:
  // Runs the fallback for the source and answers how many attempts and switches it made.
  std::pair<int, int> connect(const std::string& id, const std::string& host, std::uint16_t port) {
    // The counters are shared because the lambdas hold them by value: each copy of a std::function
    // still adds to the same number.
    auto attempts = std::make_shared<int>(0);
    auto switches = std::make_shared<int>(0);
    std::function<asio::awaitable<Result<std::string>>(std::optional<std::string>)> attempt =
        [attempts, host, port](std::optional<std::string> proxy) {
          // Counts at the call, before the returned coroutine has run, so an attempt that fails
          // early is counted too.
          ++*attempts;
          return echo_attempt(host, port, std::move(proxy));
        };
    auto result = run(
        proxy_fallback<std::string>(*pool_, id, attempt, [switches](const FallbackSwitch&) { ++*switches; }));
    EXPECT_TRUE(result) << (result ? "" : result.error());
    if (result) {
      EXPECT_EQ(*result, "ping");
    }
    // (2, 1) means the first way failed and the other one worked; (1, 0) means the first way
    // worked.
    return {*attempts, *switches};
  }
};

TEST_F(Fallback, RefusedPortUnknownHostAndDeadProxyEachSwitchOnce) {
  TcpTarget behind_vpn(TargetMode::echo);
  // The proxy reaches the source's network: it takes every target to the echo server.
  Socks5Fake vpn(Socks5Mode::relay, behind_vpn.port());
  set_proxy(vpn.address());

  // The row's port 1 is never dialled by the attempt, which uses the host and port handed to
  // connect(); the row supplies the mode.
  add_source("refused", "mysql", "127.0.0.1", 1);
  // Directly, the closed port refuses; the switch is reported once; the second attempt goes
  // through the proxy to the echo server. That makes 2 attempts and 1 switch, and the mode that
  // worked is stored.
  EXPECT_EQ(connect("refused", "127.0.0.1", closed_port()), std::make_pair(2, 1));
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'refused'"), "1");

  add_source("unknown", "mysql", "db.vpn.invalid", 1);
  EXPECT_EQ(connect("unknown", "db.vpn.invalid", 5432), std::make_pair(2, 1));
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'unknown'"), "1");
  // Bytes 3 and 4 of a SOCKS5 request are the address type and, for a name, its length: 3 is a
  // domain name, and "db.vpn.invalid" has 14 characters, 0x0e.
  EXPECT_EQ(vpn.requests().back().substr(3, 2), std::string("\x03\x0e", 2));  // sent unresolved

  // Mode on, proxy dead: the tunnel resets the client, which reads as a network failure.
  set_proxy("127.0.0.1:" + std::to_string(closed_port()));
  add_source("dead", "mysql", "127.0.0.1", 1, 1);
  // The switch also works the other way round: the tunnel comes first because the mode is on, then
  // the direct attempt reaches the echo server and the mode is stored as off.
  EXPECT_EQ(connect("dead", "127.0.0.1", behind_vpn.port()), std::make_pair(2, 1));
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'dead'"), "0");

  // Once stored, the mode that worked is tried first: no switch.
  EXPECT_EQ(connect("dead", "127.0.0.1", behind_vpn.port()), std::make_pair(1, 0));
}

TEST_F(Fallback, NoSwitchWithoutAnAddressOrForOtherFailures) {
  add_source("s", "mysql", "127.0.0.1", 1);
  auto attempts = std::make_shared<int>(0);
  // Each call builds a new attempt that fails with the given text, but they share one counter, so
  // the totals checked below add up over the whole test.
  auto failing = [attempts](std::string text) {
    return std::function<asio::awaitable<Result<int>>(std::optional<std::string>)>(
        [attempts, text](std::optional<std::string>) -> asio::awaitable<Result<int>> {
          ++*attempts;
          co_return err(text);
        });
  };
  // The text is a network failure, yet with no proxy address set there is no other way to try: one
  // attempt.
  EXPECT_FALSE(run(proxy_fallback<int>(*pool_, "s", failing("Connection refused (os error 111)"))));
  // Nothing dials this address, since the attempts ignore the proxy they receive. That it is set
  // is what makes a switch possible.
  set_proxy("127.0.0.1:1");
  EXPECT_FALSE(run(proxy_fallback<int>(*pool_, "s", failing("Access denied for user"))));
  // This text reads as a network failure and as an authentication failure. The single attempt
  // shows that the authentication side wins.
  EXPECT_FALSE(run(proxy_fallback<int>(*pool_, "s", failing("proxy: Authentication failed"))));
  EXPECT_EQ(*attempts, 3);
  // The direct attempt and one retry through the proxy take the count from 3 to 5.
  EXPECT_FALSE(run(proxy_fallback<int>(*pool_, "s", failing("Connection refused (os error 111)"))));
  EXPECT_EQ(*attempts, 5);  // switched once, and the failed retry stores nothing
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 's'"), "0");
}

class Frame : public testing::ConnectFixture {};

TEST_F(Frame, DeadlineAndFailureTexts) {
  const ConnectRules rules{std::chrono::milliseconds(50), "MySQL connection timed out",
                           "Failed to connect to MySQL: "};
  ConnectionConfig config{"127.0.0.1", 3306};
  // Sleeps far past the 50 ms deadline, so the reply has to come from the deadline. Its text is
  // answered as it stands, without the failure prefix.
  ConnectStep stalls = [](ConnectTarget) -> asio::awaitable<Result<ConnectorBox>> {
    co_await runtime::sleep_for(std::chrono::hours(1));
    co_return err("unreachable");
  };
  EXPECT_EQ(run(connect_under_deadline(config, rules, stalls)).error(), "MySQL connection timed out");
  ConnectStep fails = [](ConnectTarget t) -> asio::awaitable<Result<ConnectorBox>> {
    EXPECT_EQ(t.host, "127.0.0.1");
    // With no proxy in the config, the step receives the configured host itself and no tunnel.
    EXPECT_FALSE(t.tunnel);
    co_return err("Connection refused (os error 111)");
  };
  EXPECT_EQ(run(connect_under_deadline(config, rules, fails)).error(),
            "Failed to connect to MySQL: Connection refused (os error 111)");
}

TEST_F(Frame, AbandonedAttemptLeavesNothingBehind) {
  TcpTarget echo(TargetMode::echo);
  Socks5Fake proxy(Socks5Mode::relay, echo.port());
  const ConnectRules rules{std::chrono::milliseconds(200), "Redis connection timed out",
                           "Failed to connect to Redis: "};
  ConnectionConfig config{"10.0.0.5", 6379};
  config.socks5_proxy = proxy.address();
  // A blocking driver that dialled the tunnel and waits for an answer that never comes.
  auto driver_result = std::make_shared<std::atomic<int>>(-2);
  std::thread driver;
  // The step hands its thread out through the reference to driver, so the test can join it after
  // the step itself has been abandoned.
  ConnectStep step = [&, driver_result](ConnectTarget t) -> asio::awaitable<Result<ConnectorBox>> {
    EXPECT_EQ(t.host, "127.0.0.1");
    EXPECT_TRUE(t.tunnel);
    // Copied out because t belongs to the coroutine, which is given up after 200 ms while the
    // thread is still running.
    const std::uint16_t port = t.port;
    driver = std::thread([port, driver_result] {
      int fd = vn::testing::connect_loopback(port);
      char c;
      // Nothing is sent, so nothing is echoed and this blocks until the connection ends. An
      // orderly close returns 0 and a reset returns -1 with errno set; the initial -2 matches
      // neither.
      ssize_t r = ::recv(fd, &c, 1, 0);
      *driver_result = r < 0 ? errno : 0;
      ::close(fd);
    });
    co_await runtime::sleep_for(std::chrono::hours(1));
    co_return err("unreachable");
  };
  EXPECT_EQ(run(connect_under_deadline(config, rules, step)).error(), "Redis connection timed out");
  // Joining would hang here if the tunnel outlived the attempt.
  driver.join();  // the tunnel was stopped and its connection reset: the driver gave up
  EXPECT_EQ(driver_result->load(), ECONNRESET);
}

}  // namespace
}  // namespace vn::connect
