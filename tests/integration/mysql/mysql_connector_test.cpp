/*
 * Runs the connectors for the mysql and oceanbase kinds against one live MariaDB server, whose
 * address and login come from the environment. The fixture seeds that server over a plain client
 * connection, and the sync tests then read back what a connector stored in the registry's own
 * database. The tests of a CALL and of a cancelled lister go beneath the connectors, building a
 * pool from the same login and running statements on it directly.
 */
#include <gtest/gtest.h>

#include <mysql.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "connect/client_limits.h"
#include "factory/connector_factory.h"
#include "fixture.h"
#include "kinds/mysql/catalogue.h"
#include "kinds/mysql/client.h"
#include "progress/progress.h"
#include "socks5_fake.h"
#include "test_env.h"

namespace vn::kinds::mysql::testing {
namespace {

using registry::testing::RegistryFixture;
using registry::testing::take;

using vn::testing::env;

class MySqlConnectors : public RegistryFixture {
 protected:
  void SetUp() override {
    VN_REQUIRE_ENV(host, "VN_TEST_MYSQL_HOST");
    RegistryFixture::SetUp();
    config_.host = host;
    // The port, user and password are dereferenced here or just below without a check, so they
    // must be set whenever the host is.
    config_.port = static_cast<std::uint16_t>(std::stoi(*env("VN_TEST_MYSQL_PORT")));
    config_.username = env("VN_TEST_MYSQL_USER");
    config_.password = env("VN_TEST_MYSQL_PASSWORD");
    MYSQL* m = mysql_init(nullptr);
    ASSERT_NE(mysql_real_connect(m, config_.host.c_str(), config_.username->c_str(),
                                 config_.password->c_str(), nullptr, config_.port, nullptr, 0),
              nullptr);
    // No database was selected at login, so each name is qualified. The doubled backtick stands
    // for one inside a quoted name, which makes a table called b`q. `sys` is created so that the
    // sync test has one to leave out for mysql and to find for oceanbase.
    for (const char* sql :
         {"CREATE DATABASE IF NOT EXISTS vn_sync_src", "CREATE DATABASE IF NOT EXISTS `sys`",
          "CREATE OR REPLACE TABLE vn_sync_src.a (x INT)",
          "CREATE OR REPLACE TABLE vn_sync_src.`b``q` (x INT)"}) {
      ASSERT_EQ(mysql_query(m, sql), 0) << mysql_error(m);
    }
    mysql_close(m);
    run(sync::clear_sync_registry_for_tests());
  }

  // Syncs one source of `kind`; the names of its database and table rows.
  std::pair<std::string, std::vector<std::string>> sync_names(const std::string& kind) {
    // The kind serves as both id and type, so two syncs in one test keep separate rows.
    take(pool_->execute("INSERT INTO datasources (id, name, type, host, port) VALUES (?, 's', ?, 'h', 1)",
                        {kind, kind}));
    // Progress is started before the cancel signal is asked for, since that result is dereferenced
    // unchecked below.
    run(sync::start_sync_progress(kind, "s", kind));
    auto connector = take(run(factory::create_connector(kind, config_)));
    connect::SyncRun r;
    r.datasource_id = kind;
    r.datasource_name = "s";
    r.datasource_type = kind;
    r.batch_id = "batch-" + kind;
    r.pool = pool_;
    r.cancel_signal = *run(sync::get_cancel_signal(kind));
    auto summary = take(run(connector->sync_metadata(r)));
    std::vector<std::string> names;
    auto rows = take(pool_->with_connection([&](database::Connection& c) {
      // Filtering by source keeps an earlier sync's paths out of the answer.
      return c.fetch_all("SELECT path FROM metadata_objects WHERE datasource_id = ? ORDER BY path", {kind});
    }));
    for (const auto& row : rows) names.push_back(take(row.text("path")));
    return {summary.message, names};
  }

