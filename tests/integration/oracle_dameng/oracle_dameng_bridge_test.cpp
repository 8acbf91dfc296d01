#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "bridge_answers.h"
#include "bridge_client.h"
#include "peer.h"
#include "socks5_fake.h"

namespace vn::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A program copy with the read-only switch off beside it.
fs::path write_mode_program(const std::string& tag) {
  // The switch goes beside a copy, so the program at VARNITUDE_EXE keeps its own settings for the
  // other tests.
  auto exe = copy_program_to_temp(VARNITUDE_EXE, tag);
  fs::create_directories(exe.parent_path() / "conf");
  std::ofstream(exe.parent_path() / "conf" / "app.conf") << "readonly=false\n";
  return exe;
}

// Saves a source and returns its id, which later commands pass as datasourceId. The name comes
// from type and port, as in "oracle-1521". An empty database is left out of the config, not sent
// as an empty string.
std::string create(BridgeClient& bridge, const std::string& type, const std::string& host, std::uint16_t port,
                   const std::string& database = "") {
  json c = {{"name", type + "-" + std::to_string(port)},
            {"type", type},
            {"host", host},
            {"port", port},
            {"username", "SYSDBA"},
            {"password", "secret"}};
  if (!database.empty()) c["database"] = database;
  return ok(bridge.call("create_data_source", {{"config", c}}))["id"];
}

