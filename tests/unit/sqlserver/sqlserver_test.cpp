#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "cancel_later.h"
#include "connect/client_limits.h"
#include "connect_fixture.h"
#include "factory/connector_factory.h"
#include "fake_server.h"
#include "peer_table.h"
#include "platform/executable.h"
#include "kinds/sqlserver/catalogue.h"
#include "kinds/sqlserver/commands.h"
#include "kinds/sqlserver/connection.h"
#include "kinds/sqlserver/connector.h"
#include "kinds/sqlserver/executor.h"
#include "kinds/sqlserver/values.h"
#include "progress/progress.h"
#include "query/cancellation.h"
#include "runtime/spawn.h"
#include "slow_names.h"
#include "socks5_fake.h"
#include "sync/synchronizer.h"
#include "tds_peer.h"

namespace vn::kinds::sqlserver {
namespace {

using nlohmann::json;
using registry::testing::take;
using tds::testing::TdsPeer;
using vn::testing::closed_port;
using vn::testing::Socks5Fake;
using vn::testing::Socks5Mode;

// The catalogue the peer answers with, by statement (and parameters, and login database).
const json& catalogue() {
  static const json script = json::parse(R"json([
    {"stmt_starts": "SELECT name FROM sys.databases", "database": "nulls",
     "columns": [["name", "nvarchar"]], "rows": [["shop"], [null]]},
    {"stmt_starts": "SELECT name FROM sys.databases", "columns": [["name", "nvarchar"]],
     "rows": [["Master"], ["ReportServerTempDB"], ["master"], ["hr"], ["shop"], ["tempdb"]]},
    {"stmt_starts": "SELECT SCHEMA_NAME", "database": "shop", "columns": [["SCHEMA_NAME", "nvarchar"]],
     "rows": [[null], ["db_owner"], ["dbo"], ["guest"], ["sales"], ["sys"]]},
    {"stmt_starts": "SELECT SCHEMA_NAME", "database": "lost", "columns": [["SCHEMA_NAME", "nvarchar"]],
     "rows": [["a"], ["b"], ["c"]]},
    {"stmt_starts": "SELECT SCHEMA_NAME", "database": "lost_views", "columns": [["SCHEMA_NAME", "nvarchar"]],
     "rows": [["a"], ["b"]]},
    {"stmt_starts": "SELECT SCHEMA_NAME", "database": "fatal", "columns": [["SCHEMA_NAME", "nvarchar"]],
     "rows": [["a"]]},
    {"stmt_starts": "SELECT SCHEMA_NAME", "columns": [["SCHEMA_NAME", "nvarchar"]], "rows": [["sys"]]},
    {"stmt_starts": "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES", "database": "lost", "params": ["b"],
     "drop": true},
    {"stmt_starts": "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.VIEWS", "database": "lost_views",
     "params": ["a"], "drop": true},
    {"stmt_starts": "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES", "database": "fatal",
     "error": "There is insufficient system memory to run this query.", "severity": 17},
    {"stmt_starts": "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES", "params": ["dbo"],
     "columns": [["TABLE_NAME", "nvarchar"]], "rows": [["orders"], [null]]},
    {"stmt_starts": "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES", "params": ["sales"],
     "error": "The SELECT permission was denied."},
    {"stmt_starts": "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES", "params": ["a]'b"],
     "columns": [["TABLE_NAME", "nvarchar"]], "rows": [["odd"]]},
    {"stmt_starts": "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.VIEWS", "params": ["sales"],
     "columns": [["TABLE_NAME", "nvarchar"]], "rows": [["v_items"]]},
    {"stmt_starts": "SELECT TABLE_NAME FROM", "columns": [["TABLE_NAME", "nvarchar"]], "rows": []},
    {"stmt_starts": "SELECT i.name AS index_name", "params": ["[dbo].[Ord]]ers]"],
     "columns": [["index_name", "nvarchar"], ["is_unique", "bit"], ["is_primary_key", "bit"],
                 ["type_desc", "nvarchar"], ["column_name", "nvarchar"], ["key_ordinal", "int"]],
     "rows": [["IX_alpha", false, false, "NONCLUSTERED", "note", 0],
              ["IX_alpha", false, false, "NONCLUSTERED", "b", 1],
              ["IX_alpha", false, false, "NONCLUSTERED", "a", 2],
              ["IX_Zeta", null, null, null, "z", 1],
              ["PK_Orders", true, true, "CLUSTERED", "id", 1],
              ["UQ_Code", true, false, "NONCLUSTERED", "code", 1]]},
    {"stmt_starts": "SELECT i.name AS index_name", "columns": [["index_name", "nvarchar"]], "rows": []},
    {"stmt_starts": "SELECT c.COLUMN_NAME", "params": ["dbo", "Order]s"],
     "columns": [["COLUMN_NAME", "nvarchar"], ["DATA_TYPE", "nvarchar"], ["IS_NULLABLE", "nvarchar"],
                 ["l", "bigint"], ["p", "bigint"], ["s", "bigint"], ["COLUMN_DEFAULT", "nvarchar"]],
     "rows": [["A", "int", "NO", null, 10, 0, null],
              ["B", "nvarchar", "NO", 100, null, null, null],
              ["Total", "decimal", "NO", null, 10, 2, "((0))"],
              ["Note", "varchar", "YES", 20, null, null, "('x')"],
              ["key]", "varbinary", null, -1, null, null, null]]},
    {"stmt_starts": "SELECT c.COLUMN_NAME", "columns": [["COLUMN_NAME", "nvarchar"]], "rows": []},
    {"stmt_starts": "SELECT ku.COLUMN_NAME", "params": ["dbo", "Order]s"],
     "columns": [["COLUMN_NAME", "nvarchar"]], "rows": [["B"], ["A"]]},
    {"stmt_starts": "SELECT ku.COLUMN_NAME", "columns": [["COLUMN_NAME", "nvarchar"]], "rows": []},
    {"stmt": "SELECT OBJECT_DEFINITION(OBJECT_ID(@P1))", "params": ["[dbo].[v]]x]"],
     "columns": [["", "nvarchar"]], "rows": [["-- kept\nCREATE VIEW v AS SELECT 1"]]},
    {"stmt": "SELECT OBJECT_DEFINITION(OBJECT_ID(@P1))", "columns": [["", "nvarchar"]], "rows": [[null]]},
    {"stmt_starts": "SELECT VIEW_DEFINITION", "params": ["dbo", "old"],
     "columns": [["VIEW_DEFINITION", "nvarchar"]], "rows": [["CREATE VIEW old AS SELECT 2"]]},
    {"stmt_starts": "SELECT VIEW_DEFINITION", "columns": [["VIEW_DEFINITION", "nvarchar"]], "rows": []},
    {"stmt": "UPDATE t SET a = 1; UPDATE u SET b = 2", "counts": [2, 3]}
  ])json");
  return script;
}

class SqlServerTest : public connect::testing::ConnectFixture {
 protected:
  std::unique_ptr<TdsPeer> start_peer(const std::string& scenario = "normal") {
    const auto path = write_file("catalogue.json", catalogue().dump());
    return std::make_unique<TdsPeer>(scenario, "self", std::vector<std::string>{"--script", path.string()});
  }