  connect::ConnectionConfig config_;
};

// A CALL answers its first result set; the others, and the call's closing status, are read off
// the connection, which then serves the next statement as it is (the pool hands the same one out
// again, untested connections aside), with the commit gate of write mode and without.
TEST_F(MySqlConnectors, ACallWithTwoResultSetsLeavesItsConnectionSound) {
  MYSQL* m = mysql_init(nullptr);
  ASSERT_NE(mysql_real_connect(m, config_.host.c_str(), config_.username->c_str(), config_.password->c_str(),
                               nullptr, config_.port, nullptr, 0),
            nullptr);
  // The body's semicolons need no DELIMITER, which belongs to the command-line client and not to
  // the server. The two sets differ in column names and count, so rows taken from the wrong one
  // would show.
  ASSERT_EQ(mysql_query(m, "CREATE OR REPLACE PROCEDURE vn_sync_src.two_sets() BEGIN SELECT 1 AS a; "
                           "SELECT 2 AS b, 3 AS c; END"),
            0)
      << mysql_error(m);
  mysql_close(m);
  ConnectSettings settings;
  settings.host = config_.host;
  settings.port = config_.port;
  settings.username = *config_.username;
  settings.password = *config_.password;
  settings.database = "vn_sync_src";
  settings.options.tls = TlsMode::disabled;
  const runtime::ClientLimit limit(2);
  for (const bool gated : {false, true}) {
    SCOPED_TRACE(gated ? "write mode" : "as it runs");
    // A pool of its own for each pass, so the gated pass cannot be handed the connection the
    // ungated one used.
    auto pool = std::make_shared<Pool>(settings, limit);
    std::vector<unsigned long> used;
    // Records the server's id of the connection each statement ran on, for the comparison at the
    // end.
    ConnectionSeen seen = [&used](std::shared_ptr<Connection> c) {
      used.push_back(c->thread_id());
      return true;
    };
    StatementRun run;
    if (gated) run.gate = std::make_shared<query::CommitGate>();
    auto call = run_statement(*pool, "CALL two_sets()", run, seen);
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->rows.columns, std::vector<std::string>{"a"});
    EXPECT_EQ(call->rows.rows_json(), R"([{"a":1}])");
    // This statement is the probe: with a result of the CALL still unread, the client library
    // would refuse it as out of sync.
    auto next = run_statement(*pool, "SELECT 4 AS d", run, seen);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->rows.rows_json(), R"([{"d":4}])");
    // Exactly two entries with equal ids: a statement moved to a fresh connection would show a
    // different id.
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(used[0], used[1]);
  }
}

TEST_F(MySqlConnectors, TestVersionAndTexts) {
  for (const std::string kind : {"mysql", "oceanbase"}) {
    auto connector = take(run(factory::create_connector(kind, config_)));
    EXPECT_EQ(take(run(connector->test_connection())), true);
    const std::string version = take(run(connector->get_version()));
    EXPECT_NE(version.find("MariaDB"), std::string::npos) << version;
    // Both kinds read the same MariaDB version text, but only mysql judges it unsupported;
    // oceanbase leaves it unknown.
    EXPECT_EQ(connector->check_version_compatibility(version),
              kind == "mysql" ? records::VersionCompatibility::unsupported
                              : records::VersionCompatibility::unknown);
  }
  connect::ConnectionConfig refused = config_;
  // Creating a connector already connects, so the failure comes from the factory. 111 is Linux's
  // number for a refused connection.
  refused.port = 1;
  auto failed = run(factory::create_connector("oceanbase", refused));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to connect to OceanBase: ")) << failed.error();
  EXPECT_NE(failed.error().find("Connection refused (os error 111)"), std::string::npos) << failed.error();
  connect::ConnectionConfig odd = config_;
  odd.params = "useSSL=false";
  EXPECT_EQ(run(factory::create_connector("mysql", odd)).error(),
            "Failed to connect to MySQL: unknown connection parameter: useSSL");
  // The harness's server offers no TLS: a source that requires it is refused before any login.
  connect::ConnectionConfig tls = config_;
  tls.params = "ssl-mode=REQUIRED";
  EXPECT_EQ(run(factory::create_connector("mysql", tls)).error(),
            "Failed to connect to MySQL: TLS is required (ssl-mode) but the server does not offer it");
  // The same server and login succeed once TLS is not demanded, so the refusal above came from the
  // ssl-mode alone.
  tls.params = "ssl-mode=DISABLED";
  EXPECT_TRUE(run(factory::create_connector("mysql", tls)));
  connect::ConnectionConfig wrong = config_;
  wrong.password = "wrong";
  EXPECT_TRUE(run(factory::create_connector("mysql", wrong))
                  .error()
                  .starts_with("Failed to connect to MySQL: Access denied"));
}

