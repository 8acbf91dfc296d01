// The SQL Server commands, connection test and sync through `varnitude serve --stdio` against the
// TDS peer of tests/fakes, directly, through the harness's SOCKS5 servers and through a
// microsocks of the test's own that the peer alone lets in.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_answers.h"
#include "bridge_client.h"
#include "own_microsocks.h"
#include "tds_peer.h"
#include "temp_dir.h"
#include "test_env.h"

namespace vn::testing {
namespace {

using nlohmann::json;
using tds::testing::TdsPeer;
using namespace std::chrono_literals;

// What the peer answers to the catalogue reads, by statement and parameters.
constexpr const char* kCatalogue = R"json([
  {"stmt_starts": "SELECT name FROM sys.databases", "columns": [["name", "nvarchar"]],
   "rows": [["hr"], ["master"], ["shop"], ["tempdb"]]},
  {"stmt_starts": "SELECT SCHEMA_NAME", "columns": [["SCHEMA_NAME", "nvarchar"]], "rows": [["dbo"], ["sys"]]},
  {"stmt_starts": "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES", "params": ["dbo"],
   "columns": [["TABLE_NAME", "nvarchar"]], "rows": [["orders"]]},
  {"stmt_starts": "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.VIEWS", "params": ["dbo"],
   "columns": [["TABLE_NAME", "nvarchar"]], "rows": [["v_orders"]]},
  {"stmt_starts": "SELECT TABLE_NAME FROM", "columns": [["TABLE_NAME", "nvarchar"]], "rows": []},
  {"stmt_starts": "SELECT i.name AS index_name", "params": ["[dbo].[orders]"],
   "columns": [["index_name", "nvarchar"], ["is_unique", "bit"], ["is_primary_key", "bit"],
               ["type_desc", "nvarchar"], ["column_name", "nvarchar"], ["key_ordinal", "int"]],
   "rows": [["PK_orders", true, true, "CLUSTERED", "id", 1]]},
  {"stmt_starts": "SELECT c.COLUMN_NAME", "params": ["dbo", "orders"],
   "columns": [["COLUMN_NAME", "nvarchar"], ["DATA_TYPE", "nvarchar"], ["IS_NULLABLE", "nvarchar"],
               ["l", "bigint"], ["p", "bigint"], ["s", "bigint"], ["COLUMN_DEFAULT", "nvarchar"]],
   "rows": [["id", "int", "NO", null, 10, 0, null], ["note", "nvarchar", "YES", 40, null, null, null]]},
  {"stmt_starts": "SELECT ku.COLUMN_NAME", "params": ["dbo", "orders"],
   "columns": [["COLUMN_NAME", "nvarchar"]], "rows": [["id"]]},
  {"stmt": "SELECT OBJECT_DEFINITION(OBJECT_ID(@P1))", "params": ["[dbo].[v_orders]"],
   "columns": [["", "nvarchar"]], "rows": [["CREATE VIEW v_orders AS SELECT id FROM orders"]]},
  {"stmt": "SELECT * FROM audit", "error": "Unauthorized read of audit."}
])json";

class SqlServerBridge : public ::testing::Test {
 protected:
  std::unique_ptr<TdsPeer> start_peer(std::vector<std::string> extra = {}, const std::string& cert = "self") {
    const auto script = dir_.path / "catalogue.json";
    if (!std::filesystem::exists(script)) std::ofstream(script) << kCatalogue;
    extra.insert(extra.begin(), {"--script", script.string()});
    return std::make_unique<TdsPeer>("normal", cert, extra);
  }

  std::map<std::string, std::string> bridge_env(std::map<std::string, std::string> more = {}) const {
    more.insert({{"VARNITUDE_DATA_DIR", (dir_.path / "data").string()},
                 {"XDG_DATA_HOME", (dir_.path / "xdg").string()},
                 {"VARNITUDE_LOG", "debug"}});
    return more;
  }

