#include <gtest/gtest.h>

#include <mysql.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_programs.h"
#include "bridge_answers.h"
#include "bridge_client.h"
#include "cancelled_write.h"
#include "fake_server.h"
#include "socks5_fake.h"
#include "temp_dir.h"
#include "test_env.h"
#include "wire_relay.h"

namespace vn::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The harness's MariaDB, reached as its administrator for set-up and checks.
class MariaDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = env("VN_TEST_MYSQL_HOST");
    if (!host) {
      const char* why = "VN_TEST_MYSQL_HOST is not set: run through tests/servers/with-servers.sh";
      if (::vn::testing::in_ci()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    host_ = *host;
    port_ = static_cast<unsigned>(std::stoi(*env("VN_TEST_MYSQL_PORT")));
    admin_ = mysql_init(nullptr);
    ASSERT_NE(mysql_real_connect(admin_, host_.c_str(), env("VN_TEST_MYSQL_USER")->c_str(),
                                 env("VN_TEST_MYSQL_PASSWORD")->c_str(), nullptr, port_, nullptr, 0),
              nullptr)
        << mysql_error(admin_);
    for (const char* sql : {
             "CREATE DATABASE IF NOT EXISTS vn_shop",
             "CREATE OR REPLACE TABLE vn_shop.users (id INT PRIMARY KEY COMMENT 'the key', name VARCHAR(20) "
             "NOT NULL DEFAULT 'x', score DECIMAL(10,2), born DATETIME(6), seen TIMESTAMP NULL, flag "
             "TINYINT(1), "
             "big BIGINT UNSIGNED, KEY by_name (name, score))",
             "INSERT INTO vn_shop.users VALUES (1, 'ann', 12.5, '2024-01-15 10:30:00.120000', '2024-01-15 "
             "02:30:00', 1, 18446744073709551615), (2, 'bob', NULL, NULL, NULL, 0, 7)",
             "CREATE OR REPLACE TABLE vn_shop.`we``ird` (v INT)",
             "CREATE OR REPLACE TABLE vn_shop.counter (id INT PRIMARY KEY, v INT) ENGINE=InnoDB",
             "INSERT INTO vn_shop.counter VALUES (1, 10)",
             "CREATE USER IF NOT EXISTS 'vn_plain'@'%' IDENTIFIED BY 'plain-pw@:/'",
             "GRANT SELECT, UPDATE, LOCK TABLES ON vn_shop.* TO 'vn_plain'@'%'",
             "GRANT RELOAD ON *.* TO 'vn_plain'@'%'",
         }) {
      ASSERT_EQ(mysql_query(admin_, sql), 0) << sql << ": " << mysql_error(admin_);
    }
  }
  void TearDown() override {
    if (admin_ != nullptr) mysql_close(admin_);
  }

  std::string scalar(const std::string& sql) {
    EXPECT_EQ(mysql_query(admin_, sql.c_str()), 0) << mysql_error(admin_);
    MYSQL_RES* r = mysql_store_result(admin_);
    std::string out;
    if (r != nullptr) {
      if (MYSQL_ROW row = mysql_fetch_row(r); row != nullptr && row[0] != nullptr) out = row[0];
      mysql_free_result(r);
    }
    return out;
  }

  json source(const std::string& type, const std::string& host, std::optional<std::string> database = {}) {
    json c = {{"name", type + "-" + host},
              {"type", type},
              {"host", host},
              {"port", port_},
              {"username", "vn_plain"},
              {"password", "plain-pw@:/"}};
    if (database) c["database"] = *database;
    return {{"config", c}};
  }

  std::string create(BridgeClient& bridge, const json& config) {
    return ok(bridge.call("create_data_source", config))["id"];
  }

  std::string host_;
  unsigned port_ = 0;
  MYSQL* admin_ = nullptr;
};