  void add_sqlserver(const std::string& id, std::uint32_t port, int use_proxy = 0,
                     const std::string& host = "127.0.0.1", const std::string& password = "secret") {
    take(
        pool_->execute("INSERT INTO datasources (id, name, type, host, port, username, password, use_proxy) "
                       "VALUES (?, ?, 'sqlserver', ?, ?, 'sa', ?, ?)",
                       {id, "n-" + id, host, static_cast<std::int64_t>(port), password, use_proxy}));
  }

  SqlServerConfig config_for(const TdsPeer& peer) {
    SqlServerConfig c;
    c.target_host = c.host = "127.0.0.1";
    c.target_port = c.port = peer.port();
    c.username = "sa";
    c.password = "secret";
    return c;
  }

  json reply(asio::awaitable<Result<std::string>> op) { return json::parse(take(run(std::move(op)))); }
};

TEST_F(SqlServerTest, LoadingTheRecord) {
  auto peer = start_peer();
  add_sqlserver("ok", peer->port());
  add_sqlserver("wide", 70000);
  add_sqlserver("badpw", peer->port(), 0, "127.0.0.1", "nope");
  add_source("pg", "postgresql", "127.0.0.1", peer->port());
  EXPECT_EQ(run(load_sqlserver_config(ctx_, *pool_, "missing")).error(),
            "Data source not found or not SQL Server type");
  EXPECT_EQ(run(load_sqlserver_config(ctx_, *pool_, "pg")).error(),
            "Data source not found or not SQL Server type");
  EXPECT_EQ(run(load_sqlserver_config(ctx_, *pool_, "wide")).error(), "端口号无效");

  // A refused login is never retried, whatever the proxy setting.
  set_proxy("127.0.0.1:" + std::to_string(closed_port()));
  EXPECT_EQ(run(load_sqlserver_config(ctx_, *pool_, "badpw")).error(), kSqlServerAuthFailedText);
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'badpw'"), "0");

  auto loaded = run(load_sqlserver_config(ctx_, *pool_, "ok"));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->host, "127.0.0.1");
  EXPECT_EQ(loaded->port, peer->port());
  EXPECT_FALSE(loaded->tunnel);
  // The command's own connection offers the probe's TLS session; whether the server takes it
  // up is the server's choice (the TLS test covers the resumption itself).
  auto conn = run(connect_sqlserver(*loaded, "shop"));
  ASSERT_TRUE(conn) << conn.error();
  const std::string log = peer->log();
  EXPECT_NE(log.find("database='master'"), std::string::npos) << log;  // the probe opens master
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

TEST_F(SqlServerTest, ProxyFallbackSwitchesOnlyOnRoadFailures) {
  auto peer = start_peer();
  Socks5Fake proxy(Socks5Mode::relay, peer->port());
  set_proxy(proxy.address());

  // Direct to a dead address: the retry through the proxy reaches the server, and the mode is stored.
  add_sqlserver("direct", closed_port());
  auto via = run(load_sqlserver_config(ctx_, *pool_, "direct"));
  ASSERT_TRUE(via) << via.error();
  EXPECT_TRUE(via->tunnel);
  EXPECT_EQ(via->host, "127.0.0.1");
  EXPECT_NE(via->port, via->target_port);
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'direct'"), "1");
  // The command's own connection goes through the same tunnel.
  auto conn = run(connect_sqlserver(*via, "shop"));
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ((*conn)->database(), "shop");
  EXPECT_EQ(proxy.requests().size(), 2u);

  // Stored proxied, the proxy gone: the direct retry succeeds and the mode goes back to 0.
  add_sqlserver("proxied", peer->port(), 1);
  set_proxy("127.0.0.1:" + std::to_string(closed_port()));
  auto back = run(load_sqlserver_config(ctx_, *pool_, "proxied"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->tunnel);
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'proxied'"), "0");

  // A server's error reply is never retried, even when its text reads like a network failure.
  const auto script =
      write_file("refusing.json", R"([{"stmt": "SELECT 1", "error": "connection refused by proxy"}])");
  TdsPeer refusing("normal", "self", {"--script", script.string()});
  add_sqlserver("refusing", refusing.port());
  set_proxy(proxy.address());
  const std::size_t before = proxy.requests().size();
  EXPECT_EQ(run(load_sqlserver_config(ctx_, *pool_, "refusing")).error(),
            "SQL Server connection test failed: connection refused by proxy");
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'refusing'"), "0");
  EXPECT_EQ(proxy.requests().size(), before);
}

// A write cancelled while its answer is on the way (the peer does what it is asked at once and
// answers 500 ms late): it is in the peer's table exactly when the reply says it ran. The cancel
// comes while the statement's answer is held, and while the COMMIT's is. A CREATE DATABASE, which
// the server refuses inside a transaction, is sent once, on its own.
TEST_F(SqlServerTest, ACancelledWriteIsInItsTableExactlyWhenTheReplySaysItRan) {
  using namespace std::chrono_literals;
  TdsPeer peer("normal", "self", {"--reply-delay-ms", "500"});
  const SqlServerConfig c = config_for(peer);
  auto marks = [&peer] {
    const std::string log = peer.log();
    std::size_t n = 0;
    for (auto at = log.find(" marked\n"); at != std::string::npos; at = log.find(" marked\n", at + 1)) ++n;
    return n;
  };
  // The peer takes 500 ms to make a database (an attention meanwhile stops it), then answers
  // 500 ms late.
  struct Case {
    std::string statement;
    std::string check;      // answers 1 when the statement took effect
    std::size_t arrivals;   // marked requests the statement makes
    std::chrono::milliseconds cancel_after;  // from when the statement last reached the peer
    std::uint64_t affected;
  };
  const Case cases[] = {
      {"INSERT INTO sink VALUES (101) /* vn-marked */", "SINK 101", 1, 250ms, 1},
      {"INSERT INTO sink VALUES (102) /* vn-marked */", "SINK 102", 1, 750ms, 1},
      {"CREATE DATABASE made_before /* vn-marked */", "DATABASE made_before", 1, 250ms, 0},
      {"CREATE DATABASE made_after /* vn-marked */", "DATABASE made_after", 1, 750ms, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statement);
    const std::size_t before = marks();
    runtime::CancellationToken token;
    std::thread canceller([&] {
      for (int i = 0; i < 4000 && marks() < before + k.arrivals; ++i) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(k.cancel_after);
      token.cancel();
    });
    auto outcome = run(run_sqlserver_query(c, k.statement, "master", false, token));
    canceller.join();
    EXPECT_EQ(marks(), before + k.arrivals);
    auto there = run(run_sqlserver_query(c, k.check, "master", false));
    ASSERT_TRUE(std::holds_alternative<SqlServerQueryResult>(there));
    const bool present =
        json::parse(std::get<SqlServerQueryResult>(there).reply_json)["results"]["rows"][0]["n"] == 1;
    // The peer's timing puts the early cancel before the effect and the late one after it.
    EXPECT_EQ(present, k.cancel_after > 500ms);
    if (present) {
      ASSERT_TRUE(std::holds_alternative<SqlServerQueryResult>(outcome))
          << std::get<SqlServerQueryFailure>(outcome).text;
      EXPECT_EQ(json::parse(std::get<SqlServerQueryResult>(outcome).reply_json)["results"]["rows_affected"],
                k.affected);
    } else {
      ASSERT_TRUE(std::holds_alternative<SqlServerQueryFailure>(outcome));
      EXPECT_EQ(std::get<SqlServerQueryFailure>(outcome).text, "查询已取消");
    }
  }
  auto created = run(run_sqlserver_query(c, "CREATE DATABASE shop", "master", false));
  EXPECT_TRUE(std::holds_alternative<SqlServerQueryResult>(created));
  EXPECT_EQ(peer.log().find("tm rollback"), std::string::npos);
}

// A batch that ends the frame's transaction itself: the frame sends no COMMIT of its own and the
// answer is what the server said of that end. What it committed stands: a cancel after that
// commit stops the rest of the batch and answers as refused, and the reply is the count up to
// there, never "查询已取消", also when the stop came between the server's commit and the client
// reading of it; what it rolled back is gone, and the reply says so; an end that says neither
// leaves the write unknown; a nested BEGIN ... COMMIT leaves the frame's transaction open for the
// frame's COMMIT.
TEST_F(SqlServerTest, ABatchThatEndsItsOwnTransactionAnswersWhatItDid) {
  using namespace std::chrono_literals;
  TdsPeer peer;
  add_sqlserver("ds", peer.port());
  const SqlServerConfig c = config_for(peer);
  const auto conf = take(platform::executable_dir()) / "conf";
  std::filesystem::create_directories(conf);
  std::ofstream(conf / "app.conf") << "readonly=false\n";
  auto lines = [&peer](const std::string& word) {
    const std::string log = peer.log();
    std::size_t n = 0;
    for (auto at = log.find(word); at != std::string::npos; at = log.find(word, at + 1)) ++n;
    return n;
  };
  // A batch that starts with BEGIN is no write by its first word: it is read for its rows (it has
  // none, so it answers a count of none).
  struct Case {
    std::string statement;
    int sink;            // the row it writes
    // Cancelled while the batch waits, and what the cancel answers.
    std::optional<query::CancelAnswer> cancel;
    std::string answer;  // the error; empty: it answers `affected`
    std::uint64_t affected;
    bool stands;         // the row is everyone's afterwards
    bool frame_commits;  // the frame's own COMMIT goes
  };
  using query::CancelAnswer;
  const std::string rolled_back(kSqlServerRolledBackText);
  const std::string unknown(query::kCommitUnknownText);
  const Case cases[] = {
      {"INSERT INTO sink VALUES (301); COMMIT", 301, {}, "", 1, true, false},
      {"BEGIN TRAN; INSERT INTO sink VALUES (302); ROLLBACK", 302, {}, rolled_back, 0, false, false},
      {"BEGIN TRAN; INSERT INTO sink VALUES (303); COMMIT", 303, {}, "", 0, true, true},
      {"INSERT INTO sink VALUES (304); XACT_ENDED", 304, {}, unknown, 0, false, false},
      {"INSERT INTO sink VALUES (305); COMMIT; WAITFOR DELAY '00:00:10'", 305, CancelAnswer::refused, "", 1,
       true, false},
      {"BEGIN TRAN; INSERT INTO sink VALUES (306); ROLLBACK; WAITFOR DELAY '00:00:10'", 306,
       CancelAnswer::stopped, std::string(query::kQueryCancelledText), 0, false, false},
      // The stop is taken before the client reads of the commit; the server's commit decides.
      {"INSERT INTO sink VALUES (307); COMMIT_UNSENT", 307, CancelAnswer::stopped, "", 1, true, false},
      {"INSERT INTO sink VALUES (308); XACT_ENDED; WAITFOR DELAY '00:00:10'", 308, CancelAnswer::stopped,
       unknown, 0, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statement);
    const std::size_t commits = lines(" tm commit\n");
    const std::size_t waits = lines(" waitfor\n");
    std::optional<query::CancelAnswer> cancelled;
    std::thread canceller;
    if (k.cancel) {
      canceller = std::thread([&] {
        for (int i = 0; i < 1000 && lines(" waitfor\n") == waits; ++i) std::this_thread::sleep_for(5ms);
        // The batch's tokens before its wait have had the time to be read.
        std::this_thread::sleep_for(200ms);
        cancelled = query::query_cancellations().cancel_newest("ds");
      });
    }
    json answer = reply(execute_sqlserver_query(ctx_, "ds", k.statement, "master"));
    if (canceller.joinable()) canceller.join();
    if (k.answer.empty()) {
      EXPECT_EQ(answer["success"], true) << answer.dump();
      EXPECT_EQ(answer["results"]["rows_affected"], k.affected);
    } else {
      EXPECT_EQ(answer["error"], k.answer);
    }
    if (k.cancel) {
      ASSERT_TRUE(cancelled);
      EXPECT_EQ(*cancelled, *k.cancel);
    }
    EXPECT_EQ(lines(" tm commit\n") - commits, k.frame_commits ? 1u : 0u);
    auto there = run(run_sqlserver_query(c, "SINK " + std::to_string(k.sink), "master", false));
    ASSERT_TRUE(std::holds_alternative<SqlServerQueryResult>(there));
    EXPECT_EQ(json::parse(std::get<SqlServerQueryResult>(there).reply_json)["results"]["rows"][0]["n"],
              k.stands ? 1 : 0);
  }
  std::filesystem::remove_all(conf);
}

TEST_F(SqlServerTest, StatementsAndTheirResults) {
  auto peer = start_peer();
  const SqlServerConfig c = config_for(*peer);
  // The peer's scripted words are no read prefixes: write mode unless a case is about the guard.
  auto query = [&](std::string stmt, bool readonly = false, std::string db = "master") {
    return run(run_sqlserver_query(c, std::move(stmt), std::move(db), readonly));
  };
  auto result = [&](std::string stmt, bool readonly = false) {
    auto r = query(std::move(stmt), readonly);
    if (auto* f = std::get_if<SqlServerQueryFailure>(&r)) {
      ADD_FAILURE() << f->text;
      return json();
    }
    return json::parse(std::get<SqlServerQueryResult>(r).reply_json).at("results");
  };
  auto failure = [&](std::string stmt, bool readonly = false, std::string db = "master") {
    auto r = query(std::move(stmt), readonly, std::move(db));
    if (auto* f = std::get_if<SqlServerQueryFailure>(&r)) return *f;
    ADD_FAILURE() << "no failure";
    return SqlServerQueryFailure{};
  };

  json many = result("MANY 7000");
  EXPECT_EQ(many["rows"].size(), 5000u);
  EXPECT_TRUE(many["truncated"]);
  EXPECT_TRUE(many["rows_affected"].is_null());
  EXPECT_EQ(many["column_types"], json({"Int8", "Int4", "NVarchar", "BigVarChar", "Decimaln", "Float8",
                                        "Bitn", "Datetime2", "Daten", "Guid"}));
  EXPECT_EQ(many["rows"][4999]["id"], 4999);
  EXPECT_EQ(result("MANY 5000")["truncated"], false);

  json sets = result("SETS");
  EXPECT_EQ(sets["columns"], json({"c"}));
  EXPECT_EQ(sets["rows"], json::parse(R"([{"c":2},{"c":3}])"));

  json write = result("UPDATE t SET a = 1; UPDATE u SET b = 2", false);
  EXPECT_EQ(write["rows_affected"], 5);
  EXPECT_EQ(write["columns"], json::array());

  EXPECT_EQ(failure("ERROR_EARLY").text, "Incorrect syntax near 'x'.");
  EXPECT_EQ(failure("ERROR_LATE").text,
            "Failed to fetch query results: Invalid object name 'no_such_table'.");
  EXPECT_EQ(failure("SELECT 1; DROP TABLE t", true).text, "Forbidden operations detected in query");
  EXPECT_EQ(failure("UPDATE t SET a = 1", true).text,
            "Only read-only queries are allowed (SELECT, WITH, SET, USE)");
  auto nodb = failure("SELECT 1", true, "nodb");
  EXPECT_TRUE(nodb.at_connect);
  EXPECT_EQ(nodb.text.rfind("Database not found.\n\nOriginal error: Cannot open database", 0), 0u)
      << nodb.text;
  // The statement travels as sp_executesql, never as a batch, and its text is never logged.
  EXPECT_EQ(peer->log().find("batch"), std::string::npos);
}

TEST_F(SqlServerTest, QueryCommandAndCancel) {
  auto peer = start_peer("normal");
  add_sqlserver("ds", peer->port());
  json ok = reply(execute_sqlserver_query(ctx_, "ds", "SELECT MANY 3", "shop"));
  EXPECT_EQ(ok["success"], true);
  EXPECT_EQ(ok["results"]["rows"].size(), 3u);
  EXPECT_TRUE(ok["error"].is_null());
  EXPECT_EQ(reply(execute_sqlserver_query(ctx_, "ds", " \n ", "shop")),
            json::parse(R"({"success":false,"results":null,"error":"Empty query"})"));
  EXPECT_EQ(reply(execute_sqlserver_query(ctx_, "none", "SELECT 1", "shop"))["error"],
            "Data source not found or not SQL Server type");

  // A cancel during the statement: an attention goes out, then the reply says cancelled.
  std::optional<Result<std::string>> answer;
  std::atomic<bool> done{false};
  auto op = [&]() -> asio::awaitable<void> {
    answer = co_await execute_sqlserver_query(ctx_, "ds", "SELECT STALL_ROWS 5", "shop");
    done = true;
  };
  runtime::spawn(rt_.executor(), op());
  for (int i = 0; i < 500 && peer->log().find("rpc proc=10 params=@stmt:19") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto token = query::query_cancellations().newest_run("ds");
  ASSERT_TRUE(token);
  token->cancel();
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done);
  EXPECT_EQ(json::parse(take(std::move(*answer)))["error"], "查询已取消");
  EXPECT_NE(peer->log().find("attention"), std::string::npos);
  EXPECT_EQ(query::query_cancellations().run_count("ds"), 0u);
}

TEST_F(SqlServerTest, BrowseLists) {
  auto peer = start_peer();
  add_sqlserver("ds", peer->port());
  EXPECT_EQ(reply(get_sqlserver_databases(ctx_, "ds")),
            json::parse(R"({"success":true,"databases":["Master","hr","shop"],"error":null})"));
  EXPECT_EQ(reply(get_sqlserver_schemas(ctx_, "ds", "shop"))["schemas"], json({"", "dbo", "sales"}));
  EXPECT_EQ(reply(get_sqlserver_tables(ctx_, "ds", "shop", "dbo"))["tables"], json({"orders"}));
  EXPECT_EQ(reply(get_sqlserver_tables(ctx_, "ds", "shop", "a]'b"))["tables"], json({"odd"}));
  EXPECT_EQ(reply(get_sqlserver_views(ctx_, "ds", "shop", "sales"))["views"], json({"v_items"}));
  json denied = reply(get_sqlserver_tables(ctx_, "ds", "shop", "sales"));
  EXPECT_EQ(
      denied,
      json::parse(
          R"({"success":false,"tables":[],"error":"Failed to query tables: The SELECT permission was denied."})"));
  json missing = reply(get_sqlserver_databases(ctx_, "none"));
  EXPECT_EQ(missing["databases"], json::array());
  EXPECT_EQ(missing["error"], "Data source not found or not SQL Server type");
  // A database the login cannot open fails the list with the connect text.
  SqlServerConfig c = config_for(*peer);
  EXPECT_EQ(run(list_names(c, NameList::schemas, "nodb")).error().rfind("Database not found.", 0), 0u);
}

TEST_F(SqlServerTest, IndexesStructureAndDdl) {
  auto peer = start_peer();
  add_sqlserver("ds", peer->port());
  json idx = reply(get_sqlserver_table_indexes(ctx_, "ds", "shop", "dbo", "Ord]ers"));
  ASSERT_EQ(idx["success"], true) << idx.dump();
  EXPECT_EQ(idx["indexes"], json::parse(R"([
    {"name":"PK_Orders","columns":["id"],"is_unique":true,"is_primary":true,"index_type":"CLUSTERED"},
    {"name":"UQ_Code","columns":["code"],"is_unique":true,"is_primary":false,"index_type":"NONCLUSTERED"},
    {"name":"IX_Zeta","columns":["z"],"is_unique":false,"is_primary":false,"index_type":"CLUSTERED"},
    {"name":"IX_alpha","columns":["b","a","note"],"is_unique":false,"is_primary":false,"index_type":"NONCLUSTERED"}])"));
  EXPECT_EQ(reply(get_sqlserver_table_indexes(ctx_, "ds", "shop", "dbo", "none"))["indexes"], json::array());

  json cols = reply(get_sqlserver_table_structure(ctx_, "ds", "shop", "dbo", "Order]s"));
  EXPECT_EQ(cols["columns"][0],
            json::parse(R"({"name":"A","data_type":"int","nullable":false,"max_length":null,
    "precision":10,"scale":0,"default_value":null,"key":"PRI"})"));
  EXPECT_EQ(cols["columns"][1]["data_type"], "nvarchar(100)");
  EXPECT_EQ(cols["columns"][4]["data_type"], "varbinary(MAX)");
  EXPECT_EQ(cols["columns"][4]["nullable"], true);
  EXPECT_TRUE(cols["columns"][3]["key"].is_null());

  json ddl = reply(get_sqlserver_table_ddl(ctx_, "ds", "shop", "dbo", "Order]s"));
  EXPECT_EQ(ddl["ddl"],
            "CREATE TABLE [dbo].[Order]]s] (\n"
            "    [A] int NOT NULL,\n"
            "    [B] nvarchar(100) NOT NULL,\n"
            "    [Total] decimal(10,2) NOT NULL DEFAULT ((0)),\n"
            "    [Note] varchar(20) DEFAULT ('x'),\n"
            "    [key]]] varbinary(MAX),\n"
            "    CONSTRAINT [PK_dbo_Order]]s] PRIMARY KEY ([B], [A])\n"
            ");");
  EXPECT_EQ(
      reply(get_sqlserver_table_ddl(ctx_, "ds", "Sales", "dbo", "Missing")),
      json::parse(R"({"success":false,"ddl":null,"error":"Table dbo.Missing not found in database Sales"})"));

  EXPECT_EQ(reply(get_sqlserver_view_ddl(ctx_, "ds", "shop", "dbo", "v]x"))["ddl"],
            "-- kept\nCREATE VIEW v AS SELECT 1");
  EXPECT_EQ(reply(get_sqlserver_view_ddl(ctx_, "ds", "shop", "dbo", "old"))["ddl"],
            "CREATE VIEW old AS SELECT 2");
  EXPECT_EQ(reply(get_sqlserver_view_ddl(ctx_, "ds", "Sales", "dbo", "Missing"))["error"],
            "View dbo.Missing not found in database Sales");
}

TEST_F(SqlServerTest, SyncListers) {
  auto peer = start_peer();
  const SqlServerConfig c = config_for(*peer);
  EXPECT_EQ(take(run(list_sqlserver_databases(c))), (std::vector<std::string>{"Master", "hr", "shop"}));
  auto objects = take(run(list_sqlserver_schema_objects(c, "shop")));
  using P = ObjectPair;
  EXPECT_EQ(objects.tables, (std::vector<P>{{"dbo", "orders"}}));  // sales' tables are denied: left out
  EXPECT_EQ(objects.views, (std::vector<P>{{"sales", "v_items"}}));
  auto empty = take(run(list_sqlserver_schema_objects(c, "hr")));
  EXPECT_TRUE(empty.tables.empty() && empty.views.empty());
  EXPECT_EQ(run(list_sqlserver_schema_objects(c, "nodb")).error().rfind("Database not found.", 0), 0u);

  // Only the server's refusal of a statement skips a schema; a connection lost mid-walk or an
  // error above a statement's own severity fails the listing, whatever schemas follow.
  struct Case {
    const char* database;
    const char* text_starts;
  };
  for (const Case& k : {Case{"lost", "Failed to query tables: "}, Case{"lost_views", "Failed to query views: "},
                        Case{"fatal", "Failed to query tables: There is insufficient system memory"}}) {
    auto failed = run(list_sqlserver_schema_objects(c, k.database));
    ASSERT_FALSE(failed) << k.database;
    EXPECT_EQ(failed.error().rfind(k.text_starts, 0), 0u) << k.database << ": " << failed.error();
  }
}

TEST_F(SqlServerTest, ASyncThatLosesItsConnectionKeepsTheOldBatch) {
  json script = catalogue();
  script.insert(script.begin(), json::parse(R"json({"stmt_starts": "SELECT name FROM sys.databases",
      "columns": [["name", "nvarchar"]], "rows": [["shop"], ["lost"]]})json"));
  TdsPeer peer("normal", "self", {"--script", write_file("lost.json", script.dump()).string()});
  add_sqlserver("ss", peer.port());
  take(pool_->execute("UPDATE datasources SET sync_batch_id = 'old' WHERE id = 'ss'"));
  take(pool_->execute(
      "INSERT INTO metadata_objects (id, datasource_id, name, type, path, sync_batch_id) VALUES "
      "('o1', 'ss', 'lost', 'database', 'lost', 'old'), ('o2', 'ss', 't', 'table', 'lost.c.t', 'old')"));
  ctx_.connectors = factory::connector_factory();
  sync::SyncServices services;
  services.ctx = ctx_;
  ASSERT_TRUE(take(run(sync::start_manual_sync(services, "ss", "n-ss", "sqlserver", false))).success);
  // The run's end is when its worker gives its place back: its status turns failed before its
  // entry goes, so the entry is looked at only then.
  auto ended = [] { return sync::sync_worker_semaphore().available() == 3; };
  for (int i = 0; i < 3000 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ended()) << "the run did not end";
  EXPECT_FALSE(run(sync::read_sync_progress("ss"))) << "a failed run's entry goes";
  EXPECT_EQ(column("SELECT status FROM sync_logs WHERE datasource_id = 'ss'"), "failed");
  EXPECT_EQ(column("SELECT error_message FROM sync_logs WHERE datasource_id = 'ss'").rfind(
                "Failed to query tables: ", 0),
            0u)
      << column("SELECT error_message FROM sync_logs WHERE datasource_id = 'ss'");
  EXPECT_EQ(column("SELECT sync_batch_id FROM datasources WHERE id = 'ss'"), "old");
  EXPECT_EQ(column("SELECT group_concat(id) FROM (SELECT id FROM metadata_objects WHERE datasource_id = "
                   "'ss' ORDER BY id)"),
            "o1,o2")
      << "the previous batch stays whole; the run's own rows went";
}

TEST_F(SqlServerTest, SyncWritesDatabasesTablesAndViews) {
  auto peer = start_peer();
  add_sqlserver("ss", peer->port());
  run(sync::start_sync_progress("ss", "n-ss", "sqlserver"));
  connect::ConnectionConfig settings{"127.0.0.1", peer->port(), "sa", "secret"};
  auto connector = take(run(factory::create_connector("sqlserver", settings)));
  connect::SyncRun r;
  r.datasource_id = "ss";
  r.datasource_name = "n-ss";
  r.datasource_type = "sqlserver";
  r.batch_id = "b1";
  r.pool = *pool_;
  r.cancel_signal = *run(sync::get_cancel_signal("ss"));
  auto summary = take(run(connector->sync_metadata(r)));
  EXPECT_EQ(summary.message, "同步完成：3 个数据库，1 张表，1 个视图");
  EXPECT_EQ(summary.object_count, 5u);
  auto rows = take(pool_->with_connection([](database::Connection& c) {
    return c.fetch_all(
        "SELECT o.type, o.path, p.name AS parent FROM metadata_objects o "
        "LEFT JOIN metadata_objects p ON p.id = o.parent_id WHERE o.datasource_id = 'ss' ORDER BY o.path",
        {});
  }));
  std::vector<std::string> seen;
  for (const auto& row : rows) {
    auto parent = row.optional_text("parent");
    seen.push_back(take(row.text("type")) + " " + take(row.text("path")) + " <" +
                   (parent && *parent ? **parent : "") + ">");
  }
  EXPECT_EQ(seen,
            (std::vector<std::string>{"database Master <>", "database hr <>", "database shop <>",
                                      "table shop.dbo.orders <shop>", "view shop.sales.v_items <shop>"}));
}

TEST_F(SqlServerTest, Connector) {
  auto peer = start_peer();
  connect::ConnectionConfig settings{"127.0.0.1", peer->port(), "sa", "secret", "nodb"};
  auto made = run(factory::create_connector("sqlserver", settings));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(take(run((*made)->test_connection())), true);
  EXPECT_EQ(take(run((*made)->get_version())), "SQL Server 2019 (15.0.2000)");
  EXPECT_EQ((*made)->check_version_compatibility("SQL Server 2019 (15.0.2000)"),
            records::VersionCompatibility::supported);

  settings.password = "wrong";
  EXPECT_EQ(run(factory::create_connector("sqlserver", settings)).error(),
            "Failed to connect to SQL Server: Authentication failed: invalid username or password.");

  Socks5Fake proxy(Socks5Mode::relay, peer->port());
  settings.password = "secret";
  settings.socks5_proxy = proxy.address();
  auto proxied = run(factory::create_connector("sqlserver", settings));
  ASSERT_TRUE(proxied) << proxied.error();
  EXPECT_EQ(take(run((*proxied)->test_connection())), true);
  EXPECT_EQ(proxy.requests().size(), 2u);

  auto stalling = start_peer("stall-login");
  connect::ConnectionConfig slow{"127.0.0.1", stalling->port(), "sa", "secret"};
  EXPECT_EQ(run(new_sqlserver_connector(slow, {std::chrono::milliseconds(300)})).error(),
            "SQL Server connection timed out after 15 seconds");
}

// A source saved with an IPv6 host, however it is written, is dialled at that address and its
// certificate is checked against the address (the peer's names ::1 as an IP entry), with no
// server name sent: a name indication carries names only.
TEST_F(SqlServerTest, AnIpv6HostIsVerifiedAsTheAddressItIs) {
  TdsPeer peer("normal", "ca", {"--listen", "::1"});
  ::setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1);
  for (const char* form : {"[::1]", "::1", "::1%lo"}) {
    SCOPED_TRACE(form);
    connect::ConnectionConfig settings{form, peer.port(), "sa", "secret"};
    settings.params = R"({"trustServerCertificate": false})";
    auto made = run(factory::create_connector("sqlserver", settings));
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(take(run((*made)->test_connection())), true);
  }
  ::unsetenv("SSL_CERT_FILE");
  const std::string log = peer.log();
  std::size_t handshakes = 0;
  for (std::size_t at = log.find(" sni "); at != std::string::npos; at = log.find(" sni ", at + 1)) {
    ++handshakes;
    EXPECT_EQ(log.compare(at, 10, " sni none\n"), 0) << log;
  }
  EXPECT_GE(handshakes, 3u) << log;
}

// Peers that never finish what they were asked, and a name that is slow to look up: the browse
// command, the connector's version and a user's statement (ended by its cancel, which waits for
// the attention's acknowledgement up to its bound) each answer within their bound and a second,
// and leave no thread, descriptor or memory behind.
TEST_F(SqlServerTest, EveryOperationAnswersWithinItsBound) {
  if (!vn::testing::with_slow_names()) return;
  using namespace std::chrono_literals;
  using vn::testing::Holdings;
  constexpr auto kBound = 500ms;
  constexpr auto kAttentionBound = 5s;
  // Past its bound an operation only unwinds: the deadline's timer, the race's strand, the
  // cancelled read, the caller's resumption and the test's waiting thread, each a hand-over to
  // another thread. On two busy cores each may wait for a core (a row once took 1.45 s past its
  // connector's 300 ms); the margin stays below every bound the rows tell apart (the 5 s lookup,
  // the kind's 15 s and 30 s).
  constexpr auto kMargin = 2500ms;
  sqlserver_connect_bound().set(kBound);
  sqlserver_read_bound().set(kBound);
  const std::string read_timed_out = "SQL Server query timed out after 500 ms";
  const std::string connect_timed_out = "SQL Server connection timed out after 15 seconds";
  const std::string login_timed_out = "login timed out after 500 ms";
  const std::string lookup_timed_out =
      "Failed to connect to SQL Server slow.sqlserver.test:1433: Connection timed out (os error 110)";
  const std::string cancelled = "查询已取消";
  struct Row {
    const char* name;
    std::string peer;  // "silent": a listener that never answers; "": no peer, a slow name
    std::string browse, version, statement;
  };
  const Row rows[] = {
      {"silent after accept", "silent", login_timed_out, connect_timed_out, login_timed_out},
      {"stalls mid-reply", "stall", read_timed_out, read_timed_out, cancelled},
      {"floods a reply", "flood", read_timed_out, read_timed_out, cancelled},
      {"slow name", "", lookup_timed_out, connect_timed_out, lookup_timed_out},
  };
  {  // Warm: the lanes have their threads before the first snapshot.
    auto warm = start_peer();
    add_sqlserver("warm", warm->port());
    ASSERT_EQ(reply(get_sqlserver_databases(ctx_, "warm"))["success"], true);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<vn::testing::FakeServer> silent;
    std::unique_ptr<TdsPeer> peer;
    if (row.peer == "silent") silent.emplace(vn::testing::stay_silent());
    if (row.peer == "stall" || row.peer == "flood") {
      json script = json::array();
      for (const char* statement : {"SELECT name FROM sys.databases", "SELECT @@VERSION", "SELECT STUCK"})
        script.push_back({{"stmt_starts", statement}, {row.peer, true}});
      for (const auto& entry : catalogue()) script.push_back(entry);
      const auto path = write_file("row.json", script.dump());
      peer = std::make_unique<TdsPeer>("normal", "self", std::vector<std::string>{"--script", path.string()});
    }
    const std::string host = row.peer.empty() ? "slow.sqlserver.test" : "127.0.0.1";
    const std::uint16_t port = silent ? silent->port() : peer ? peer->port() : 1433;
    take(pool_->execute("DELETE FROM datasources WHERE id = 'row'", {}));
    add_sqlserver("row", port, 0, host);
    const Holdings before = Holdings::now();

    using vn::testing::answered_within;
    EXPECT_EQ(answered_within(
                  kBound, "browse", [&] { return reply(get_sqlserver_databases(ctx_, "row")); }, kMargin)["error"],
              row.browse);

    connect::ConnectionConfig settings{host, port, "sa", "secret"};
    const json version = answered_within(kBound, "version", [&] {
      // Its own deadline before the kind's connect bound, so that it is the one that passes first.
      auto connector = run(new_sqlserver_connector(settings, {kBound - 200ms}));
      if (!connector) return json(connector.error());
      auto v = run((*connector)->get_version());
      return v ? json(*v) : json(v.error());
    }, kMargin);
    EXPECT_EQ(version, json(row.version));

    // Past the connect bound: a row whose login hangs has answered by then.
    const auto cancel_at = kBound + 250ms;
    {
      vn::testing::CancelLater cancel("row", cancel_at);
      EXPECT_EQ(answered_within(
                    cancel_at + kAttentionBound, "statement",
                    [&] { return reply(execute_sqlserver_query(ctx_, "row", "SELECT STUCK", "")); },
                    kMargin)["error"],
                row.statement);
    }
    // A lookup given up ends on its thread when the name service answers; that is let happen now.
    Holdings::expect_back_to(before, row.peer.empty() ? vn::testing::end_given_up_lookups(3) : 0);
  }
  sqlserver_connect_bound().set(15s);
  sqlserver_read_bound().set(30s);
}

// A peer that turns hostile at each phase of a session (its pre-login reply, its login reply, a
// statement's, a commit's): the browse command, the connector's version and a user's write
// (ended by its cancel, which waits for the attention's acknowledgement up to its bound) each
// end within their bound with the text of what went wrong, and leave no thread, socket or memory
// behind.
TEST_F(SqlServerTest, EveryPhaseAnswersWithinItsBound) {
  using namespace std::chrono_literals;
  using vn::testing::Hostile;
  using vn::testing::Phase;
  using vn::testing::PhaseRow;
  constexpr auto kDeadline = vn::testing::kPhaseDeadline;
  constexpr auto kAttentionBound = 5s;
  {  // Warm: the lanes have their threads before the first row.
    auto warm = start_peer();
    add_sqlserver("warm", warm->port());
    ASSERT_EQ(reply(get_sqlserver_databases(ctx_, "warm"))["success"], true);
  }
  // Before a statement the login is what a row bounds; past it, a generous bound, so that a
  // slow login on a loaded machine is not taken for the row's answer.
  auto connect_bound = [](const PhaseRow& row) {
    return row.phase == Phase::greeting || row.phase == Phase::login ? row.deadline : 10 * row.deadline;
  };
  std::uint16_t port = 0;
  auto peer = [&](const PhaseRow& row) {
    static const char* const at[] = {"greeting", "login", "statement", "commit"};
    static const char* const what[] = {"silent", "stall", "flood", "unrelated"};
    const auto path = write_file("catalogue.json", catalogue().dump());
    auto p = std::make_shared<TdsPeer>(
        "normal", "self",
        std::vector<std::string>{"--script", path.string(), "--hostile",
                                 std::string(at[static_cast<int>(row.phase)]) + ":" +
                                     what[static_cast<int>(row.hostile)]});
    port = p->port();
    take(pool_->execute("DELETE FROM datasources WHERE id = 'row'", {}));
    add_sqlserver("row", port);
    sqlserver_connect_bound().set(connect_bound(row));
    sqlserver_read_bound().set(row.deadline);
    return std::shared_ptr<void>(p);
  };
  auto error_of = [](const json& answer) {
    return answer["error"].is_string() ? answer["error"].get<std::string>() : answer.dump();
  };
  // Before a statement the login's bound ends a quiet peer (the connector's own deadline may come
  // first), and a reply the client cannot take ends the exchange at once; past it the read bound
  // ends a browse or version read, a user's statement its cancel.
  const std::string login_timed_out = "login timed out after " + bound_text(kDeadline);
  const std::string connect_timed_out = "SQL Server connection timed out after 15 seconds";
  const std::string unrelated = "unexpected packet type 0x55 in a reply";
  auto text_of = [&](Phase p, Hostile h, const std::string& quiet_in_statement) -> std::string {
    if (h == Hostile::unrelated_frames)
      return p == Phase::greeting ? "pre-login reply cut inside its options" : unrelated;
    if (p == Phase::statement) return quiet_in_statement;
    if (p == Phase::greeting && h == Hostile::floods) return "pre-login reply larger than 4 KiB";
    return login_timed_out;
  };
  const std::string read_timed_out = "SQL Server query timed out after " + bound_text(kDeadline);
  {
    SCOPED_TRACE("browse");
    vn::testing::for_each_phase_row(
        vn::testing::phase_rows(kDeadline,
                                [&](Phase p, Hostile h) -> std::string {
                                  if (p == Phase::commit) return "";  // these operations commit nothing
                                  return text_of(p, h, read_timed_out);
                                }),
        {.peer = peer, .operation = [&](const PhaseRow&) {
           return error_of(reply(get_sqlserver_databases(ctx_, "row")));
         }});
  }
  {
    SCOPED_TRACE("connector's version");
    vn::testing::for_each_phase_row(
        vn::testing::phase_rows(kDeadline,
                                [&](Phase p, Hostile h) -> std::string {
                                  if (p == Phase::commit) return "";
                                  const std::string text = text_of(p, h, read_timed_out);
                                  return text == login_timed_out ? connect_timed_out + " | " + text : text;
                                }),
        {.peer = peer, .operation = [&](const PhaseRow& row) -> std::string {
           connect::ConnectionConfig settings{"127.0.0.1", port, "sa", "secret"};
           // Its deadline bounds its login and its probe alike.
           auto connector = run(new_sqlserver_connector(settings, {row.deadline}));
           if (!connector) return connector.error();
           auto v = run((*connector)->get_version());
           return v ? *v : v.error();
         }});
  }
  {
    SCOPED_TRACE("user's write");
    const auto conf = take(platform::executable_dir()) / "conf";
    std::filesystem::create_directories(conf);
    std::ofstream(conf / "app.conf") << "readonly=false\n";
    // A commit once sent is let finish (its answer is the reply): one the peer never gives, or
    // gives as what the client refuses, within the read bound leaves the write's fate unknown,
    // and the cancel sent meanwhile changes nothing. A value without end there ends at the token
    // bound, set small for those rows. A cancelled statement's flood ends at the cancel: the rest
    // of its reply is not held.
    constexpr std::size_t kSmallTokenCap = std::size_t{1} << 20;
    vn::testing::for_each_phase_row(
        vn::testing::phase_rows(kDeadline,
                                [&](Phase p, Hostile h) -> std::string {
                                  if (p == Phase::commit) return std::string(query::kCommitUnknownText);
                                  return text_of(p, h, std::string(query::kQueryCancelledText));
                                }),
        {.peer =
             [&](const PhaseRow& row) {
               sqlserver_token_cap().set(row.phase == Phase::commit ? kSmallTokenCap : std::size_t{256} << 20);
               return peer(row);
             },
         .operation =
             [&](const PhaseRow& row) {
               std::optional<vn::testing::CancelLater> cancel;
               if (row.phase == Phase::statement || row.phase == Phase::commit) cancel.emplace("row", row.deadline);
               return error_of(
                   reply(execute_sqlserver_query(ctx_, "row", "UPDATE t SET a = 1; UPDATE u SET b = 2", "")));
             },
         .margin = kAttentionBound + 1s});
    sqlserver_token_cap().set(std::size_t{256} << 20);
    std::filesystem::remove_all(conf);
  }
  sqlserver_connect_bound().set(15s);
  sqlserver_read_bound().set(30s);
}

}  // namespace
}  // namespace vn::kinds::sqlserver