  // A bridge whose log (its standard error, debug level) goes to `log`.
  std::unique_ptr<BridgeClient> logged_bridge(const std::filesystem::path& log) {
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int saved = ::dup(2);
    ::dup2(log_fd, 2);
    auto b = std::make_unique<BridgeClient>(VARNITUDE_EXE, bridge_env());
    ::dup2(saved, 2);
    ::close(saved);
    ::close(log_fd);
    return b;
  }

  static bool need_proxies() {
    if (env("VN_TEST_SOCKS5_PORT") && env("VN_TEST_SOCKS5_AUTH_PORT")) return true;
    const char* why = "the SOCKS5 test servers are not set: run through tests/servers/with-servers.sh";
    if (::vn::testing::in_ci()) ADD_FAILURE() << why;
    return false;
  }

  static json source(std::uint16_t port, const std::string& password = "secret") {
    return {{"name", "ss " + std::to_string(port) + " " + password},
            {"type", "sqlserver"},
            {"host", "127.0.0.1"},
            {"port", port},
            {"username", "sa"},
            {"password", password},
            {"database", "shop"}};
  }

  // Creates the source and waits until the check that follows a creation and the sync that
  // follows the check (whatever its outcome) have ended, so that nothing in the background
  // touches the row later: a sync still running could retry through a proxy set afterwards.
  std::string create(BridgeClient& b, const json& config) {
    const std::string id = ok(b.call("create_data_source", {{"config", config}}))["id"];
    auto seen = [&](const std::string& line) {
      auto v = json::parse(line, nullptr, false);
      if (v.value("event", "") != "sync-progress" || v["payload"].value("datasource_id", "") != id) return false;
      const std::string s = v["payload"].value("status", "");
      return s == "completed" || s == "failed" || s == "cancelled";
    };
    for (const auto& line : b.others)
      if (seen(line)) return id;
    while (auto line = b.read_line(30s))
      if (seen(*line)) return id;
    ADD_FAILURE() << "the check after creating " << id << " did not end";
    return id;
  }

  std::string local(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_.path / "data" / "data.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    std::string out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  std::string use_proxy(const std::string& id) {
    return local("SELECT COALESCE(use_proxy, 0) FROM datasources WHERE id = '" + id + "'");
  }

  static json query(BridgeClient& b, const std::string& id, const std::string& sql,
                    const std::string& database = "shop") {
    return ok(b.call("execute_sqlserver_query", {{"datasourceId", id}, {"query", sql}, {"database", database}}));
  }

  // The answer of a sync started now, once it has ended.
  static json synced(BridgeClient& b, const std::string& id) {
    EXPECT_EQ(ok(b.call("sync_metadata", {{"id", id}}))["message"], "同步已开始");
    auto ended = [&](const std::string& line) -> std::optional<json> {
      auto v = json::parse(line, nullptr, false);
      if (v.value("event", "") != "sync-progress" || v["payload"].value("datasource_id", "") != id)
        return std::nullopt;
      const std::string s = v["payload"].value("status", "");
      if (s == "completed" || s == "failed" || s == "cancelled") return v["payload"];
      return std::nullopt;
    };
    for (const auto& line : b.others)
      if (auto p = ended(line)) return *p;
    while (auto line = b.read_line(30s))
      if (auto p = ended(*line)) return *p;
    ADD_FAILURE() << "the sync of " << id << " did not end";
    return json();
  }

  TempDir dir_{"vn-ss-bridge"};
};

