// Verified TLS against the harness's TLS-only server, whose certificate names localhost and the
// address ::1 alone: through the local SOCKS5 tunnel the driver dials the tunnel's 127.0.0.1,
// and the certificate must still be checked against the saved host; an IPv6 host is checked as
// the address it is, however it is written.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "kinds/postgresql/connector.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "socks5_fake.h"
#include "test_env.h"
#include "wire_relay.h"

namespace vn::postgresql {
namespace {

using vn::testing::env;

class PostgresTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env("VN_TEST_PG_TLS_PORT") || !env("VN_TEST_PG_TLS_CA")) {
      const std::string why = "PostgreSQL TLS test server not set: run through tests/servers/with-servers.sh";
      if (::vn::testing::in_ci()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    port_ = static_cast<std::uint16_t>(std::stoi(*env("VN_TEST_PG_TLS_PORT")));
  }

  PostgresSettings settings(const std::string& host) const {
    PostgresSettings s;
    s.host = host;
    s.port = port_;
    s.username = *env("VN_TEST_PG_USER");
    s.password = *env("VN_TEST_PG_PASSWORD");
    s.database = *env("VN_TEST_PG_DATABASE");
    s.params = "sslmode=verify-full&sslrootcert=" + *env("VN_TEST_PG_TLS_CA");
    return s;
  }

  // The same settings as the connector's constructor takes them.
  static connect::ConnectionConfig config_of(const PostgresSettings& s) {
    connect::ConnectionConfig config;
    config.host = s.host;
    config.port = s.port;
    config.username = s.username;
    config.password = s.password;
    config.database = s.database;
    config.params = s.params;
    return config;
  }

  runtime::Runtime rt_{2, 4};
  std::uint16_t port_ = 0;
};

TEST_F(PostgresTls, VerifyFullThroughTheTunnelChecksTheSavedHostName) {
  // Carries every connection to the server, whatever name it is asked for.
  vn::testing::Socks5Fake proxy(vn::testing::Socks5Mode::relay, port_);
  struct Case {
    std::string host;
    bool verifies;
  };
  for (const Case& c : {Case{"localhost", true}, Case{"[::1]", true}, Case{"vn-wrong-name.invalid", false}}) {
    SCOPED_TRACE(c.host);
    const std::string mismatch = "does not match host name \"" + c.host + "\"";
    const PostgresSettings s = settings(c.host);

    // The connector's constructor (connection tests, health checks, syncs).
    connect::ConnectionConfig config = config_of(s);
    config.socks5_proxy = proxy.address();
    const int before = proxy.accepted();
    auto connector = runtime::block_on(rt_, new_postgres_connector(config));
    EXPECT_GT(proxy.accepted(), before);
    if (c.verifies) {
      ASSERT_TRUE(connector) << connector.error();
      auto tested = runtime::block_on(rt_, (*connector)->test_connection());
      EXPECT_TRUE(tested) << (tested ? "" : tested.error());
    } else {
      ASSERT_FALSE(connector);
      EXPECT_NE(connector.error().find(mismatch), std::string::npos) << connector.error();
    }

    // A command's connection record, and its pool's further connections.
    PostgresConnector record(s, proxy.address());
    auto failure = runtime::block_on(rt_, record.connect());
    if (c.verifies) {
      ASSERT_FALSE(failure) << failure->text;
      ASSERT_NE(record.tunnel(), nullptr);
      auto a = runtime::block_on(rt_, record.pool()->acquire());
      ASSERT_TRUE(a) << a.error();
      auto b = runtime::block_on(rt_, record.pool()->acquire());
      ASSERT_TRUE(b) << b.error();
      auto rows = runtime::block_on(rt_, (*b)->fetch_all("SELECT 1"));
      EXPECT_TRUE(rows) << (rows ? "" : rows.error());
    } else {
      ASSERT_TRUE(failure);
      EXPECT_FALSE(failure->server_refusal);
      EXPECT_EQ(failure->text.rfind(std::string(kConnectPrefix), 0), 0u) << failure->text;
      EXPECT_NE(failure->text.find(mismatch), std::string::npos) << failure->text;
    }
  }
}

TEST_F(PostgresTls, AnIpv6HostIsVerifiedAsTheAddressItIs) {
  vn::testing::WireRelay relay("127.0.0.1", port_, std::chrono::milliseconds(0),
                               vn::testing::WireRelay::Framing::postgresql,
                               vn::testing::WireRelay::Listen::ipv6_loopback);
  ASSERT_NE(relay.port(), 0) << "this machine has no ::1";
  for (const char* form : {"[::1]", "::1", "::1%lo"}) {
    SCOPED_TRACE(form);
    PostgresSettings s = settings(form);
    s.port = relay.port();
    auto connector = runtime::block_on(rt_, new_postgres_connector(config_of(s)));
    ASSERT_TRUE(connector) << connector.error();
    auto tested = runtime::block_on(rt_, (*connector)->test_connection());
    EXPECT_TRUE(tested) << (tested ? "" : tested.error());

    PostgresConnector record(s, std::nullopt);
    auto failure = runtime::block_on(rt_, record.connect());
    ASSERT_FALSE(failure) << failure->text;
  }
}

}  // namespace
}  // namespace vn::postgresql