TEST_F(MariaDb, QueryValuesCommentsAndTheRowCap) {
  BridgeClient bridge(VARNITUDE_EXE, {{"TZ", "UTC-8"}});
  const std::string id = create(bridge, source("mysql", host_));  // no database stored
  json r = ok(bridge.call(
      "execute_mysql_query",
      {{"datasourceId", id}, {"query", "select * from `users` order by id"}, {"database", "vn_shop"}}));
  ASSERT_EQ(r["success"], true) << r.dump();
  json res = r["results"];
  EXPECT_EQ(res["columns"], json({"id", "name", "score", "born", "seen", "flag", "big"}));
  EXPECT_EQ(res["column_types"],
            json({"INT", "VARCHAR", "DECIMAL", "DATETIME", "TIMESTAMP", "BOOLEAN", "BIGINT UNSIGNED"}));
  EXPECT_EQ(res["column_comments"], json({"the key", "", "", "", "", "", ""}));
  EXPECT_EQ(res["rows"][0], json({{"big", "18446744073709551615"},
                                  {"born", "2024-01-15 10:30:00.120"},
                                  {"flag", 1},
                                  {"id", 1},
                                  {"name", "ann"},
                                  {"score", "12.50"},
                                  {"seen", "2024-01-15 10:30:00"}}));
  EXPECT_EQ(res["rows"][1]["score"], nullptr);
  EXPECT_EQ(res["truncated"], false);
  EXPECT_EQ(res["rows_affected"], nullptr);

  // No database given or stored: the connection opens on none, and comments are skipped.
  r = ok(bridge.call("execute_mysql_query",
                     {{"datasourceId", id}, {"query", "SELECT DATABASE() AS d, 1 AS x, 2 AS x"}}));
  EXPECT_EQ(r["results"]["rows"][0], json({{"d", nullptr}, {"x", 1}, {"x_2", 2}}));
  EXPECT_EQ(r["results"]["column_comments"], json({nullptr, nullptr, nullptr}));

  // Cells of each kind a read writes from its own buffers, at their edges: the largest integer a
  // double holds exactly and the next, FLOAT and DOUBLE, text and bytes that are not UTF-8, nulls.
  r = ok(bridge.call("execute_mysql_query",
                     {{"datasourceId", id},
                      {"query",
                       "SELECT -9007199254740991 AS edge, CAST(9007199254740993 AS SIGNED) AS big, CAST(1.5 AS FLOAT) "
                       "AS f, 0.37e0 AS d, CAST(NULL AS SIGNED) AS ni, 'h\xc3\xa9llo' AS t, X'FF00' AS b, "
                       "CAST(NULL AS CHAR) AS nt"}}));
  EXPECT_EQ(r["results"]["rows"][0], json({{"b", "<binary: 2 bytes>"},
                                           {"big", "9007199254740993"},
                                           {"d", 0.37},
                                           {"edge", -9007199254740991},
                                           {"f", 1.5},
                                           {"ni", nullptr},
                                           {"nt", nullptr},
                                           {"t", "h\xc3\xa9llo"}}))
      << r.dump();

  // 5,001 rows: 5,000 kept and truncated; 5,000 rows: not truncated. "||" concatenates.
  r = ok(bridge.call(
      "execute_mysql_query",
      {{"datasourceId", id}, {"query", "SELECT seq FROM seq_1_to_5001"}, {"database", "vn_shop"}}));
  EXPECT_EQ(r["results"]["rows"].size(), 5000u);
  EXPECT_EQ(r["results"]["truncated"], true);
  r = ok(bridge.call(
      "execute_mysql_query",
      {{"datasourceId", id}, {"query", "SELECT seq FROM seq_1_to_5000"}, {"database", "vn_shop"}}));
  EXPECT_EQ(r["results"]["truncated"], false);
  r = ok(bridge.call("execute_mysql_query", {{"datasourceId", id}, {"query", "SELECT 'a' || 'b' AS c"}}));
  EXPECT_EQ(r["results"]["rows"][0]["c"], "ab");

  // A statement with a NUL byte and megabytes of text reaches the server whole.
  std::string big = "SELECT '" + std::string(3 << 20, 'z') + "' AS z, '" + std::string("a\0b", 3) + "' AS n";
  r = ok(bridge.call("execute_mysql_query", {{"datasourceId", id}, {"query", big}}));
  EXPECT_EQ(r["results"]["rows"][0]["z"].get<std::string>().size(), 3u << 20);
  EXPECT_EQ(r["results"]["rows"][0]["n"], std::string("a\0b", 3));

  // Read-only mode: refused before the server, as a reply.
  r = ok(bridge.call("execute_mysql_query", {{"datasourceId", id}, {"query", "  delete from users"}}));
  EXPECT_EQ(r, json({{"success", false},
                     {"results", nullptr},
                     {"error", "Only read-only queries are allowed (SELECT, SHOW, DESC, EXPLAIN)"}}));
  r = ok(bridge.call("execute_mysql_query", {{"datasourceId", id}, {"query", "SELECT 1; DROP TABLE users"}}));
  EXPECT_EQ(r["error"], "Forbidden operations detected in query");
  // A server error is a reply too.
  r = ok(
      bridge.call("execute_mysql_query", {{"datasourceId", id}, {"query", "SELECT * FROM vn_shop.missing"}}));
  EXPECT_EQ(r["success"], false);
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("Query execution failed: ")) << r.dump();
  // An error the server raises once the rows have begun keeps its text.
  r = ok(bridge.call("execute_mysql_query", {{"datasourceId", id}, {"query", "SELECT 1e308*10"}}));
  EXPECT_EQ(r, json({{"success", false},
                     {"results", nullptr},
                     {"error", "Query execution failed: DOUBLE value is out of range in '1e308 * 10'"}}));

  // Ids of no source or another kind fail the command.
  EXPECT_EQ(err(bridge.call("execute_mysql_query", {{"datasourceId", "nope"}, {"query", "SELECT 1"}})),
            "Data source not found or not MySQL type");
  const std::string ob = create(bridge, source("oceanbase", host_));
  EXPECT_EQ(err(bridge.call("get_mysql_databases", {{"datasourceId", ob}})),
            "Data source not found or not MySQL type");
  EXPECT_NE(err(bridge.call("execute_mysql_query", {{"datasourceId", id}, {"query", 5}})), "");
  EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(MariaDb, BrowseCommandsOfBothKinds) {
  BridgeClient bridge(VARNITUDE_EXE);
  for (const std::string kind : {"mysql", "oceanbase"}) {
    SCOPED_TRACE(kind);
    const std::string id = create(bridge, source(kind, host_, "vn_shop"));
    auto cmd = [&](const std::string& what) { return "get_" + kind + "_" + what; };
    json r = ok(bridge.call(cmd("databases"), {{"datasourceId", id}}));
    EXPECT_EQ(r["success"], true);
    EXPECT_NE(std::find(r["databases"].begin(), r["databases"].end(), "vn_shop"), r["databases"].end());
    r = ok(bridge.call(cmd("tables"), {{"datasourceId", id}, {"database", "vn_shop"}}));
    EXPECT_EQ(r["tables"], json({"counter", "users", "we`ird"}));
    r = ok(
        bridge.call(cmd("table_ddl"), {{"datasourceId", id}, {"database", "vn_shop"}, {"table", "we`ird"}}));
    EXPECT_TRUE(r["ddl"].get<std::string>().starts_with("CREATE TABLE `we``ird`")) << r.dump();
    r = ok(
        bridge.call(cmd("table_ddl"), {{"datasourceId", id}, {"database", "vn_shop"}, {"table", "missing"}}));
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["ddl"], nullptr);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("Failed to get table DDL: ")) << r.dump();
    r = ok(bridge.call(cmd("table_structure"),
                       {{"datasourceId", id}, {"database", "vn_shop"}, {"table", "users"}}));
    EXPECT_EQ(r["columns"][0], json({{"name", "id"},
                                     {"data_type", "int(11)"},
                                     {"nullable", false},
                                     {"key", "PRI"},
                                     {"default", nullptr}}));
    EXPECT_EQ(r["columns"][1]["default"], "x");
    r = ok(bridge.call(cmd("table_indexes"),
                       {{"datasourceId", id}, {"database", "vn_shop"}, {"table", "users"}}));
    EXPECT_EQ(r["indexes"],
              json({{{"name", "PRIMARY"}, {"columns", {"id"}}, {"is_unique", true}, {"is_primary", true}},
                    {{"name", "by_name"},
                     {"columns", {"name", "score"}},
                     {"is_unique", false},
                     {"is_primary", false}}}));
    r = ok(bridge.call(cmd("table_indexes"),
                       {{"datasourceId", id}, {"database", "vn_shop"}, {"table", "nope"}}));
    EXPECT_EQ(r["indexes"], json::array());
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("Failed to get table indexes: ")) << r.dump();
  }
  // The OceanBase frame answers an unknown id with a reply.
  json r = ok(bridge.call("get_oceanbase_tables", {{"datasourceId", "nope"}, {"database", "x"}}));
  EXPECT_EQ(r, json({{"success", false},
                     {"tables", json::array()},
                     {"error", "Data source not found or not OceanBase type"}}));
  EXPECT_EQ(bridge.finish(), 0);
}