TEST_F(SqlServerBridge, EveryCommandAnswers) {
  auto peer = start_peer();
  // The bridge's log goes to a file, to show what it never holds.
  const auto log_path = dir_.path / "bridge.log";
  auto bridge = logged_bridge(log_path);
  BridgeClient& b = *bridge;
  const std::string id = create(b, source(peer->port(), "secret"));

  json r = query(b, id, "SELECT MANY 3 -- the statement's own words");
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["results"]["rows"].size(), 3u);
  EXPECT_EQ(r["results"]["column_types"][0], "Int8");
  EXPECT_EQ(query(b, id, " \n "), json::parse(R"({"success":false,"results":null,"error":"Empty query"})"));
  EXPECT_EQ(query(b, id, "SELECT 1", "nodb")["error"].get<std::string>().rfind("Database not found.", 0), 0u);
  EXPECT_NE(err(b.call("execute_sqlserver_query", {{"datasourceId", id}, {"query", "SELECT 1"}})), "");
  // Only a refused login is reworded; a statement's refusal keeps the server's words.
  EXPECT_EQ(query(b, id, "SELECT * FROM audit")["error"], "Unauthorized read of audit.");

  const json at_shop = {{"datasourceId", id}, {"database", "shop"}};
  json dbo = at_shop;
  dbo["schema"] = "dbo";
  json orders = dbo;
  orders["table"] = "orders";
  EXPECT_EQ(ok(b.call("get_sqlserver_databases", {{"datasourceId", id}})),
            json::parse(R"({"success":true,"databases":["hr","shop"],"error":null})"));
  EXPECT_EQ(ok(b.call("get_sqlserver_schemas", at_shop))["schemas"], json({"dbo"}));
  EXPECT_EQ(ok(b.call("get_sqlserver_tables", dbo))["tables"], json({"orders"}));
  EXPECT_EQ(ok(b.call("get_sqlserver_views", dbo))["views"], json({"v_orders"}));
  EXPECT_EQ(ok(b.call("get_sqlserver_table_indexes", orders))["indexes"],
            json::parse(R"([{"name":"PK_orders","columns":["id"],"is_unique":true,"is_primary":true,
                             "index_type":"CLUSTERED"}])"));
  EXPECT_EQ(ok(b.call("get_sqlserver_table_structure", orders))["columns"][1]["data_type"], "nvarchar(40)");
  EXPECT_EQ(ok(b.call("get_sqlserver_table_ddl", orders))["ddl"],
            "CREATE TABLE [dbo].[orders] (\n    [id] int NOT NULL,\n    [note] nvarchar(40),\n"
            "    CONSTRAINT [PK_dbo_orders] PRIMARY KEY ([id])\n);");
  json view = dbo;
  view["view"] = "v_orders";
  EXPECT_EQ(ok(b.call("get_sqlserver_view_ddl", view))["ddl"], "CREATE VIEW v_orders AS SELECT id FROM orders");
  EXPECT_NE(err(b.call("get_sqlserver_tables", at_shop)), "");  // no schema: the bridge's argument error

  json tested = ok(b.call("test_connection", {{"id", id}}));
  EXPECT_EQ(tested["success"], true) << tested.dump();
  EXPECT_EQ(tested["version"], "SQL Server 2019 (15.0.2000)");
  EXPECT_EQ(ok(b.call("test_connection_with_config", {{"config", source(peer->port())}}))["success"], true);
  json refused = ok(b.call("test_connection_with_config", {{"config", source(peer->port(), "wrong")}}));
  EXPECT_EQ(refused["success"], false);
  json s = synced(b, id);
  EXPECT_EQ(s["status"], "completed") << s.dump();
  EXPECT_EQ(local("SELECT group_concat(path, ' ') FROM (SELECT path FROM metadata_objects WHERE datasource_id = '" +
                  id + "' ORDER BY path)"),
            "hr hr.dbo.orders hr.dbo.v_orders shop shop.dbo.orders shop.dbo.v_orders");

  // A wrong password is the one fixed text, through every command.
  const std::string wrong = create(b, source(peer->port(), "wrong"));
  EXPECT_EQ(query(b, wrong, "SELECT 1")["error"], "Authentication failed: invalid username or password.");

  // A cancel while rows stall: an attention reaches the server, and the answer says cancelled.
  b.send_line(json({{"id", 9000},
                    {"cmd", "execute_sqlserver_query"},
                    {"args", {{"datasourceId", id}, {"query", "SELECT STALL_ROWS 555"}, {"database", "shop"}}}})
                  .dump());
  for (int i = 0; i < 500 && peer->log().find("rpc proc=10 params=@stmt:21") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ok(b.call("cancel_datasource_query", {{"datasourceId", id}})), true);
  std::optional<json> answer;
  for (const auto& line : b.others) {
    auto v = json::parse(line, nullptr, false);
    if (v.value("id", 0) == 9000) answer = v;
  }
  while (!answer) {
    auto line = b.read_line(30s);
    ASSERT_TRUE(line);
    auto v = json::parse(*line, nullptr, false);
    if (v.value("id", 0) == 9000) answer = v;
  }
  EXPECT_EQ(ok(*answer), json::parse(R"({"success":false,"results":null,"error":"查询已取消"})"));
  EXPECT_NE(peer->log().find("attention"), std::string::npos);
  EXPECT_EQ(b.finish(), 0);

  const std::string log = TdsPeer::read(log_path);
  EXPECT_NE(log.find("execute_sqlserver_query called for datasource"), std::string::npos) << log.substr(0, 2000);
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("the statement's own words"), std::string::npos);
}