TEST_F(MySqlConnectors, SyncLeavesOutEachKindsSystemDatabases) {
  const auto [message, names] = sync_names("mysql");
  EXPECT_TRUE(message.starts_with("同步完成：")) << message;
  // A lambda takes the names by a reference of its own: clang 14 captures no structured binding.
  auto has = [&names = names](const std::string& n) {
    return std::find(names.begin(), names.end(), n) != names.end();
  };
  EXPECT_TRUE(has("vn_sync_src"));
  EXPECT_TRUE(has("vn_sync_src.a"));
  // The stored path holds the bare name, with a single backtick and no quoting.
  EXPECT_TRUE(has("vn_sync_src.b`q"));
  EXPECT_FALSE(has("mysql"));
  EXPECT_FALSE(has("information_schema"));
  EXPECT_FALSE(has("sys"));
  EXPECT_FALSE(has("performance_schema"));
  const auto [ob_message, ob_names] = sync_names("oceanbase");
  auto ob_has = [&ob_names = ob_names](const std::string& n) {
    return std::find(ob_names.begin(), ob_names.end(), n) != ob_names.end();
  };
  // Unlike mysql, oceanbase keeps sys and performance_schema as ordinary databases, while both
  // kinds leave out the one named mysql.
  EXPECT_TRUE(ob_has("sys"));
  EXPECT_TRUE(ob_has("performance_schema"));
  EXPECT_FALSE(ob_has("mysql"));
  EXPECT_TRUE(ob_has("vn_sync_src.a"));
}

TEST_F(MySqlConnectors, CancelledSyncEndsWithItsText) {
  take(pool_->execute(
      "INSERT INTO datasources (id, name, type, host, port) VALUES ('c', 's', 'mysql', 'h', 1)"));
  run(sync::start_sync_progress("c", "s", "mysql"));
  auto connector = take(run(factory::create_connector("mysql", config_)));
  connect::SyncRun r;
  r.datasource_id = "c";
  r.batch_id = "batch-c";
  r.pool = pool_;
  r.cancel_signal = *run(sync::get_cancel_signal("c"));
  // The signal is taken first and cancelled before the sync begins, so the sync must notice a
  // cancel that is already there.
  run(sync::cancel_sync_progress("c"));
  auto result = run(connector->sync_metadata(r));
  ASSERT_FALSE(result) << result->message;
  EXPECT_EQ(result.error(), "SYNC_CANCELLED");
}

// A lister whose statement is still running when the sync is cancelled answers at once, and the
// server is left running nothing of it.
TEST_F(MySqlConnectors, ACancelledListerLeavesNothingRunning) {
  using namespace std::chrono_literals;
  ConnectSettings settings;
  settings.host = config_.host;
  settings.port = config_.port;
  settings.username = *config_.username;
  settings.password = *config_.password;
  auto pool = std::make_shared<Pool>(
      settings, connect::client_limit(records::DataSourceKind::mysql, settings.host, settings.port));
  // A connection outside the pool watches the server. The waker thread uses it until the join and
  // this thread only afterwards, because one handle must not serve two threads at once.
  MYSQL* m = mysql_init(nullptr);
  ASSERT_NE(mysql_real_connect(m, settings.host.c_str(), settings.username.c_str(), settings.password.c_str(),
                               nullptr, settings.port, nullptr, 0),
            nullptr);
  // Counts the tagged statements now running. The second condition leaves out this query itself,
  // whose text also contains the tag. A failed query gives -1, which ends neither wait loop early.
  auto running = [m] {
    if (mysql_query(m,
                    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%vn-lister%' "
                    "AND INFO NOT LIKE '%PROCESSLIST%'") != 0)
      return -1;
    MYSQL_RES* r = mysql_store_result(m);
    int n = std::atoi(mysql_fetch_row(r)[0]);
    mysql_free_result(r);
    return n;
  };
  sync::WakeSignal cancel;
  std::chrono::steady_clock::time_point woken;
  std::thread waker([&] {
    // Waits for the lister to be seen running, for about 500 x 10 ms = 5 s, then wakes the signal
    // regardless, so the lister is cancelled even if it was never seen.
    for (int i = 0; i < 500 && running() != 1; ++i) std::this_thread::sleep_for(10ms);
    woken = std::chrono::steady_clock::now();
    cancel.wake();
  });
  // The SQL comment is the tag the watcher looks for. Sleeping 30 s puts a normal finish far
  // beyond the 1 s allowed after the wake.
  auto listed = run(list_mysql_tables("SELECT SLEEP(30) /* vn-lister */", pool, "x", cancel));
  const auto took = std::chrono::steady_clock::now() - woken;
  waker.join();
  EXPECT_FALSE(listed.has_value());
  EXPECT_LT(took, 1s);
  int left = -1;
  // The lister may return before the server has dropped its statement, so the count is polled
  // until it reaches 0.
  for (int i = 0; i < 500 && (left = running()) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(left, 0);
  mysql_close(m);
}

}  // namespace
}  // namespace vn::kinds::mysql::testing
