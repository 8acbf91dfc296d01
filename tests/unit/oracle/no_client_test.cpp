/*
 * Checks what a user of the Oracle commands is told when the client library cannot be loaded. The
 * fixture plants an unloadable library file, points the environment variable at its directory
 * before any Oracle call and stores one data source, o1. The single test then runs the commands
 * and a connector, and compares their error texts.
 */
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "kinds/oracle/commands.h"
#include "kinds/oracle/connector.h"

namespace vn::kinds::oracle {
namespace {

using registry::testing::take;

// No client library: every Oracle path answers the Instant Client text and nothing else breaks.
class OracleWithoutClient : public registry::testing::RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    std::filesystem::create_directories(dir_ / "client");
    // Not a shared object: the load fails the same way as a missing one.
    std::ofstream(dir_ / "client" / "libclntsh.so") << "not a library";
    ::setenv("VARNITUDE_ORACLE_CLIENT_DIR", (dir_ / "client").c_str(), 1);
    // use_proxy starts at 0 so that the test's last check can tell whether a failed command
    // rewrote it.
    take(
        pool_->execute("INSERT INTO datasources (id, name, type, host, port, username, password, use_proxy) "
                       "VALUES ('o1', 'o', "
                       "'oracle', '127.0.0.1', 1521, 'u', 'p', 0)"));
  }
  // The environment belongs to the whole process: left set, the variable would point later tests
  // at the unloadable file.
  void TearDown() override {
    ::unsetenv("VARNITUDE_ORACLE_CLIENT_DIR");
    RegistryFixture::TearDown();
  }
  static void expect_instant_client_text(const std::string& text) {
    // rfind from position 0 matches at the very start or not at all, so this is a prefix check;
    // the rest of the address stays open.
    EXPECT_EQ(text.rfind("Oracle Instant Client not found. Please download and install it from https://", 0),
              0u)
        << text;
    EXPECT_NE(text.find("Original error: DPI-1047: Cannot locate a 64-bit Oracle Client library: "),
              std::string::npos);
    EXPECT_NE(text.find("VARNITUDE_ORACLE_CLIENT_DIR"), std::string::npos);
  }
};

TEST_F(OracleWithoutClient, CommandsAndConnectorAnswerTheInstantClientText) {
  auto schemas = nlohmann::json::parse(take(run(get_oracle_schemas(ctx_, "o1"))));
  EXPECT_EQ(schemas["success"], false);
  EXPECT_EQ(schemas["schemas"], nlohmann::json::array());
  expect_instant_client_text(schemas["error"]);
  auto query =
      nlohmann::json::parse(take(run(execute_oracle_query(ctx_, "o1", "SELECT 1 FROM DUAL", std::nullopt))));
  expect_instant_client_text(query["error"]);
  // No row has the id none, and the answer names the missing data source, not the missing library.
  EXPECT_EQ(nlohmann::json::parse(take(run(get_oracle_tables(ctx_, "none", "HR"))))["error"],
            "Data source not found or not Oracle type");
  auto made = run(new_oracle_connector(connect::ConnectionConfig{"127.0.0.1", 1521, "u", "p"}));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().rfind("Failed to connect to Oracle: Oracle Instant Client not found.", 0), 0u);
  // The stored mode was not switched: the text is no network failure.
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'o1'"), "0");
}

}  // namespace
}  // namespace vn::kinds::oracle