// A write cancelled through the bridge while its answer is on the way (the peer does what it is
// asked at once and answers 500 ms late): it is in the peer's table exactly when the reply says
// it ran. The early cancel comes while the statement's answer is held, the late one while the
// COMMIT's is (or, for a CREATE DATABASE, which the server refuses inside a transaction and which
// is sent once on its own, while that statement's answer is).
TEST_F(SqlServerBridge, ACancelledWriteIsInItsTableExactlyWhenTheReplySaysItRan) {
  TdsPeer peer("normal", "self", {"--reply-delay-ms", "500"});
  const std::filesystem::path exe = copy_program_to_temp(VARNITUDE_EXE, "sqlserver-write");
  std::filesystem::create_directories(exe.parent_path() / "conf");
  std::ofstream(exe.parent_path() / "conf" / "app.conf") << "readonly=false\n";
  BridgeClient b(exe, bridge_env());
  const std::string id = create(b, source(peer.port()));
  auto marks = [&peer] {
    const std::string log = peer.log();
    std::size_t n = 0;
    for (auto at = log.find(" marked\n"); at != std::string::npos; at = log.find(" marked\n", at + 1)) ++n;
    return n;
  };
  struct Case {
    std::string statement;
    std::string check;      // answers 1 when the statement took effect
    std::size_t arrivals;   // marked requests the statement makes
    std::chrono::milliseconds cancel_after;  // from when the statement last reached the peer
    std::uint64_t affected;
  };
  const Case cases[] = {
      {"INSERT INTO sink VALUES (201) /* vn-marked */", "SINK 201", 1, 250ms, 1},
      {"INSERT INTO sink VALUES (202) /* vn-marked */", "SINK 202", 1, 750ms, 1},
      {"CREATE DATABASE cmd_before /* vn-marked */", "DATABASE cmd_before", 1, 250ms, 0},
      {"CREATE DATABASE cmd_after /* vn-marked */", "DATABASE cmd_after", 1, 750ms, 0},
  };
  int call = 9000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statement);
    const std::size_t before = marks();
    const int this_call = ++call;
    b.send_line(json{{"id", this_call},
                     {"cmd", "execute_sqlserver_query"},
                     {"args", {{"datasourceId", id}, {"query", k.statement}, {"database", "master"}}}}
                    .dump());
    for (int i = 0; i < 4000 && marks() < before + k.arrivals; ++i) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(k.cancel_after);
    ok(b.call("cancel_datasource_query", {{"datasourceId", id}}));
    std::optional<json> answer;
    for (const auto& line : b.others) {
      json j = json::parse(line);
      if (j.value("id", 0) == this_call) answer = j["ok"];
    }
    while (!answer) {
      auto line = b.read_line();
      ASSERT_TRUE(line);
      json j = json::parse(*line);
      if (j.value("id", 0) == this_call) answer = j["ok"];
    }
    json there = query(b, id, k.check, "master");
    const bool present = there["results"]["rows"][0]["n"] == 1;
    EXPECT_EQ(present, k.cancel_after > 500ms) << there.dump();
    if (present) {
      EXPECT_EQ((*answer)["success"], true) << answer->dump();
      EXPECT_EQ((*answer)["results"]["rows_affected"], k.affected) << answer->dump();
    } else {
      EXPECT_EQ(*answer, json::parse(R"({"success":false,"results":null,"error":"查询已取消"})"));
    }
  }
  EXPECT_EQ(b.finish(), 0);
}

