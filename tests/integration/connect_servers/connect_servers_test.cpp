/*
 * Checks SOCKS5 tunnels against real servers whose addresses and logins come from VN_TEST_
 * environment variables. Each test asks the fixture for a tunnel to one server, then speaks that
 * server's own protocol to the tunnel's port on 127.0.0.1. The expected answers, a PONG or a
 * computed 42, show that bytes pass both ways through the proxy.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/socks5_tunnel.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "socks5_fake.h"
#include "test_env.h"

namespace vn::net {
namespace {

using vn::testing::env;


class BehindTunnel : public ::testing::Test {
 protected:
  // Waits for the tunnel to be created on the fixture's runtime. A failure is recorded with its
  // error text and answers null, so callers check the pointer before using it. The port must be
  // decimal text up to 65535: stoi throws on text that is no number, and the cast would wrap 65537
  // to 1.
  std::unique_ptr<Socks5Tunnel> tunnel(const std::string& proxy, const std::string& host,
                                       const std::string& port) {
    auto t = runtime::block_on(
        rt_, create_socks5_tunnel(proxy, host, static_cast<std::uint16_t>(std::stoi(port))));
    EXPECT_TRUE(t) << (t ? "" : t.error());
    return t ? std::move(*t) : nullptr;
  }
  // Outlives the tunnels, which are locals of the test bodies and so are destroyed before the
  // fixture's members.
  runtime::Runtime rt_{2, 4};
};

// Sends Redis's inline form of PING and reads once; the 7-byte reply fits the buffer. The two
// placeholder texts tell a refused local connect from a connection that closes without data.
std::string redis_ping(std::uint16_t port) {
  int fd = vn::testing::connect_loopback(port);
  if (fd < 0) return "<no connection>";
  vn::testing::write_all(fd, "PING\r\n", 6);
  char buf[16] = {0};
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "<nothing>";
}

TEST_F(BehindTunnel, RedisThroughTheProxy) {
  VN_REQUIRE_ENV(proxy_host, "VN_TEST_SOCKS5_HOST");
  VN_REQUIRE_ENV(proxy_port, "VN_TEST_SOCKS5_PORT");
  VN_REQUIRE_ENV(host, "VN_TEST_REDIS_HOST");
  VN_REQUIRE_ENV(port, "VN_TEST_REDIS_PORT");
  auto t = tunnel(proxy_host + ":" + proxy_port, host, port);
  ASSERT_TRUE(t);
  EXPECT_EQ(redis_ping(t->port()), "+PONG\r\n");
}

TEST_F(BehindTunnel, AuthenticatingProxyNeedsItsLogin) {
  VN_REQUIRE_ENV(proxy_host, "VN_TEST_SOCKS5_HOST");
  VN_REQUIRE_ENV(proxy_port, "VN_TEST_SOCKS5_AUTH_PORT");
  VN_REQUIRE_ENV(user, "VN_TEST_SOCKS5_AUTH_USER");
  VN_REQUIRE_ENV(password, "VN_TEST_SOCKS5_AUTH_PASSWORD");
  VN_REQUIRE_ENV(host, "VN_TEST_REDIS_HOST");
  VN_REQUIRE_ENV(port, "VN_TEST_REDIS_PORT");
  // Without a login in the address only "no authentication" is offered: refused.
  auto anonymous = tunnel(proxy_host + ":" + proxy_port, host, port);
  // The proxy's refusal does not show when the tunnel is created: the local port still accepts,
  // then the connection ends without a byte, hence this text and not the one for a failed connect.
  EXPECT_EQ(redis_ping(anonymous->port()), "<nothing>");
  auto with_login = tunnel(user + ":" + password + "@" + proxy_host + ":" + proxy_port, host, port);
  EXPECT_EQ(redis_ping(with_login->port()), "+PONG\r\n");
}

TEST_F(BehindTunnel, MariaDbPoolOverOneTunnel) {
  VN_REQUIRE_ENV(proxy_host, "VN_TEST_SOCKS5_HOST");
  VN_REQUIRE_ENV(proxy_port, "VN_TEST_SOCKS5_PORT");
  VN_REQUIRE_ENV(host, "VN_TEST_MYSQL_HOST");
  VN_REQUIRE_ENV(port, "VN_TEST_MYSQL_PORT");
  VN_REQUIRE_ENV(user, "VN_TEST_MYSQL_USER");
  VN_REQUIRE_ENV(password, "VN_TEST_MYSQL_PASSWORD");
  VN_REQUIRE_ENV(database, "VN_TEST_MYSQL_DATABASE");
  auto t = tunnel(proxy_host + ":" + proxy_port, host, port);
  ASSERT_TRUE(t);
  // Several connections at once through the one tunnel, as a driver pool uses it.
  std::vector<std::string> answers(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Each thread writes only its own element of a vector that is already at full size, so no lock
    // is needed. The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] {
      MYSQL* m = mysql_init(nullptr);
      unsigned timeout = 10;
      mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
      // The numeric address matters: for "localhost" the client library would use a Unix socket
      // and bypass the tunnel.
      if (!mysql_real_connect(m, "127.0.0.1", user.c_str(), password.c_str(), database.c_str(), t->port(),
                              nullptr, 0)) {
        answers[i] = mysql_error(m);
      } else if (mysql_query(m, "SELECT 40 + 2") == 0) {
        MYSQL_RES* res = mysql_store_result(m);
        MYSQL_ROW row = mysql_fetch_row(res);
        // Copies the text, since the row's memory belongs to the result freed next.
        answers[i] = row[0];
        mysql_free_result(res);
      }
      mysql_close(m);
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& a : answers) EXPECT_EQ(a, "42");
}

TEST_F(BehindTunnel, PostgresThroughTheProxy) {
  VN_REQUIRE_ENV(proxy_host, "VN_TEST_SOCKS5_HOST");
  VN_REQUIRE_ENV(proxy_port, "VN_TEST_SOCKS5_PORT");
  VN_REQUIRE_ENV(host, "VN_TEST_PG_HOST");
  VN_REQUIRE_ENV(port, "VN_TEST_PG_PORT");
  VN_REQUIRE_ENV(user, "VN_TEST_PG_USER");
  VN_REQUIRE_ENV(password, "VN_TEST_PG_PASSWORD");
  VN_REQUIRE_ENV(database, "VN_TEST_PG_DATABASE");
  auto t = tunnel(proxy_host + ":" + proxy_port, host, port);
  ASSERT_TRUE(t);
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(t->port()) + " user=" + user +
                               " password=" + password + " dbname=" + database + " connect_timeout=10";
  PGconn* c = PQconnectdb(conninfo.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, "SELECT 40 + 2");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  // The value points into the result, so it is compared before PQclear.
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "42");
  PQclear(r);
  PQfinish(c);
}

}  // namespace
}  // namespace vn::net
