// The PostgreSQL connector's metadata sync against the real server, directly and through a
// proxy that is the only way to the server.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "fixture.h"
#include "kinds/postgresql/connector.h"
#include "progress/progress.h"
#include "socks5_fake.h"
#include "test_env.h"

namespace vn::postgresql {
namespace {

using registry::testing::take;

using vn::testing::env;

// Runs one SQL string in the named database over a libpq connection opened and closed for this
// call, so the caller chooses where the statement acts. The ASSERT on a failed connection returns
// from this function alone, not from the test that called it.
void admin(const std::string& database, const std::string& sql) {
  const std::string host = *env("VN_TEST_PG_HOST"), port = *env("VN_TEST_PG_PORT");
  const std::string user = *env("VN_TEST_PG_USER"), password = *env("VN_TEST_PG_PASSWORD");
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  // Pairs with keys by position, both ending in a null pointer. The strings above are named locals
  // because these pointers must stay valid until the connect call returns.
  const char* values[] = {host.c_str(),     port.c_str(),     user.c_str(),
                          password.c_str(), database.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, sql.c_str());
  EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
      << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
}

class PostgresSync : public registry::testing::RegistryFixture {
 protected:
  void SetUp() override {
    if (!env("VN_TEST_PG_PORT")) {
      if (::vn::testing::in_ci()) FAIL() << "PostgreSQL test server not set";
      GTEST_SKIP() << "PostgreSQL test server not set: run through tests/servers/with-servers.sh";
    }
    RegistryFixture::SetUp();
    run(sync::clear_sync_registry_for_tests());
    // The synced rows hang on this source id. Its host and port are placeholders: the connector
    // takes its address from config().
    take(pool_->execute(
        "INSERT INTO datasources (id, name, type, host, port) VALUES ('s', 's', 'postgresql', 'h', 1)"));
    // The flag lives as long as the process, so the database is built once and both tests read it.
    // It is set before the work, so a failed build is not tried again.
    static bool made = false;
    if (!made) {
      made = true;
      const std::string base = *env("VN_TEST_PG_DATABASE");
      // PostgreSQL refuses to drop or create a database inside a transaction, and PQexec runs a
      // string of several statements as one, so each gets its own call. The drop clears what an
      // earlier run left.
      admin(base, "DROP DATABASE IF EXISTS vn_sync_a");
      admin(base, "CREATE DATABASE vn_sync_a");
      // CREATE SCHEMA acts on the connected database, so this call connects to the new one. The
      // quoted name shows later whether upper case survives the sync.
      admin("vn_sync_a",
            "CREATE SCHEMA s1; CREATE TABLE s1.t1 (x int); CREATE VIEW s1.v1 AS SELECT x FROM s1.t1; "
            "CREATE MATERIALIZED VIEW s1.m1 AS SELECT x FROM s1.t1; CREATE TABLE public.\"Mixed\" (y int)");
    }
  }
  void TearDown() override {
    run(sync::clear_sync_registry_for_tests());
    RegistryFixture::TearDown();
  }

  connect::ConnectionConfig config(std::uint16_t port) const {
    connect::ConnectionConfig c;
    c.host = *env("VN_TEST_PG_HOST");
    c.port = port;
    c.username = *env("VN_TEST_PG_USER");
    c.password = *env("VN_TEST_PG_PASSWORD");
    c.database = *env("VN_TEST_PG_DATABASE");
    return c;
  }

  // The sync's rows: path -> (type, path of the parent row).
  std::map<std::string, std::pair<std::string, std::string>> synced(const connect::ConnectorBox& connector) {
    // Starting the progress comes first, because the cancel signal is then looked up by the same
    // source id.
    run(sync::start_sync_progress("s", "s", "postgresql"));
    connect::SyncRun r;
    r.datasource_id = "s";
    r.datasource_name = "s";
    r.datasource_type = "postgresql";
    r.batch_id = "b1";
    r.pool = pool_;
    if (auto signal = run(sync::get_cancel_signal("s"))) r.cancel_signal = *signal;
    auto summary = run(connector->sync_metadata(r));
    EXPECT_TRUE(summary) << (summary ? "" : summary.error());
    if (summary) {
      EXPECT_EQ(summary->message.rfind("同步完成：", 0), 0u) << summary->message;
    }
    std::map<std::string, std::pair<std::string, std::string>> out;
    // The left join keeps rows without a parent, and COALESCE gives them an empty parent path, as
    // the database rows are expected to have.
    auto rows =
        take(pool_->fetch_all("SELECT o.type, o.path, COALESCE(p.path, '') AS parent FROM metadata_objects o "
                              "LEFT JOIN metadata_objects p "
                              "ON p.id = o.parent_id WHERE o.datasource_id = 's'"));
    for (const auto& row : rows)
      out[take(row.text("path"))] = {take(row.text("type")), take(row.text("parent"))};
    return out;
  }
};

// A table's parent is the database row, although its path also holds the schema. Looking up a
// missing path yields an empty pair, so the comparison fails instead of throwing.
TEST_F(PostgresSync, EveryDatabaseButTheTemplatesDirectly) {
  auto connector = take(
      run(new_postgres_connector(config(static_cast<std::uint16_t>(std::stoi(*env("VN_TEST_PG_PORT")))))));
  auto rows = synced(connector);
  EXPECT_EQ(rows["vn_sync_a"], (std::pair<std::string, std::string>{"database", ""}));
  EXPECT_EQ(rows["vn_sync_a.s1.t1"], (std::pair<std::string, std::string>{"table", "vn_sync_a"}));
  EXPECT_EQ(rows["vn_sync_a.s1.v1"], (std::pair<std::string, std::string>{"view", "vn_sync_a"}));
  EXPECT_EQ(rows["vn_sync_a.s1.m1"], (std::pair<std::string, std::string>{"materialized_view", "vn_sync_a"}));
  EXPECT_EQ(rows["vn_sync_a.public.Mixed"].first, "table");
  EXPECT_EQ(rows.count("template0") + rows.count("template1"), 0u);
  EXPECT_EQ(rows["postgres"].first, "database");
}

TEST_F(PostgresSync, ProxiedSourceListsEveryDatabaseThroughItsRoute) {
  const auto pg_port = static_cast<std::uint16_t>(std::stoi(*env("VN_TEST_PG_PORT")));
  // The source's own address refuses; only the proxy reaches the server.
  testing::Socks5Fake proxy(testing::Socks5Mode::relay, pg_port);
  auto settings = config(1);
  settings.socks5_proxy = proxy.address();
  settings.params = "application_name=vn-sync";
  auto connector = take(run(new_postgres_connector(settings)));
  // Taken after the constructor has made its own connections. With a count of 1 here, the sync
  // must bring it to at least 3.
  const int home = proxy.accepted();
  auto rows = synced(connector);
  EXPECT_EQ(rows["vn_sync_a.s1.m1"].first, "materialized_view");
  EXPECT_GT(proxy.accepted(), home + 1);  // one connection per database, all through the tunnel
}

}  // namespace
}  // namespace vn::postgresql