TEST_F(SqlServerBridge, ProxiedRoadsAndTheFallbackIntoProxyMode) {
  if (!need_proxies()) GTEST_SKIP() << "no SOCKS5 test servers";
  // A server only a proxy gets through to: every other connection is reset at once.
  OwnMicrosocks own("127.0.0.2");
  ASSERT_GT(own.pid, 0) << "microsocks could not be started";
  auto hidden = start_peer({"--only-from", "127.0.0.2"});
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::string id = create(b, source(hidden->port()));

  // No proxy set: the road's failure is the answer, and nothing is stored.
  json direct = query(b, id, "SELECT MANY 2");
  EXPECT_EQ(direct["success"], false);
  EXPECT_NE(direct["error"].get<std::string>().find("reset"), std::string::npos) << direct.dump();

  // With the proxy set, the retry goes through it; the command's own connection, a browse
  // list and the connection test (the connector's road) reach the peer the same way, which
  // only the proxy's address gets through to.
  ok(b.call("set_socks5_proxy", {{"addr", own.address()}}));
  json via = query(b, id, "SELECT MANY 2");
  EXPECT_EQ(via["results"]["rows"].size(), 2u) << via.dump();
  EXPECT_EQ(ok(b.call("get_sqlserver_tables", {{"datasourceId", id}, {"database", "shop"}, {"schema", "dbo"}})),
            json::parse(R"({"success":true,"tables":["orders"],"error":null})"));
  EXPECT_EQ(ok(b.call("test_connection", {{"id", id}}))["success"], true);
  const std::string seen = hidden->log();
  EXPECT_NE(seen.find("accept from 127.0.0.2"), std::string::npos) << seen;

  // The harness's proxies, without and with a login, carry a source stored as proxied.
  auto open = start_peer();
  const std::string plain = create(b, source(open->port()));
  local("UPDATE datasources SET use_proxy = 1 WHERE id = '" + plain + "'");
  const std::string host = *env("VN_TEST_SOCKS5_HOST");
  for (const std::string& addr :
       {host + ":" + *env("VN_TEST_SOCKS5_PORT"),
        *env("VN_TEST_SOCKS5_AUTH_USER") + ":" + *env("VN_TEST_SOCKS5_AUTH_PASSWORD") + "@" + host + ":" +
            *env("VN_TEST_SOCKS5_AUTH_PORT")}) {
    SCOPED_TRACE(addr);
    ok(b.call("set_socks5_proxy", {{"addr", addr}}));
    json r = query(b, plain, "SELECT MANY 4");
    EXPECT_EQ(r["results"]["rows"].size(), 4u) << r.dump();
    EXPECT_EQ(ok(b.call("get_sqlserver_databases", {{"datasourceId", plain}}))["databases"], json({"hr", "shop"}));
  }
  EXPECT_EQ(b.finish(), 0);
}

