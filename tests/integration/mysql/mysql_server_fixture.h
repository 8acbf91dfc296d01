#pragma once

// The client's tests against the harness's MariaDB (tests/servers/with-servers.sh): each fails in
// CI and is skipped elsewhere when the harness started none.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kinds/mysql/client.h"
#include "test_env.h"

namespace vn::kinds::mysql::testing {

class MySqlServerFixture : public ::testing::Test {
 protected:
  // A fixture's own SetUp calls this first and returns when the test was skipped or failed.
  void SetUp() override {
    VN_REQUIRE_ENV(host, "VN_TEST_MYSQL_HOST");
    server_host_ = host;
    server_port_ = static_cast<std::uint16_t>(std::stoi(*::vn::testing::env("VN_TEST_MYSQL_PORT")));
  }

  // The settings of a pool that logs in to the server at `host`:`port` (its own address, or a
  // relay's in front of it).
  static ConnectSettings login(std::string host, std::uint16_t port) {
    using ::vn::testing::env;
    ConnectSettings s;
    s.host = std::move(host);
    s.port = port;
    s.username = *env("VN_TEST_MYSQL_USER");
    s.password = *env("VN_TEST_MYSQL_PASSWORD");
    s.database = env("VN_TEST_MYSQL_DATABASE");
    return s;
  }

  std::string server_host_;
  std::uint16_t server_port_ = 0;
  runtime::ClientLimit limit_{5};
};

}  // namespace vn::kinds::mysql::testing