// Read-only mode: a statement that would write a file on the server's host is refused before
// the server sees it, however its words are spaced or hidden; the same words as data still run.
TEST_F(MariaDb, ReadOnlyModeWritesNoFileOnTheServer) {
  char made[] = "/tmp/vn-mysql-outfile-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  const std::filesystem::path dir = made;
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  // The harness's server does write such files for a user allowed to.
  scalar("SELECT 'x' INTO OUTFILE '" + (dir / "control.txt").string() + "'");
  EXPECT_TRUE(std::filesystem::exists(dir / "control.txt"));

  BridgeClient bridge(VARNITUDE_EXE);
  json config = source("mysql", host_);
  config["config"]["username"] = *env("VN_TEST_MYSQL_USER");
  config["config"]["password"] = *env("VN_TEST_MYSQL_PASSWORD");
  const std::string id = create(bridge, config);
  struct Case {
    std::string statement;
    std::string file;  // the file it names; empty: the statement runs
  };
  const std::string d = dir.string() + "/";
  const Case cases[] = {
      {"SELECT 'x' INTO OUTFILE '" + d + "a.txt'", "a.txt"},
      {"select 'x' into dumpfile '" + d + "b.bin'", "b.bin"},
      {"SELECT 'x' INTO/* a */OUTFILE '" + d + "c.txt'", "c.txt"},
      {"SELECT 'x' INTO -- a\n\tOUTFILE '" + d + "d.txt'", "d.txt"},
      {"SELECT 'x' /*!INTO OUTFILE '" + d + "e.txt'*/", "e.txt"},
      {"SELECT 'x' /*M!100000 INTO DUMPFILE '" + d + "f.bin' */", "f.bin"},
      {"SELECT 'it''s INTO OUTFILE' AS a, \"INTO DUMPFILE\" AS b", ""},
      {"SELECT 1 AS a -- INTO OUTFILE '" + d + "g.txt'", ""},
  };
  for (const auto& c : cases) {
    json r = ok(bridge.call("execute_mysql_query", {{"datasourceId", id}, {"query", c.statement}}));
    if (c.file.empty()) {
      EXPECT_EQ(r["success"], true) << c.statement << ": " << r.dump();
    } else {
      EXPECT_EQ(r, json({{"success", false},
                         {"results", nullptr},
                         {"error", "Forbidden operations detected in query"}}))
          << c.statement;
      EXPECT_FALSE(std::filesystem::exists(dir / c.file)) << c.statement;
    }
  }
  EXPECT_EQ(bridge.finish(), 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST_F(MariaDb, WritesAndCancelledStatementsLeaveNothingRunning) {
  auto exe = copy_program_to_temp(VARNITUDE_EXE, "mysql-write");
  std::filesystem::create_directories(exe.parent_path() / "conf");
  { std::ofstream(exe.parent_path() / "conf" / "app.conf") << "readonly=false\n"; }
  BridgeClient bridge(exe);
  for (const std::string kind : {"mysql", "oceanbase"}) {
    SCOPED_TRACE(kind);
    const std::string id = create(bridge, source(kind, host_, "vn_shop"));
    const std::string execute = "execute_" + kind + "_query";
    json r = ok(
        bridge.call(execute, {{"datasourceId", id}, {"query", "  update counter set v = v where id = 1"}}));
    EXPECT_EQ(r["results"], json({{"columns", json::array()},
                                  {"column_types", json::array()},
                                  {"column_comments", json::array()},
                                  {"rows", json::array()},
                                  {"truncated", false},
                                  {"rows_affected", 0}}));
    // A write-mode read goes to the end and keeps 5,000.
    r = ok(bridge.call(execute, {{"datasourceId", id}, {"query", "SELECT seq FROM seq_1_to_6000"}}));
    EXPECT_EQ(r["results"]["rows"].size(), 5000u);
    EXPECT_EQ(r["results"]["truncated"], true);

    for (const std::string statement :
         {"SELECT SLEEP(60)", "UPDATE counter SET v = v + 1 WHERE id = 1 AND SLEEP(60) = 0"}) {
      SCOPED_TRACE(statement);
      bridge.send_line(
          json({{"id", 9000}, {"cmd", execute}, {"args", {{"datasourceId", id}, {"query", statement}}}})
              .dump());
      const std::string running =
          "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = '" + std::string(statement) + "'";
      for (int i = 0; i < 200 && scalar(running) == "0"; ++i) std::this_thread::sleep_for(20ms);
      ASSERT_EQ(scalar(running), "1");
      EXPECT_EQ(ok(bridge.call("cancel_datasource_query", {{"datasourceId", id}})), true);
      std::optional<json> answer;
      for (const auto& line : bridge.others) {
        auto v = json::parse(line);
        if (v.value("id", 0) == 9000) answer = v;
      }
      while (!answer) {
        auto line = bridge.read_line(30s);
        ASSERT_TRUE(line);
        auto v = json::parse(*line);
        if (v.value("id", 0) == 9000) answer = v;
      }
      bridge.others.clear();
      EXPECT_EQ(ok(*answer), json({{"success", false}, {"results", nullptr}, {"error", "查询已取消"}}));
      // The server was told to stop before the reply went out; its thread leaves the list as it
      // unwinds.
      for (int i = 0; i < 250 && scalar(running) != "0"; ++i) std::this_thread::sleep_for(20ms);
      EXPECT_EQ(scalar(running), "0");
      EXPECT_EQ(scalar("SELECT v FROM vn_shop.counter WHERE id = 1"), "10");
    }
  }
  EXPECT_EQ(bridge.finish(), 0);
}

// A write cancelled while its answer is still on the way (the server's bytes come 500 ms late, so
// the server has run the statement when the cancel comes): it is in its table exactly when the
// reply says it ran. The cancel comes while the prepare's answer is held, the execute's, and the
// COMMIT's; a CREATE TABLE commits by itself, so a cancel only asks the server to stop it.
TEST_F(MariaDb, ACancelledWriteIsInItsTableExactlyWhenTheReplySaysItRan) {
  for (const char* sql : {"DROP DATABASE IF EXISTS vn_cancel", "CREATE DATABASE vn_cancel",
                          "CREATE TABLE vn_cancel.sink (n INT) ENGINE=InnoDB"}) {
    ASSERT_EQ(mysql_query(admin_, sql), 0) << sql << ": " << mysql_error(admin_);
  }
  auto exe = copy_program_to_temp(VARNITUDE_EXE, "mysql-cancelled-write");
  std::filesystem::create_directories(exe.parent_path() / "conf");
  { std::ofstream(exe.parent_path() / "conf" / "app.conf") << "readonly=false\n"; }
  BridgeClient bridge(exe);
  struct Case {
    const char* kind;
    std::string statement;
    std::string check;  // 1 when the write is there
    std::chrono::milliseconds cancel_after;
  };
  std::vector<Case> cases;
  int n = 100;
  for (const char* kind : {"mysql", "oceanbase"}) {
    for (auto after : {250ms, 750ms, 1250ms}) {
      ++n;
      cases.push_back({kind, "INSERT INTO sink VALUES (" + std::to_string(n) + ") /* vn-marked */",
                       "SELECT COUNT(*) FROM vn_cancel.sink WHERE n = " + std::to_string(n), after});
    }
    for (auto after : {250ms, 750ms}) {
      ++n;
      const std::string table = "made_" + std::to_string(n);
      cases.push_back({kind, "CREATE TABLE " + table + " (v INT) /* vn-marked */",
                       "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'vn_cancel' AND "
                       "TABLE_NAME = '" + table + "'",
                       after});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + ": " + c.statement + " after " + std::to_string(c.cancel_after.count()));
    auto mark = std::make_shared<DelayedRelayMark>();
    FakeServer relay(delaying_relay(static_cast<std::uint16_t>(port_), 500ms, "vn-marked", mark));
    json config = {{"name", std::string(c.kind) + " late"}, {"type", c.kind},   {"host", "127.0.0.1"},
                   {"port", relay.port()}, {"username", "root"}, {"database", "vn_cancel"},
                   {"params", "ssl-mode=DISABLED"}};
    config["username"] = *env("VN_TEST_MYSQL_USER");
    config["password"] = *env("VN_TEST_MYSQL_PASSWORD");
    const std::string id = create(bridge, {{"config", config}});
    json answer = cancel_after_mark(bridge, "execute_" + std::string(c.kind) + "_query",
                                    {{"datasourceId", id}, {"query", c.statement}}, id, *mark, c.cancel_after);
    if (scalar(c.check) == "1") {
      EXPECT_EQ(answer["success"], true) << answer.dump();
    } else {
      EXPECT_EQ(answer, json({{"success", false}, {"results", nullptr}, {"error", "查询已取消"}}));
    }
  }
  EXPECT_EQ(bridge.finish(), 0);
  EXPECT_EQ(mysql_query(admin_, "DROP DATABASE vn_cancel"), 0);
}

// Every place of one server taken by long statements leaves another server's calls free: the
// second source (another saved host, reached through a relay) answers while the first one's
// statements still run.
TEST_F(MariaDb, OneServersLongStatementsLeaveAnotherServerFree) {
  Socks5Fake vpn(Socks5Mode::relay, static_cast<std::uint16_t>(port_));
  BridgeClient bridge(VARNITUDE_EXE);
  ok(bridge.call("set_socks5_proxy", {{"addr", vpn.address()}}));
  const std::string busy = create(bridge, source("mysql", host_, "vn_shop"));
  const std::string other = create(bridge, source("mysql", "db.other.invalid", "vn_shop"));
  EXPECT_EQ(ok(bridge.call("get_mysql_databases", {{"datasourceId", other}}))["success"], true);
  constexpr int kLong = 8;
  const std::string statement = "SELECT SLEEP(120) AS vn_hold_places";
  for (int i = 0; i < kLong; ++i) {
    bridge.send_line(json({{"id", 9100 + i},
                           {"cmd", "execute_mysql_query"},
                           {"args", {{"datasourceId", busy}, {"query", statement}}}})
                         .dump());
  }
  const std::string running =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = '" + statement + "'";
  for (int i = 0; i < 500 && scalar(running) != std::to_string(kLong); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(scalar(running), std::to_string(kLong));
  json r = ok(bridge.call("get_mysql_databases", {{"datasourceId", other}}));
  EXPECT_EQ(r["success"], true) << r.dump();
  r = ok(bridge.call("execute_mysql_query",
                     {{"datasourceId", other}, {"query", "SELECT COUNT(*) AS n FROM users"}}));
  EXPECT_EQ(r["results"]["rows"][0]["n"], 2) << r.dump();
  // None of the long statements had ended meanwhile.
  for (const auto& line : bridge.others) EXPECT_LT(json::parse(line).value("id", 0), 9100) << line;
  ASSERT_EQ(scalar(running), std::to_string(kLong));
  // The long statements are ended by the server's administrator; each answers.
  ASSERT_EQ(
      mysql_query(admin_,
                  ("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO = '" + statement + "'").c_str()),
      0);
  std::vector<std::string> ids;
  if (MYSQL_RES* res = mysql_store_result(admin_)) {
    while (MYSQL_ROW row = mysql_fetch_row(res)) ids.emplace_back(row[0]);
    mysql_free_result(res);
  }
  for (const auto& id : ids) EXPECT_EQ(mysql_query(admin_, ("KILL QUERY " + id).c_str()), 0);
  int answered = 0;
  for (const auto& line : bridge.others) answered += json::parse(line).value("id", 0) >= 9100;
  while (answered < kLong) {
    auto line = bridge.read_line(30s);
    ASSERT_TRUE(line);
    answered += json::parse(*line).value("id", 0) >= 9100;
  }
  EXPECT_EQ(bridge.finish(), 0);
}

// Statements that run and give no result set answer an empty result, in either mode, for
// both kinds: the reply is one JSON line.
TEST_F(MariaDb, StatementsWithoutAResultSetAnswerAnEmptyResult) {
  const json empty = {{"columns", json::array()},      {"column_types", json::array()},
                      {"column_comments", json::array()}, {"rows", json::array()},
                      {"truncated", false},               {"rows_affected", nullptr}};
  auto exe = copy_program_to_temp(VARNITUDE_EXE, "mysql-no-result");
  std::filesystem::create_directories(exe.parent_path() / "conf");
  for (const bool writes : {false, true}) {
    SCOPED_TRACE(writes ? "write mode" : "read-only mode");
    { std::ofstream(exe.parent_path() / "conf" / "app.conf") << (writes ? "readonly=false\n" : ""); }
    std::vector<std::string> statements = {"USE vn_shop", "SELECT 1 INTO @a", "select 1 into @a, @b"};
    if (writes) {
      statements.insert(statements.end(),
                        {"SET @x = 1", "DO 1", "BEGIN", "COMMIT", "LOCK TABLES counter READ", "FLUSH STATUS"});
    }
    BridgeClient bridge(exe);
    for (const std::string kind : {"mysql", "oceanbase"}) {
      const std::string id = create(bridge, source(kind, host_, "vn_shop"));
      for (const auto& statement : statements) {
        SCOPED_TRACE(kind + ": " + statement);
        json r = ok(bridge.call("execute_" + kind + "_query", {{"datasourceId", id}, {"query", statement}}));
        if (statement == "select 1 into @a, @b") {
          // Still the server's own refusal, as a reply.
          EXPECT_EQ(r["success"], false) << r.dump();
          continue;
        }
        EXPECT_EQ(r, json({{"success", true}, {"results", empty}, {"error", nullptr}}));
      }
    }
    EXPECT_EQ(bridge.finish(), 0);
  }
}

// Two tables whose names differ only in case (this server keeps names as given): each read gets
// the comments of the table it names, not those of the other. In a database of their own, which
// no listing of another test sees.
TEST_F(MariaDb, CommentsComeFromTheTableTheStatementNames) {
  for (const char* sql : {"CREATE DATABASE IF NOT EXISTS vn_case",
                          "CREATE OR REPLACE TABLE vn_case.Mixed (v INT COMMENT 'upper')",
                          "CREATE OR REPLACE TABLE vn_case.mixed (v INT COMMENT 'lower')",
                          "INSERT INTO vn_case.Mixed VALUES (1)", "INSERT INTO vn_case.mixed VALUES (2)",
                          "GRANT SELECT ON vn_case.* TO 'vn_plain'@'%'"})
    ASSERT_EQ(mysql_query(admin_, sql), 0) << sql << ": " << mysql_error(admin_);
  BridgeClient bridge(VARNITUDE_EXE);
  const std::string id = create(bridge, source("mysql", host_, "vn_case"));
  for (const auto& [query, comment] : {std::pair{"SELECT v FROM Mixed", "upper"}, {"select v from `mixed`", "lower"},
                                       {"SELECT * FROM vn_case.Mixed", "upper"}}) {
    SCOPED_TRACE(query);
    json r = ok(bridge.call("execute_mysql_query", {{"datasourceId", id}, {"query", query}}));
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["results"]["column_comments"], json::array({comment}));
  }
  EXPECT_EQ(mysql_query(admin_, "DROP DATABASE vn_case"), 0) << mysql_error(admin_);
}

// Each column's comment comes from the database, table and column that the result's own metadata
// names: a join of two tables of one name in two databases, a name with its database beside a
// table whose name holds that dot, and a literal that reads like a FROM.
TEST_F(MariaDb, ColumnCommentsComeFromTheTablesTheResultNames) {
  for (const char* sql : {"CREATE DATABASE IF NOT EXISTS vn_cmt", "CREATE DATABASE IF NOT EXISTS vn_other",
                          "CREATE OR REPLACE TABLE vn_cmt.cmt (a INT COMMENT 'cmt a')",
                          "CREATE OR REPLACE TABLE vn_cmt.`vn_other.cmt` (a INT COMMENT 'dotted a')",
                          "CREATE OR REPLACE TABLE vn_other.cmt (a INT COMMENT 'other a')",
                          "CREATE OR REPLACE TABLE vn_cmt.u (b INT COMMENT 'u b')",
                          "INSERT INTO vn_cmt.cmt VALUES (1)", "INSERT INTO vn_cmt.`vn_other.cmt` VALUES (2)",
                          "INSERT INTO vn_other.cmt VALUES (3)", "INSERT INTO vn_cmt.u VALUES (4)",
                          "GRANT SELECT ON vn_cmt.* TO 'vn_plain'@'%'", "GRANT SELECT ON vn_other.* TO 'vn_plain'@'%'"})
    ASSERT_EQ(mysql_query(admin_, sql), 0) << sql << ": " << mysql_error(admin_);
  BridgeClient bridge(VARNITUDE_EXE);
  const std::string id = create(bridge, source("mysql", host_, "vn_cmt"));
  const struct {
    const char* query;
    json comments;
  } cases[] = {
      {"SELECT c.a, o.a FROM cmt c JOIN vn_other.cmt o", json({"cmt a", "other a"})},
      {"SELECT o.a, c.a FROM vn_other.cmt o, cmt c", json({"other a", "cmt a"})},
      {"SELECT a FROM vn_other.cmt", json({"other a"})},
      {"SELECT a FROM `vn_other.cmt`", json({"dotted a"})},
      {"SELECT 'x FROM cmt' AS a, b FROM u", json({nullptr, "u b"})},
      {"SELECT b AS renamed, b + 1 AS sum FROM u", json({"u b", nullptr})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    json r = ok(bridge.call("execute_mysql_query", {{"datasourceId", id}, {"query", c.query}}));
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["results"]["column_comments"], c.comments);
  }
  EXPECT_EQ(mysql_query(admin_, "DROP DATABASE vn_cmt"), 0) << mysql_error(admin_);
  EXPECT_EQ(mysql_query(admin_, "DROP DATABASE vn_other"), 0) << mysql_error(admin_);
}

// A read-only read runs only in a session the server reported read-only and outside any
// transaction, whatever the session's set-up met: a relay that turns the read-only switch into a
// statement the server refuses (as a proxy may), an init_connect that makes the session take no
// backslash escapes, and one that opens a transaction (which the switch does not cover). A
// function that writes into an InnoDB and a MyISAM table is called by each read; no row may stand,
// and a plain read still answers.
TEST_F(MariaDb, AReadOnlyReadWritesNothingWhateverTheSessionsSetUpMet) {
  for (const char* sql : {
           "CREATE DATABASE IF NOT EXISTS vn_ro",
           "CREATE OR REPLACE TABLE vn_ro.wrote_i (v INT) ENGINE=InnoDB",
           "CREATE OR REPLACE TABLE vn_ro.wrote_m (v INT) ENGINE=MyISAM",
           "CREATE OR REPLACE TABLE vn_ro.`q'\\` (v INT COMMENT 'quoted')",
           "INSERT INTO vn_ro.`q'\\` VALUES (1)",
           "CREATE OR REPLACE FUNCTION vn_ro.f_ins() RETURNS INT MODIFIES SQL DATA BEGIN "
           "INSERT INTO vn_ro.wrote_i VALUES (1); INSERT INTO vn_ro.wrote_m VALUES (1); RETURN 1; END",
           "GRANT ALL ON vn_ro.* TO 'vn_plain'@'%'",
       })
    ASSERT_EQ(mysql_query(admin_, sql), 0) << sql << ": " << mysql_error(admin_);
  struct Restore {
    MYSQL* admin;
    ~Restore() { mysql_query(admin, "SET GLOBAL init_connect = ''"); }
  } restore{admin_};
  WireRelay relay(host_, static_cast<std::uint16_t>(port_));
  BridgeClient bridge(VARNITUDE_EXE);
  json config = source("mysql", "127.0.0.1", "vn_ro");
  config["config"]["port"] = relay.port();
  const std::string id = create(bridge, config);
  const std::string injection =
      "SELECT * FROM x'/**/;SET/**/SESSION/**/TRANSACTION/**/READ/**/WRITE;DO/**/f_ins();#'";
  const struct {
    const char* setting;
    const char* init_connect;  // none: as the server has it
    bool refuse_switch;
  } settings[] = {
      {"the switch refused", nullptr, true},
      {"no backslash escapes", "SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')", false},
      {"a transaction opened at login", "START TRANSACTION", false},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.setting);
    const std::string set = std::string("SET GLOBAL init_connect = \"") +
                            (setting.init_connect ? setting.init_connect : "") + "\"";
    ASSERT_EQ(mysql_query(admin_, set.c_str()), 0) << set << ": " << mysql_error(admin_);
    relay.rewrite(setting.refuse_switch ? "SET SESSION TRANSACTION READ ONLY" : "",
                  setting.refuse_switch ? "SET SESSION TRANSACTION READ ONLX" : "");
    for (const std::string& query : {std::string("SELECT f_ins() AS n"), injection}) {
      SCOPED_TRACE(query);
      json r = ok(bridge.call("execute_mysql_query", {{"datasourceId", id}, {"query", query}}));
      EXPECT_EQ(r["success"], false) << r.dump();
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM vn_ro.wrote_i"), "0");
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM vn_ro.wrote_m"), "0");
    }
    json r = ok(bridge.call("execute_mysql_query", {{"datasourceId", id}, {"query", "SELECT v FROM `q'\\`"}}));
    if (setting.refuse_switch) {
      EXPECT_EQ(r["success"], false) << r.dump();
    } else {
      ASSERT_EQ(r["success"], true) << r.dump();
      EXPECT_EQ(r["results"]["column_comments"], json({"quoted"}));
      EXPECT_EQ(r["results"]["rows"], json::array({{{"v", 1}}}));
    }
  }
  EXPECT_EQ(mysql_query(admin_, "DROP DATABASE vn_ro"), 0) << mysql_error(admin_);
}

// A read of a table, seen on a relay of 5 ms each way in front of the server: the login, one
// flight of the set-up and the prepare, then, once the set-up has answered, one of the lookup of
// the comments of the tables the prepare's answer names and the execute, and the statement's
// close with the quit, which wait for no answer.
TEST_F(MariaDb, AReadOfATableTakesTheLoginAndTwoFlights) {
  WireRelay relay(host_, static_cast<std::uint16_t>(port_), 5ms);
  BridgeClient bridge(VARNITUDE_EXE);
  for (const std::string kind : {"mysql", "oceanbase"}) {
    SCOPED_TRACE(kind);
    json config = source(kind, "127.0.0.1", "vn_shop");
    config["config"]["port"] = relay.port();
    const std::string id = create(bridge, config);
    // The sync that follows a new source.
    wait_for_first_sync(bridge, id);
    ASSERT_TRUE(relay.wait_idle(30s));
    relay.reset();
    json r = ok(bridge.call("execute_" + kind + "_query",
                            {{"datasourceId", id}, {"query", "SELECT id, name FROM users ORDER BY id"}}));
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["results"]["column_comments"], json({"the key", ""}));
    EXPECT_EQ(r["results"]["rows"][1], json({{"id", 2}, {"name", "bob"}}));
    ASSERT_TRUE(relay.wait_idle(30s));
    const WireRelay::Tally t = relay.tally();
    EXPECT_EQ(t.commands, (std::vector<std::uint8_t>{0x03, 0x16, 0x03, 0x17, 0x19, 0x01}));
    EXPECT_EQ(t.turns, 4u);
    EXPECT_EQ(t.connections, 1u);
  }
  EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(MariaDb, ProxyFallbackBothWays) {
  // The proxy reaches a network this machine cannot: every CONNECT lands on MariaDB.
  Socks5Fake vpn(Socks5Mode::relay, static_cast<std::uint16_t>(port_));
  BridgeClient bridge(VARNITUDE_EXE);
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
  for (const std::string kind : {"mysql", "oceanbase"}) {
    SCOPED_TRACE(kind);
    ok(bridge.call("set_socks5_proxy", {{"addr", nullptr}}));
    const std::string id = create(bridge, source(kind, "db.internal.invalid", "vn_shop"));
    const std::string execute = "execute_" + kind + "_query";
    const json args = {{"datasourceId", id}, {"query", "SELECT COUNT(*) AS n FROM users"}};
    // Direct only: the resolver's own words.
    json r = bridge.call(execute, args);
    const std::string direct = kind == "mysql" ? err(r) : ok(r)["error"].get<std::string>();
    EXPECT_NE(direct.find("failed to lookup address information"), std::string::npos) << direct;
    // With the proxy set, the second attempt goes through it; later calls start there.
    ok(bridge.call("set_socks5_proxy", {{"addr", vpn.address()}}));
    r = ok(bridge.call(execute, args));
    EXPECT_EQ(r["results"]["rows"][0]["n"], 2) << r.dump();
    r = ok(bridge.call("get_" + kind + "_tables", {{"datasourceId", id}, {"database", "vn_shop"}}));
    EXPECT_EQ(r["success"], true) << r.dump();
    // A dead proxy: switched to direct, which fails again.
    ok(bridge.call("set_socks5_proxy", {{"addr", dead}}));
    r = bridge.call(execute, args);
    const std::string both = kind == "mysql" ? err(r) : ok(r)["error"].get<std::string>();
    EXPECT_NE(both.find("failed to lookup address information"), std::string::npos) << both;
  }
  // A server's refusal never switches: wrong password through the proxy address of the moment.
  ok(bridge.call("set_socks5_proxy", {{"addr", vpn.address()}}));
  json wrong = source("mysql", host_, "vn_shop");
  wrong["config"]["password"] = "proxy dns timed out";
  const std::string id = create(bridge, wrong);
  // The sources above have their first check and sync of their own going on behind the calls, and
  // those may still reach the proxy: only a request for this source's own address counts.
  auto own = [&] {
    const auto seen = vpn.requests();
    return std::count_if(seen.begin(), seen.end(),
                         [](const std::string& r) { return r.find("internal.invalid") == std::string::npos; });
  };
  const auto before = own();
  const std::string denied = err(bridge.call("get_mysql_databases", {{"datasourceId", id}}));
  EXPECT_TRUE(denied.starts_with("Failed to connect to MySQL: Access denied")) << denied;
  EXPECT_EQ(own(), before);
  EXPECT_EQ(bridge.finish(), 0);
}

// A path that closes before the server's greeting is a lost connection, however the client words
// it ("... system error: 115" after a clean close carries no network words): the command tries the
// other way once, and the way that works is stored. Each case: the stored mode, the proxy, the
// server's address, and the mode stored after.
TEST_F(MariaDb, APathClosedDuringTheHandshakeSwitchesTheProxyMode) {
  TempDir dir("vn-mysql-fallback");
  const std::filesystem::path db = dir.path / "data" / "data.db";
  auto local = [&](const std::string& sql) {
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 5000);
    std::string out;
    auto keep = [](void* to, int, char** values, char**) {
      *static_cast<std::string*>(to) = values[0] != nullptr ? values[0] : "";
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), keep, &out, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
    return out;
  };
  BridgeClient bridge(VARNITUDE_EXE, {{"VARNITUDE_DATA_DIR", (dir.path / "data").string()},
                                      {"XDG_DATA_HOME", (dir.path / "xdg").string()}});
  Socks5Fake closing(Socks5Mode::close_at_once);  // as a proxy, and as a server that closes at once
  Socks5Fake to_closing(Socks5Mode::relay, closing.port());
  Socks5Fake to_server(Socks5Mode::relay, static_cast<std::uint16_t>(port_));
  const std::string dead = "127.0.0.1:" + std::to_string(closed_port());
  const struct {
    int use_proxy;
    std::string proxy;
    std::uint16_t server_port;
    std::string stored;
  } cases[] = {
      {1, closing.address(), static_cast<std::uint16_t>(port_), "0"},
      {1, dead, static_cast<std::uint16_t>(port_), "0"},
      {1, to_closing.address(), static_cast<std::uint16_t>(port_), "0"},
      {0, to_server.address(), closing.port(), "1"},
  };
  for (const auto& c : cases) {
    for (const std::string kind : {"mysql", "oceanbase"}) {
      for (const std::string command : {"execute", "get_tables"}) {
        SCOPED_TRACE(kind + " " + command + " via " + c.proxy + " to port " + std::to_string(c.server_port));
        ok(bridge.call("set_socks5_proxy", {{"addr", c.proxy}}));
        json config = source(kind, host_, "vn_shop");
        config["config"]["port"] = c.server_port;
        const std::string id = create(bridge, config);
        local("UPDATE datasources SET use_proxy = " + std::to_string(c.use_proxy) + " WHERE id = '" + id + "'");
        json r = command == "execute"
                     ? bridge.call("execute_" + kind + "_query",
                                   {{"datasourceId", id}, {"query", "SELECT COUNT(*) AS n FROM users"}})
                     : bridge.call("get_" + kind + "_tables", {{"datasourceId", id}, {"database", "vn_shop"}});
        EXPECT_EQ(ok(r)["success"], true) << r.dump();
        EXPECT_EQ(local("SELECT use_proxy FROM datasources WHERE id = '" + id + "'"), c.stored);
      }
    }
  }
  EXPECT_GT(closing.accepted(), 0);
  EXPECT_GT(to_closing.accepted(), 0);
  EXPECT_GT(to_server.accepted(), 0);
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace vn::testing