TEST_F(SqlServerBridge, ADeadProxyFallsBackToDirectAndStoresItOnlyWhenDirectWorks) {
  std::optional<OwnMicrosocks> own(std::in_place, "127.0.0.2");
  if (own->pid <= 0) {
    if (::vn::testing::in_ci()) ADD_FAILURE() << "microsocks could not be started";
    GTEST_SKIP() << "no microsocks";
  }
  // `open` lets anyone in; `hidden` only the proxy's address, so without the proxy it has no road.
  auto open = start_peer();
  auto hidden = start_peer({"--only-from", "127.0.0.2"});
  const auto log_path = dir_.path / "bridge.log";
  auto bridge = logged_bridge(log_path);
  BridgeClient& b = *bridge;
  // How many commands have fallen back to the other mode so far, by the bridge's log.
  auto fallbacks = [&] {
    const std::string log = TdsPeer::read(log_path);
    std::size_t n = 0;
    for (auto at = log.find("retrying with proxy fallback"); at != std::string::npos;
         at = log.find("retrying with proxy fallback", at + 1))
      ++n;
    return n;
  };
  const std::string reachable = create(b, source(open->port()));
  const std::string far = create(b, source(hidden->port()));
  ok(b.call("set_socks5_proxy", {{"addr", own->address()}}));
  for (const std::string& id : {reachable, far}) {
    local("UPDATE datasources SET use_proxy = 1 WHERE id = '" + id + "'");
    SCOPED_TRACE(id);
    json via = query(b, id, "SELECT MANY 2");
    EXPECT_EQ(via["results"]["rows"].size(), 2u) << via.dump();
  }
  EXPECT_NE(open->log().find("accept from 127.0.0.2"), std::string::npos) << "stored proxied, it went by the proxy";
  EXPECT_EQ(fallbacks(), 0u);

  // The proxy dies. Where the direct road works, the retry takes it and that mode is stored: the
  // next commands go direct at once, with no second fallback.
  own.reset();
  const std::size_t before = open->log().size();
  json back = query(b, reachable, "SELECT MANY 3");
  EXPECT_EQ(back["results"]["rows"].size(), 3u) << back.dump();
  EXPECT_EQ(fallbacks(), 1u);
  EXPECT_EQ(ok(b.call("get_sqlserver_databases", {{"datasourceId", reachable}}))["databases"], json({"hr", "shop"}));
  EXPECT_EQ(query(b, reachable, "SELECT MANY 1")["results"]["rows"].size(), 1u);
  EXPECT_EQ(fallbacks(), 1u) << "the direct mode was stored";
  const std::string since = open->log().substr(before);
  EXPECT_NE(since.find("accept from 127.0.0.1"), std::string::npos) << since;
  EXPECT_EQ(since.find("accept from 127.0.0.2"), std::string::npos) << since;

  // Where neither road works, the answer is the direct retry's failure and the proxied mode
  // stays: the next command tries the proxy first again.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    json lost = query(b, far, "SELECT MANY 2");
    EXPECT_EQ(lost["success"], false);
    EXPECT_NE(lost["error"].get<std::string>().find("reset"), std::string::npos) << lost.dump();
    EXPECT_EQ(fallbacks(), 1u + attempt);
  }
  EXPECT_EQ(b.finish(), 0);
  // What the file keeps once the bridge has ended. (A reader beside the running bridge does not
  // see the bridge's own store of the mode yet: see the notes.)
  EXPECT_EQ(use_proxy(reachable), "0");
  EXPECT_EQ(use_proxy(far), "1");
}

TEST_F(SqlServerBridge, CertificateCheckNamesTheSavedHostBehindTheTunnel) {
  if (!need_proxies()) GTEST_SKIP() << "no SOCKS5 test servers";
  const std::string proxy = *env("VN_TEST_SOCKS5_HOST") + ":" + *env("VN_TEST_SOCKS5_PORT");
  // The certificate names 127.0.0.2; behind the tunnel the dialled address is 127.0.0.1.
  for (const std::string cert : {"ca", "wrong-name"}) {
    SCOPED_TRACE(cert);
    auto peer = start_peer({"--listen", "127.0.0.2"}, cert);
    BridgeClient b(VARNITUDE_EXE, bridge_env({{"SSL_CERT_FILE", peer->ca_file().string()}}));
    json config = source(peer->port());
    config["host"] = "127.0.0.2";
    config["params"] = R"({"trustServerCertificate": false})";
    const std::string id = create(b, config);
    local("UPDATE datasources SET use_proxy = 1 WHERE id = '" + id + "'");
    ok(b.call("set_socks5_proxy", {{"addr", proxy}}));
    json r = query(b, id, "SELECT MANY 1");
    if (cert == "ca") {
      EXPECT_EQ(r["success"], true) << r.dump();
      EXPECT_EQ(use_proxy(id), "1");
    } else {
      EXPECT_NE(r["error"].get<std::string>().find("certificate verify failed"), std::string::npos) << r.dump();
    }
    EXPECT_EQ(b.finish(), 0);
  }
}

}  // namespace
}  // namespace vn::testing