// Sends a statement as call 9000, waits until `reached` says the server has it, cancels the
// source's run and returns the statement's answer.
template <class Reached>
json cancel_midway(BridgeClient& bridge, const std::string& cmd, const std::string& id,
                   const std::string& statement, Reached reached) {
  // Written as a raw line because this answer is not due until after the cancel, which has to be
  // sent in the meantime.
  bridge.send_line(
      json({{"id", 9000}, {"cmd", cmd}, {"args", {{"datasourceId", id}, {"query", statement}}}}).dump());
  // Waits at most about 5 s (500 rounds of 10 ms). Cancelling sooner could stop the statement
  // before the server has it, and the test would then show nothing about a running write.
  for (int i = 0; i < 500 && !reached(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(reached());
  EXPECT_EQ(ok(bridge.call("cancel_datasource_query", {{"datasourceId", id}})), true);
  // The statement's answer may already have come in while the cancel's own answer was awaited, so
  // the lines set aside in `others` are searched before another is read. A line without an id
  // counts as 0 and is passed over. If no line comes within 30 s the result is a null json, which
  // fails the caller's comparison.
  for (;;) {
    for (const auto& line : bridge.others) {
      auto v = json::parse(line);
      if (v.value("id", 0) == 9000) {
        bridge.others.clear();
        return ok(v);
      }
    }
    auto line = bridge.read_line(30s);
    if (!line) return json();
    bridge.others.push_back(*line);
  }
}

// ---------------------------------------------------------------------------------------------
// Oracle, over the stand-in client library: its logon dials a listener that answers "OK".

class OracleBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/vn-oracle-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    json col = {{"name", "TABLE_NAME"}, {"type", 1}, {"size", 128}};
    json s;
    auto& st = s["statements"];
    st["SELECT USERNAME FROM ALL_USERS ORDER BY USERNAME"] = {
        {"columns", {{{"name", "USERNAME"}, {"type", 1}, {"size", 128}}}},
        {"rows", {{"APEX_040000"}, {"HR"}, {"SYSTEM"}}}};
    st["SELECT TABLE_NAME FROM ALL_TABLES WHERE OWNER = :sch ORDER BY TABLE_NAME"] = {
        {"columns", {col}}, {"binds", {"O'Brien \"x\" \U0001F600"}}, {"rows", {{"T1"}}}};
    // The number has 24 digits, more than a double can hold, so the test notices if it ever passes
    // through one. The row is built with json::array because a braced list of two strings inside
    // another list would become an object with the first as its key.
    st["SELECT N, D FROM T"] = {
        {"columns",
         {{{"name", "N"}, {"type", 2}, {"size", 22}, {"precision", 38}},
          {{"name", "D"}, {"type", 12}, {"size", 7}}}},
        {"rows", json::array({json::array({"12345678901234567890123.5", "2024-01-02 03:04:05"})})}};
    st["ALTER SESSION SET NLS_DATE_FORMAT = 'YYYY-MM-DD HH24:MI:SS' NLS_TIMESTAMP_FORMAT = 'YYYY-MM-DD "
       "HH24:MI:SS.FF' NLS_TIMESTAMP_TZ_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF TZH:TZM'"] = {{"type", 52}};
    st["SET TRANSACTION READ ONLY"] = {{"type", 2}};
    // Stalls so that the statement is still running when the cancel arrives.
    st["UPDATE T SET A = 2"] = {{"type", 2}, {"stall", true}};
    std::ofstream(dir_ / "script.json") << s.dump();
    env_ = {{"VARNITUDE_ORACLE_CLIENT_DIR", VN_FAKE_ORACLE_DIR},
            {"VN_FAKE_ORACLE_SCRIPT", (dir_ / "script.json").string()},
            {"VN_FAKE_ORACLE_LOG", (dir_ / "calls.log").string()}};
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Reads the log afresh on each call, so a test can poll it while the program is still running.
  // Before the library has logged anything the file may not exist, and the result is then empty.
  std::string calls() const {
    std::ifstream in(dir_ / "calls.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
  FakeServer listener_{answer_and_close("OK\n")};
};

TEST_F(OracleBridge, BrowseStatementsArgumentsAndUnknownSources) {
  BridgeClient bridge(VARNITUDE_EXE, env_);
  const std::string id = create(bridge, "oracle", "127.0.0.1", listener_.port(), "XE");
  // The script lists three users, but APEX_040000 and SYSTEM are system accounts and are left out,
  // so HR alone remains.
  EXPECT_EQ(ok(bridge.call("get_oracle_schemas", {{"datasourceId", id}})),
            json({{"success", true}, {"schemas", {"HR"}}, {"error", nullptr}}));
  // Quotes and a character outside the BMP are bound whole.
  EXPECT_EQ(ok(bridge.call("get_oracle_tables",
                           {{"datasourceId", id}, {"schema", "O'Brien \"x\" \U0001F600"}}))["tables"],
            json({"T1"}));
  json r = ok(bridge.call("execute_oracle_query", {{"datasourceId", id}, {"query", "SELECT N, D FROM T"}}));
  EXPECT_EQ(r["results"]["rows"],
            json::parse(R"([{"D":"2024-01-02 03:04:05","N":"12345678901234567890123.5"}])"));
  // The types follow the order of the SELECT list, N before D, while the row above is an object
  // whose key order does not matter.
  EXPECT_EQ(r["results"]["column_types"], json({"Number(38, 0)", "Date"}));
  // Read-only: the session's transaction is opened read-only before the statement.
  EXPECT_NE(calls().find("execute SET TRANSACTION READ ONLY"), std::string::npos);

  // Bad arguments: the bridge's error.
  EXPECT_TRUE(
      err(bridge.call("get_oracle_tables", {{"datasourceId", id}})).starts_with("invalid args `schema`"));
  EXPECT_TRUE(err(bridge.call("get_oracle_views", {{"datasourceId", id}, {"schema", 7}}))
                  .starts_with("invalid args `schema`"));
  // Unknown and other-kind ids: the loader's text in the envelope.
  const std::string dm = create(bridge, "dameng", "127.0.0.1", listener_.port());
  // An id that does not exist and the id of a Dameng source must give the same answer. The call
  // itself succeeds, hence ok() here and err() for the bad arguments above.
  for (const std::string& other : {std::string("nope"), dm}) {
    EXPECT_EQ(ok(bridge.call("get_oracle_table_structure",
                             {{"datasourceId", other}, {"schema", "HR"}, {"table", "T"}})),
              json({{"success", false},
                    {"columns", json::array()},
                    {"error", "Data source not found or not Oracle type"}}));
  }
  EXPECT_EQ(ok(bridge.call("execute_oracle_query",
                           {{"datasourceId", id}, {"query", "UPDATE T SET A = 1"}}))["error"],
            "Only SELECT and WITH queries are allowed (read-only mode)");
  EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(OracleBridge, CancelledWriteIsBrokenOffAndNeverCommitted) {
  // Needs the write-mode copy: in read-only mode the UPDATE would be refused before it reached the
  // library, as the test above shows.
  BridgeClient bridge(write_mode_program("oracle-cancel"), env_);
  const std::string id = create(bridge, "oracle", "127.0.0.1", listener_.port(), "XE");
  json answer = cancel_midway(bridge, "execute_oracle_query", id, "UPDATE T SET A = 2", [&] {
    return calls().find("execute UPDATE T SET A = 2") != std::string::npos;
  });
  EXPECT_EQ(answer, json({{"success", false}, {"results", nullptr}, {"error", "查询已取消"}}));
  // Taken before finish(), so a rollback and logoff found in it cannot come from the program's
  // shutdown.
  const std::string log = calls();
  EXPECT_NE(log.find("break"), std::string::npos);
  EXPECT_EQ(log.find("commit"), std::string::npos);
  // The session was closed with a rollback, before the program ended.
  EXPECT_NE(log.rfind("rollback\nlogoff"), std::string::npos);
  EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(OracleBridge, UnreachableDirectlyGoesThroughTheProxy) {
  // The relay leads to the listener whatever name is asked for, so the unresolvable host below can
  // be reached through it and not directly.
  Socks5Fake vpn(Socks5Mode::relay, listener_.port());
  BridgeClient bridge(VARNITUDE_EXE, env_);
  const std::string id = create(bridge, "oracle", "db.internal.invalid", 1521, "XE");
  json r = ok(bridge.call("get_oracle_schemas", {{"datasourceId", id}}));
  EXPECT_EQ(r["success"], false);
  EXPECT_NE(r["error"].get<std::string>().find("ORA-12545"), std::string::npos) << r.dump();
  // The source is not saved again: the same id has to work once the proxy is set, in spite of the
  // failure before.
  ok(bridge.call("set_socks5_proxy", {{"addr", vpn.address()}}));
  EXPECT_EQ(ok(bridge.call("get_oracle_schemas", {{"datasourceId", id}}))["schemas"], json({"HR"}));
  // The probe and the listing went through the tunnel, to the server's own name (a background
  // sync of the new source may add requests of its own).
  ASSERT_GE(vpn.requests().size(), 2u);
  EXPECT_NE(vpn.requests().back().find("db.internal.invalid"), std::string::npos);
  EXPECT_EQ(bridge.finish(), 0);
}

// ---------------------------------------------------------------------------------------------
// Dameng, against the fake Dameng peer.

class DamengBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vn-dameng-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // Builds the answer of a query with one column, one row per name: names({"T1"}) gives the rows
    // [["T1"]]. The inner json::array calls matter, since a plain braced {{"NAME", "VARCHAR"}}
    // would become the object {"NAME": "VARCHAR"}.
    auto names = [](std::initializer_list<const char*> n) {
      json rows = json::array();
      for (const char* v : n) rows.push_back(json::array({v}));
      return json{{"columns", json::array({json::array({"NAME", "VARCHAR"})})}, {"rows", rows}};
    };
    json c;
    c["SELECT SCH.NAME FROM SYSOBJECTS SCH WHERE SCH.TYPE$='SCH' ORDER BY SCH.NAME"] =
        names({"APP", "SYSDBA", "sys"});
    // The schema name is part of the statement's text here, not bound as for Oracle, so its quote
    // must arrive doubled: O'Brien becomes 'O''Brien'.
    c["SELECT TABLE_NAME FROM ALL_TABLES WHERE OWNER = 'O''Brien \U0001F600' ORDER BY TABLE_NAME"] =
        names({"T1"});
    c["UPDATE T SET A = 2"] = json{{"stall", true}};
    std::ofstream(dir_ / "catalog.json") << c.dump();
    // Started only now because the peer is given the catalog's path: the temporary stream above
    // has closed the file by the end of its statement.
    peer_.emplace("", std::vector<std::string>{"--catalog", (dir_ / "catalog.json").string()});
  }
  void TearDown() override {
    peer_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Whether any connection of the peer got a frame holding `text`, and how many commits it got.
  bool saw(const std::string& text) const {
    // Looks at connections 0 to 15 and at one frame at a time, so a text split over two frames is
    // not found. A test that relies on a false result has to stay within 16 connections.
    for (int i = 0; i < 16; ++i) {
      for (const auto& f : peer_->frames(i)) {
        if (f.payload.find(text) != std::string::npos) return true;
      }
    }
    return false;
  }
  int commits() const {
    int n = 0;
    for (int i = 0; i < 16; ++i) {
      // Adds 1 for each frame of type 8, the commit.
      for (int t : peer_->types(i)) n += t == 8;
    }
    return n;
  }

  fs::path dir_;
  // Optional, so that SetUp can start the peer after the catalog is written and TearDown can end
  // it before the directory goes.
  std::optional<wire::dameng::testing::Peer> peer_;
};

TEST_F(DamengBridge, BrowseStatementsArgumentsAndUnknownSources) {
  BridgeClient bridge(VARNITUDE_EXE);
  const std::string id = create(bridge, "dameng", "127.0.0.1", peer_->port);
  // SYSDBA is left out of the three names in the catalog, while the lower-case sys stays.
  EXPECT_EQ(ok(bridge.call("get_dameng_schemas", {{"datasourceId", id}})),
            json({{"success", true}, {"schemas", {"APP", "sys"}}, {"error", nullptr}}));
  EXPECT_EQ(ok(bridge.call("get_dameng_tables",
                           {{"datasourceId", id}, {"schema", "O'Brien \U0001F600"}}))["tables"],
            json({"T1"}));
  // A name holding U+0000 would be cut where the statement ends: refused, never sent.
  json r = ok(bridge.call("get_dameng_tables", {{"datasourceId", id}, {"schema", std::string("A\0B", 3)}}));
  EXPECT_EQ(r["success"], false);
  EXPECT_NE(r["error"].get<std::string>().find("NUL"), std::string::npos) << r.dump();
  // The length of 11 takes in the U+0000 after the A; without it the text would end at the A and
  // the check would look for something else.
  EXPECT_FALSE(saw(std::string("OWNER = 'A\0", 11)));

  // One row more than the 5000 that are kept: the answer must hold rows 0 to 4999 and say that it
  // was truncated.
  r = ok(bridge.call("execute_dameng_query", {{"datasourceId", id}, {"query", "SELECT ROWS 5001"}}));
  EXPECT_EQ(r["results"]["rows"].size(), 5000u);
  EXPECT_EQ(r["results"]["truncated"], true);
  EXPECT_EQ(r["results"]["column_types"], json({"4", "3"}));
  EXPECT_EQ(r["results"]["rows"][0], json({{"ID", 0}, {"NAME", "row0"}}));
  EXPECT_TRUE(saw("SET TRANSACTION READ ONLY"));

  // A null argument is refused like a missing one, with the bridge's error and not an envelope.
  EXPECT_TRUE(
      err(bridge.call("get_dameng_view_ddl", {{"datasourceId", id}, {"schema", "APP"}, {"view", nullptr}}))
          .starts_with("invalid args `view`"));
  const std::string my = ok(bridge.call(
      "create_data_source",
      {{"config", {{"name", "m"}, {"type", "mysql"}, {"host", "127.0.0.1"}, {"port", peer_->port}}}}))["id"];
  for (const std::string& other : {std::string("nope"), my}) {
    EXPECT_EQ(ok(bridge.call("get_dameng_schemas", {{"datasourceId", other}})),
              json({{"success", false},
                    {"schemas", json::array()},
                    {"error", "Data source not found or not Dameng type"}}));
  }
  EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(DamengBridge, CancelledWriteIsStoppedAndNeverCommitted) {
  BridgeClient bridge(write_mode_program("dameng-cancel"));
  const std::string id = create(bridge, "dameng", "127.0.0.1", peer_->port);
  // The peer's own frames show that the statement has arrived, where the Oracle test asks the call
  // log.
  json answer = cancel_midway(bridge, "execute_dameng_query", id, "UPDATE T SET A = 2",
                              [&] { return saw("UPDATE T SET A = 2"); });
  EXPECT_EQ(answer, json({{"success", false}, {"results", nullptr}, {"error", "查询已取消"}}));
  EXPECT_EQ(commits(), 0);
  EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(DamengBridge, RefusedDirectlyGoesThroughTheProxyAndStaysThere) {
  Socks5Fake vpn(Socks5Mode::relay, peer_->port);
  BridgeClient bridge(VARNITUDE_EXE);
  const std::string id = create(bridge, "dameng", "db.internal.invalid", 5236);
  ok(bridge.call("set_socks5_proxy", {{"addr", vpn.address()}}));
  // The proxy is already set, so this single command has to get past the failed direct attempt and
  // answer through the tunnel, with no error shown to the caller.
  json r = ok(bridge.call("execute_dameng_query", {{"datasourceId", id}, {"query", "SELECT 1"}}));
  EXPECT_EQ(r["results"]["rows"], json::parse(R"([{"1":1}])")) << r.dump();
  // The fallback's mode is kept: the next command starts in it, through the proxy again.
  const auto before = vpn.requests().size();
  EXPECT_EQ(ok(bridge.call("get_dameng_schemas", {{"datasourceId", id}}))["schemas"], json({"APP", "sys"}));
  // Counted from after the first command, so its requests do not help: with 2 before, at least 4
  // are needed now.
  EXPECT_GE(vpn.requests().size(), before + 2);
  EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(DamengBridge, TlsThroughTheProxyChecksTheSavedHostName) {
  // The certificate names the saved host alone, never the tunnel's 127.0.0.1 that is dialled.
  ASSERT_TRUE(wire::dameng::testing::make_test_certs(dir_.string(), {{"db", "DNS:db.internal.invalid"}}));
  // A second peer, which speaks TLS and has the same catalog. The proxy below relays to this one
  // and not to the fixture's.
  wire::dameng::testing::Peer tls("", {"--catalog", (dir_ / "catalog.json").string(), "--cert",
                                       (dir_ / "db.pem").string(), "--key", (dir_ / "db.key").string()});
  Socks5Fake vpn(Socks5Mode::relay, tls.port);
  // OpenSSL takes its trusted authorities from SSL_CERT_FILE. With the test's own authority
  // accepted, the host name is all that can make the two rounds differ.
  BridgeClient bridge(VARNITUDE_EXE, {{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}});
  ok(bridge.call("set_socks5_proxy", {{"addr", vpn.address()}}));
  for (const std::string host : {"db.internal.invalid", "other.internal.invalid"}) {
    SCOPED_TRACE(host);
    // Spelled out because create() has no way to pass params, and ssl=true is what turns TLS on.
    json c = {{"name", host},         {"type", "dameng"},     {"host", host},        {"port", 5236},
              {"username", "SYSDBA"}, {"password", "secret"}, {"params", "ssl=true"}};
    const std::string id = ok(bridge.call("create_data_source", {{"config", c}}))["id"];
    json r = ok(bridge.call("get_dameng_schemas", {{"datasourceId", id}}));
    if (host == "db.internal.invalid") {
      EXPECT_EQ(r["schemas"], json({"APP", "sys"})) << r.dump();
    } else {
      EXPECT_EQ(r["success"], false);
      EXPECT_NE(r["error"].get<std::string>().find("certificate verify failed"), std::string::npos)
          << r.dump();
    }
  }
  // Each of the two hosts needs at least one connection through the proxy, so two is the least
  // there can be.
  EXPECT_GE(vpn.accepted(), 2);
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace vn::testing
