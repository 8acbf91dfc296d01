// The PostgreSQL commands through `varnitude serve --stdio` against the real server of
// tests/servers/with-servers.sh, directly and through its SOCKS5 servers.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_answers.h"
#include "bench_programs.h"
#include "bridge_client.h"
#include "cancelled_write.h"
#include "fake_server.h"
#include "own_microsocks.h"
#include "socks5_fake.h"
#include "temp_dir.h"
#include "test_env.h"
#include "wire_relay.h"

namespace vn::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

#define VN_NEED_SERVERS()                                                                                 \
  do {                                                                                                    \
    if (!env("VN_TEST_PG_PORT") || !env("VN_TEST_SOCKS5_PORT")) {                                         \
      const std::string why_ = "PostgreSQL and SOCKS5 test servers not set: run through with-servers.sh"; \
      if (::vn::testing::in_ci()) FAIL() << why_;                                               \
      GTEST_SKIP() << why_;                                                                               \
    }                                                                                                     \
  } while (0)

// A hostile database name, user and password: every byte that could change a URL's meaning.
const std::string kDatabase = "vn db 'x\"?&/@%\xc3\xbc";
const std::string kUser = "vn u:s@r/\xc3\xa9";
const std::string kPassword = "p@ss:w/rd%?&= \xc3\xbc#";

// Runs statements as the harness's superuser, on `database`; the first value of the last one.
std::string admin(const std::string& database, const std::string& sql) {
  const std::string host = *env("VN_TEST_PG_HOST"), port = *env("VN_TEST_PG_PORT");
  const std::string user = *env("VN_TEST_PG_USER"), password = *env("VN_TEST_PG_PASSWORD");
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {host.c_str(),     port.c_str(),     user.c_str(),
                          password.c_str(), database.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  std::string out;
  if (PQstatus(c) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    const auto st = PQresultStatus(r);
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK)
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
    if (st == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    PQclear(r);
  }
  PQfinish(c);
  return out;
}

std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// The fixture database, made once per run of this test program.
void make_fixture() {
  static bool made = false;
  if (made) return;
  made = true;
  const std::string base = *env("VN_TEST_PG_DATABASE");
  admin(base, "DROP DATABASE IF EXISTS " + quoted(kDatabase));
  admin(base, "CREATE DATABASE " + quoted(kDatabase));
  admin(base, "DROP ROLE IF EXISTS " + quoted(kUser));
  admin(base, "CREATE ROLE " + quoted(kUser) + " LOGIN PASSWORD " + literal(kPassword));
  admin(kDatabase, R"SQL(
    CREATE SCHEMA "Sales";
    CREATE TYPE mood AS ENUM ('sad', 'happy');
    CREATE TABLE "Sales"."Orders" (
      id integer PRIMARY KEY,
      "Note" text DEFAULT 'n/a',
      amount numeric(10,2) NOT NULL,
      code varchar(20),
      flag char(5),
      feeling mood
    );
    COMMENT ON TABLE "Sales"."Orders" IS 'the shop''s orders';
    COMMENT ON COLUMN "Sales"."Orders".amount IS 'in ''EUR''';
    CREATE UNIQUE INDEX b_code ON "Sales"."Orders" (code);
    CREATE UNIQUE INDEX a_amount ON "Sales"."Orders" (amount, id);
    CREATE INDEX only_expression ON "Sales"."Orders" (lower("Note"));
    CREATE INDEX "Partial" ON "Sales"."Orders" (code) WHERE amount > 0;
    CREATE INDEX covering ON "Sales"."Orders" (code) INCLUDE ("Note");
    INSERT INTO "Sales"."Orders" VALUES (1, 'first', 12.5, 'A', 'ab', 'happy');
    CREATE VIEW "Sales".v AS SELECT id, code FROM "Sales"."Orders";
    CREATE MATERIALIZED VIEW "Sales".mv AS SELECT id, amount FROM "Sales"."Orders";
    COMMENT ON COLUMN "Sales".mv.amount IS 'kept';
    CREATE TABLE public.plain (x int);
    CREATE TABLE public.big AS SELECT g AS n FROM generate_series(1, 7000) g;
    CREATE TABLE public.sink (n int);
    CREATE SEQUENCE public.counter;
  )SQL");
  admin(kDatabase, "GRANT ALL ON ALL TABLES IN SCHEMA public TO " + quoted(kUser));
  admin(kDatabase, "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " + quoted(kUser));
  admin(kDatabase, "GRANT USAGE ON SCHEMA \"Sales\" TO " + quoted(kUser));
}

class PostgresBridge : public ::testing::Test {
 protected:
  // The fixture's statements need the servers: without them each case skips (or fails in CI).
  void SetUp() override {
    VN_NEED_SERVERS();
    make_fixture();
  }

  std::map<std::string, std::string> bridge_env() const {
    return {{"VARNITUDE_DATA_DIR", (dir_.path / "data").string()},
            {"XDG_DATA_HOME", (dir_.path / "xdg").string()},
            {"TZ", "Asia/Shanghai"}};
  }

  // A saved PostgreSQL source; `database` null keeps the saved one absent.
  std::string create(BridgeClient& b, json database, std::optional<std::string> user = {},
                     std::optional<std::string> password = {}, std::optional<unsigned> port = {},
                     std::optional<std::string> params = {}, std::string host = "") {
    json config = {{"name", "pg " + std::to_string(++created_)},
                   {"type", "postgresql"},
                   {"host", host.empty() ? *env("VN_TEST_PG_HOST") : host},
                   {"port", port.value_or(static_cast<unsigned>(std::stoi(*env("VN_TEST_PG_PORT"))))},
                   {"username", user.value_or(*env("VN_TEST_PG_USER"))},
                   {"password", password.value_or(*env("VN_TEST_PG_PASSWORD"))},
                   {"database", database}};
    if (params) config["params"] = *params;
    json created = ok(b.call("create_data_source", {{"config", config}}));
    return created.value("id", "");
  }

  void local_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path / "data" / "data.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }
  std::string proxy_addr(bool with_login = false) const {
    if (!with_login) return *env("VN_TEST_SOCKS5_HOST") + ":" + *env("VN_TEST_SOCKS5_PORT");
    return *env("VN_TEST_SOCKS5_AUTH_USER") + ":" + *env("VN_TEST_SOCKS5_AUTH_PASSWORD") + "@" +
           *env("VN_TEST_SOCKS5_HOST") + ":" + *env("VN_TEST_SOCKS5_AUTH_PORT");
  }

  static json query(BridgeClient& b, const std::string& id, const std::string& sql, json database = kDatabase,
                    json schema = nullptr) {
    return ok(b.call("execute_postgresql_query",
                     {{"datasourceId", id}, {"query", sql}, {"database", database}, {"schema", schema}}));
  }

  TempDir dir_{"vn-pg-bridge"};
  int created_ = 0;
};

TEST_F(PostgresBridge, BrowseListsDdlStructureAndIndexes) {
  VN_NEED_SERVERS();
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::string id = create(b, kDatabase);
  json dbs = ok(b.call("get_postgresql_databases", {{"datasourceId", id}}));
  ASSERT_TRUE(dbs["success"]) << dbs.dump();
  EXPECT_NE(std::find(dbs["databases"].begin(), dbs["databases"].end(), kDatabase), dbs["databases"].end());
  EXPECT_EQ(std::find(dbs["databases"].begin(), dbs["databases"].end(), "template0"), dbs["databases"].end());

  json schemas = ok(b.call("get_postgresql_schemas", {{"datasourceId", id}, {"database", kDatabase}}));
  EXPECT_EQ(schemas["schemas"], json::array({"Sales", "public"}));
  const json sales = {{"datasourceId", id}, {"database", kDatabase}, {"schema", "Sales"}};
  EXPECT_EQ(ok(b.call("get_postgresql_tables", sales))["tables"], json::array({"Orders"}));
  EXPECT_EQ(ok(b.call("get_postgresql_tables", {{"datasourceId", id}, {"database", kDatabase}}))["tables"],
            json::array({"big", "plain", "sink"}));
  EXPECT_EQ(ok(b.call("get_postgresql_views", sales))["views"], json::array({"v"}));
  EXPECT_EQ(ok(b.call("get_postgresql_materialized_views", sales)),
            json::parse(R"({"success":true,"materialized_views":["mv"],"error":null})"));
  json lower_case = sales;
  lower_case["schema"] = "sales";
  EXPECT_EQ(ok(b.call("get_postgresql_tables", lower_case))["tables"], json::array());

  json view = sales;
  view.erase("schema");
  view["schema"] = "Sales";
  view["view"] = "v";
  view["isMaterialized"] = false;
  json v = ok(b.call("get_postgresql_view_ddl", view));
  ASSERT_TRUE(v["success"]) << v.dump();
  const std::string vddl = v["ddl"];
  EXPECT_EQ(vddl.rfind("CREATE VIEW \"Sales\".\"v\" AS\n", 0), 0u) << vddl;
  EXPECT_TRUE(vddl.ends_with("\"Orders\";")) << vddl;  // one semicolon, the server's own
  EXPECT_FALSE(vddl.ends_with(";;")) << vddl;
  view["view"] = "mv";
  EXPECT_EQ(ok(b.call("get_postgresql_view_ddl", view))["error"], "View Sales.mv not found");
  view["isMaterialized"] = true;
  EXPECT_TRUE(ok(b.call("get_postgresql_view_ddl", view))["ddl"].get<std::string>().rfind(
                  "CREATE MATERIALIZED VIEW \"Sales\".\"mv\" AS\n", 0) == 0);

  json table = {{"datasourceId", id}, {"database", kDatabase}, {"schema", "Sales"}, {"table", "Orders"}};
  json ddl = ok(b.call("get_postgresql_table_ddl", table));
  EXPECT_EQ(ddl["ddl"],
            "CREATE TABLE \"Sales\".\"Orders\" (\n"
            "    id integer NOT NULL,\n"
            "    \"Note\" text DEFAULT 'n/a'::text,\n"
            "    amount numeric(10,2) NOT NULL,\n"
            "    code character varying(20),\n"
            "    flag character(5),\n"
            "    feeling mood,\n"
            "        CONSTRAINT \"Orders_pkey\" PRIMARY KEY (id)\n"
            ");\n\n"
            "COMMENT ON TABLE \"Sales\".\"Orders\" IS 'the shop''s orders';\n"
            "COMMENT ON COLUMN \"Sales\".\"Orders\".\"amount\" IS 'in ''EUR''';")
      << ddl.dump();
  table["table"] = "v";
  EXPECT_EQ(ok(b.call("get_postgresql_table_ddl", table))["error"], "Table Sales.v not found");

  table["table"] = "Orders";
  json cols = ok(b.call("get_postgresql_table_structure", table));
  const json id_column = json::parse(
      R"({"name":"id","data_type":"integer","nullable":false,"key":"PRI","default":null,"comment":null})");
  EXPECT_EQ(cols["columns"][0], id_column);
  EXPECT_EQ(cols["columns"][2]["data_type"], "numeric(10,2)");
  EXPECT_EQ(cols["columns"][2]["comment"], "in 'EUR'");
  EXPECT_EQ(cols["columns"][3]["data_type"], "varchar(20)");
  EXPECT_EQ(cols["columns"][1]["default"], "'n/a'::text");
  table["table"] = "mv";  // not in the standard view: read from the catalogs
  json mv = ok(b.call("get_postgresql_table_structure", table));
  const json mv_columns = json::parse(
      R"([{"name":"id","data_type":"integer","nullable":true,"key":null,"default":null,"comment":null},)"
      R"j({"name":"amount","data_type":"numeric(10,2)","nullable":true,"key":null,"default":null,"comment":"kept"}])j");
  EXPECT_EQ(mv["columns"], mv_columns);

  table["table"] = "Orders";
  json idx = ok(b.call("get_postgresql_table_indexes", table));
  ASSERT_TRUE(idx["success"]) << idx.dump();
  std::vector<std::string> names;
  for (const auto& i : idx["indexes"]) names.push_back(i["name"]);
  // Primary key, unique ones by name, then the rest by byte order; the expression-only index has no row.
  EXPECT_EQ(names, (std::vector<std::string>{"Orders_pkey", "a_amount", "b_code", "Partial", "covering"}));
  EXPECT_EQ(idx["indexes"][1]["columns"], json::array({"amount", "id"}));
  EXPECT_EQ(idx["indexes"][4]["columns"], json::array({"code", "Note"}));
  EXPECT_NE(idx["indexes"][3]["definition"].get<std::string>().find("WHERE (amount > (0)::numeric)"),
            std::string::npos);
  EXPECT_EQ(b.finish(), 0);
}

TEST_F(PostgresBridge, ValuesOfEveryKindOfType) {
  VN_NEED_SERVERS();
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::string id = create(b, kDatabase, kUser, kPassword);  // the hostile login itself
  json r = query(
      b, id,
      "SELECT 9007199254740991::int8 AS a, 9007199254740992::int8 AS b, (-9223372036854775808)::int8 AS c, "
      "2147483647 AS d, (-32768)::int2 AS e, 'NaN'::float8 AS f, 1.5::float4 AS g, 12.5::numeric(10,2) AS h, "
      "123456789012345678901234567890.123456789::numeric AS i, 'ab'::char(5) AS j, true AS k, "
      "'10000-01-01'::date AS l, '0001-01-01 BC'::date AS m, 'infinity'::date AS n, "
      "'2024-01-15 10:30:00.5'::timestamp AS o, '2024-01-15 02:30:00+00'::timestamptz AS p, "
      "'24:00:00'::time AS q, '{\"b\": 1, \"a\": 2}'::jsonb AS r, "
      "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid AS s, '\\x01ff'::bytea AS t, "
      "'1 year 2 mons 3 days 04:05:06.5'::interval AS u, ARRAY[1, NULL, 3] AS v, "
      "ARRAY['a b', 'c\"d']::text[] AS w, 'happy'::mood AS x, '192.168.0.1/24'::inet AS y, "
      "'12.34'::money AS z, B'101' AS aa, '13:45:00+02'::timetz AS ab, NULL::int AS ac, 1 AS ad, 2 AS ad");
  ASSERT_TRUE(r["success"]) << r.dump();
  const json& row = r["results"]["rows"][0];
  const json expected = json::parse(R"({
    "a": 9007199254740991, "b": "9007199254740992", "c": "-9223372036854775808", "d": 2147483647, "e": -32768,
    "f": null, "g": 1.5, "h": "12.50", "i": "123456789012345678901234567890.123456789", "j": "ab   ", "k": true,
    "l": "+10000-01-01", "m": "0000-01-01", "n": "infinity", "o": "2024-01-15 10:30:00.500",
    "p": "2024-01-15 10:30:00", "q": "24:00:00", "r": {"a": 2, "b": 1},
    "s": "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "t": "\\x01ff", "u": "1 year 2 mons 3 days 04:05:06.5",
    "v": "{1,NULL,3}", "w": "{\"a b\",\"c\\\"d\"}", "x": "happy", "y": "192.168.0.1/24", "z": "$12.34",
    "aa": "101", "ab": "13:45:00+02", "ac": null, "ad": 1, "ad_2": 2})");
  EXPECT_EQ(row, expected) << row.dump();
  const json& types = r["results"]["column_types"];
  EXPECT_EQ(types[0], "INT8");
  EXPECT_EQ(types[21], "INT4[]");
  EXPECT_EQ(types[23], "mood");
  EXPECT_EQ(r["results"]["columns"].back(), "ad_2");
  EXPECT_EQ(r["results"]["rows_affected"], nullptr);
  EXPECT_EQ(b.finish(), 0);
}

// The reply line of one command, as the program wrote it.
std::string raw_reply(BridgeClient& b, const std::string& cmd, const json& args) {
  static int next = 1000;
  const int id = ++next;
  b.send_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  const std::string tag = "{\"id\":" + std::to_string(id) + ",";
  while (auto line = b.read_line()) {
    if (line->rfind(tag, 0) == 0) return *line;
  }
  ADD_FAILURE() << "no reply to " << cmd;
  return "";
}

// Float arrays come in binary and are written as text: the same text as the server's own.
TEST_F(PostgresBridge, FloatArraysAsTheServerWritesThem) {
  VN_NEED_SERVERS();
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::string id = create(b, kDatabase);
  const std::string doubles =
      "1e15, 1e14, 999999999999999, 1234567890123456, -1.5e15, 1e22, 1.7976931348623157e308, 1.5e-5, "
      "0.0001, 0.00012345, 9.999999e-5, 5e-324, 0.1, 123.456, 100, 0, '-0', 'NaN', 'Infinity', '-Infinity'";
  const std::string floats =
      "1e6, 999999, 123456.7, 1234567, 16777216, 3.4028235e38, 1.5e-5, 0.0001, 1.4e-45, 0.1, '-0'";
  json r = query(b, id,
                 "SELECT a, a::text AS a_text, f, f::text AS f_text FROM (SELECT ARRAY[" + doubles +
                     "]::float8[] AS a, ARRAY[" + floats + "]::float4[] AS f) AS v");
  ASSERT_TRUE(r["success"]) << r.dump();
  const json& row = r["results"]["rows"][0];
  EXPECT_EQ(row["a"], row["a_text"]);
  EXPECT_EQ(row["f"], row["f_text"]);
  EXPECT_EQ(row["a"].get<std::string>().substr(0, 24), "{1e+15,100000000000000,9");
  EXPECT_EQ(b.finish(), 0);
}

TEST_F(PostgresBridge, JsonNumbersAsTheServerWroteThem) {
  VN_NEED_SERVERS();
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::string id = create(b, kDatabase);
  const std::string reply = raw_reply(
      b, "execute_postgresql_query",
      {{"datasourceId", id},
       {"query",
        "SELECT '[123456789012345678901234567890, 1e-400, 0.10]'::json AS a, '{\"n\": 1e400}'::json AS b, "
        "'[123456789012345678901234567890, 2.50]'::jsonb AS c, '-0'::json AS d, "
        "'{\"n\": [-0, -0.0]}'::json AS e, '[-0, -0.0]'::jsonb AS f"},
       {"database", kDatabase},
       {"schema", nullptr}});
  EXPECT_NE(
      reply.find(R"("rows":[{"a":[123456789012345678901234567890,1e-400,0.10],"b":{"n":1e400},)"
                 R"("c":[123456789012345678901234567890,2.50],"d":-0,"e":{"n":[-0,-0.0]},"f":[0,0.0]}])"),
      std::string::npos)
      << reply;
  EXPECT_EQ(b.finish(), 0);
}

// A table's DDL recreates it: generated columns and identities come back as such.
TEST_F(PostgresBridge, DdlKeepsGeneratedColumnsAndIdentities) {
  VN_NEED_SERVERS();
  const std::string base = *env("VN_TEST_PG_DATABASE");
  admin(base,
        "DROP SCHEMA IF EXISTS ddl_from CASCADE; DROP SCHEMA IF EXISTS ddl_to CASCADE; CREATE SCHEMA ddl_from; "
        "CREATE SCHEMA ddl_to; CREATE TABLE ddl_from.t (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
        "n bigint GENERATED BY DEFAULT AS IDENTITY, a int DEFAULT 3, b int GENERATED ALWAYS AS (a * 2) STORED)");
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::string id = create(b, base);
  auto ddl_of = [&](const std::string& schema) {
    json r = ok(b.call("get_postgresql_table_ddl",
                       {{"datasourceId", id}, {"database", base}, {"schema", schema}, {"table", "t"}}));
    EXPECT_TRUE(r["success"]) << r.dump();
    return r["ddl"].is_string() ? r["ddl"].get<std::string>() : std::string();
  };
  const std::string ddl = ddl_of("ddl_from");
  EXPECT_EQ(ddl,
            "CREATE TABLE \"ddl_from\".\"t\" (\n"
            "    id integer NOT NULL GENERATED ALWAYS AS IDENTITY,\n"
            "    n bigint NOT NULL GENERATED BY DEFAULT AS IDENTITY,\n"
            "    a integer DEFAULT 3,\n"
            "    b integer GENERATED ALWAYS AS ((a * 2)) STORED,\n"
            "        CONSTRAINT t_pkey PRIMARY KEY (id)\n"
            ");");
  std::string copy = ddl;
  copy.replace(copy.find("\"ddl_from\""), 10, "\"ddl_to\"");
  admin(base, copy);
  std::string again = ddl_of("ddl_to");
  again.replace(again.find("\"ddl_to\""), 8, "\"ddl_from\"");
  EXPECT_EQ(again, ddl);
  EXPECT_EQ(admin(base, "INSERT INTO ddl_to.t (a) VALUES (5) RETURNING id || ',' || n || ',' || b"), "1,1,10");
  admin(base, "DROP SCHEMA ddl_from CASCADE; DROP SCHEMA ddl_to CASCADE");
  EXPECT_EQ(b.finish(), 0);
}

TEST_F(PostgresBridge, ReadOnlyGuardCapAndBadInput) {
  VN_NEED_SERVERS();
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::string id = create(b, kDatabase);
  json refused = query(b, id, "DELETE FROM sink");
  const json refusal = json::parse(
      R"j({"success":false,"results":null,"error":"Only read-only queries are allowed (SELECT, SHOW, DESC, EXPLAIN, WITH)"})j");
  EXPECT_EQ(refused, refusal);
  EXPECT_EQ(query(b, id, "SELECT 1; DROP TABLE sink")["error"], "Forbidden operations detected in query");
  // The server holds the session read-only too: a write the text test cannot see is refused.
  json hidden = query(b, id, "SELECT nextval('counter')");
  EXPECT_NE(hidden["error"].get<std::string>().find("read-only transaction"), std::string::npos)
      << hidden.dump();

  json big = query(b, id, "SELECT n FROM big ORDER BY n");
  ASSERT_TRUE(big["success"]) << big.dump();
  EXPECT_EQ(big["results"]["rows"].size(), 5000u);
  EXPECT_EQ(big["results"]["truncated"], true);
  EXPECT_EQ(big["results"]["rows"][4999]["n"], 5000);
  json empty = query(b, id, "SELECT n FROM big WHERE n < 0");
  const json nothing = json::parse(
      R"({"columns":[],"column_types":[],"column_comments":[],"rows":[],"truncated":false,"rows_affected":null})");
  EXPECT_EQ(empty["results"], nothing);

  EXPECT_NE(query(b, id, std::string("SELECT 1\0 FROM sink", 19))["error"].get<std::string>().find("NUL"),
            std::string::npos);
  // A schema name is quoted into the search path: a hostile one is just a missing schema.
  EXPECT_EQ(query(b, id, "SELECT 1 AS one", kDatabase, "no\"such, public")["results"]["rows"][0]["one"], 1);
  json other = ok(b.call("create_data_source",
                         {{"config", {{"name", "m"}, {"type", "mysql"}, {"host", "h"}, {"port", 3306}}}}));
  EXPECT_EQ(err(b.call("execute_postgresql_query", {{"datasourceId", other["id"]}, {"query", "SELECT 1"}})),
            "Data source not found or not PostgreSQL type");
  EXPECT_EQ(ok(b.call("get_postgresql_databases", {{"datasourceId", "nope"}}))["error"],
            "Data source not found or not PostgreSQL type");
  EXPECT_NE(err(b.call("get_postgresql_tables", {{"datasourceId", id}})).find("database"), std::string::npos);
  local_sql("UPDATE datasources SET port = 70000 WHERE id = '" + id + "'");
  EXPECT_EQ(err(b.call("execute_postgresql_query", {{"datasourceId", id}, {"query", "SELECT 1"}})),
            "端口号无效");
  EXPECT_EQ(b.finish(), 0);
}

// Read-only mode: whatever function a read writes through, the statement's transaction is rolled
// back, so nothing of it stays; reads and the session's own statements still answer.
TEST_F(PostgresBridge, ReadOnlyModeUndoesWhatAStatementWrote) {
  VN_NEED_SERVERS();
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::string id = create(b, kDatabase);
  admin(kDatabase, "SELECT lo_unlink(oid) FROM pg_largeobject_metadata WHERE oid = 424242");
  admin(kDatabase, "SELECT lo_create(424242)");
  const std::string objects = admin(kDatabase, "SELECT count(*) FROM pg_largeobject_metadata");
  const std::string counter = admin(kDatabase, "SELECT last_value FROM counter");
  struct Case {
    const char* statement;
    bool answers;  // a success reply (else a refusal from the server)
  };
  const Case cases[] = {
      {"SELECT lo_unlink(424242)", true},
      {"SELECT lo_create(0)", true},
      {"SELECT lo_from_bytea(0, 'x')", true},
      {"SELECT lo_import('/etc/hostname')", true},
      {"select lo_create(0) AS a, lo_unlink(424242) AS b", true},
      {"SELECT nextval('counter')", false},
      {"SELECT set_config('transaction_read_only', 'off', false), lo_create(0)", false},
      {"SET default_transaction_read_only = off", true},
      {"SELECT lo_create(0)", true},
      {"DISCARD ALL", true},
      {"SELECT lo_create(0)", true},
  };
  for (const auto& c : cases) {
    json r = query(b, id, c.statement);
    EXPECT_EQ(r["success"], c.answers) << c.statement << ": " << r.dump();
    EXPECT_EQ(admin(kDatabase, "SELECT count(*) FROM pg_largeobject_metadata WHERE oid = 424242"), "1")
        << c.statement;
    EXPECT_EQ(admin(kDatabase, "SELECT count(*) FROM pg_largeobject_metadata"), objects) << c.statement;
  }
  EXPECT_EQ(admin(kDatabase, "SELECT last_value FROM counter"), counter);
  // Reads, a schema and the type lookup of a result still work inside the transaction.
  json read = query(b, id, "SELECT id, feeling FROM \"Orders\"", kDatabase, "Sales");
  ASSERT_TRUE(read["success"]) << read.dump();
  EXPECT_EQ(read["results"]["rows"][0]["feeling"], "happy");
  EXPECT_EQ(read["results"]["column_types"][1], "mood");
  admin(kDatabase, "SELECT lo_unlink(424242)");
  EXPECT_EQ(b.finish(), 0);
}

// The program copied beside a switch file that allows writes.
fs::path writable_program(const std::string& tag) {
  fs::path exe = copy_program_to_temp(VARNITUDE_EXE, tag);
  fs::create_directories(exe.parent_path() / "conf");
  std::ofstream(exe.parent_path() / "conf" / "app.conf") << "readonly=false\n";
  return exe;
}

TEST_F(PostgresBridge, WritesCountRowsAndACancelEndsTheBackend) {
  VN_NEED_SERVERS();
  const fs::path exe = writable_program("pg-write");
  BridgeClient b(exe, bridge_env());
  const std::string id = create(b, kDatabase);
  admin(kDatabase, "TRUNCATE sink");
  json ins = query(b, id, "INSERT INTO sink SELECT generate_series(1, 3) RETURNING n");
  EXPECT_EQ(ins["results"]["rows_affected"], 3) << ins.dump();
  EXPECT_EQ(ins["results"]["columns"], json::array());

  // A write that sleeps first, cancelled while it runs: no row, and the backend is gone.
  b.send_line(json{{"id", 9000},
                   {"cmd", "execute_postgresql_query"},
                   {"args",
                    {{"datasourceId", id},
                     {"database", kDatabase},
                     {"query", "INSERT INTO sink SELECT 99 FROM pg_sleep(30)"}}}}
                  .dump());
  bool running = false;
  for (int i = 0; i < 200 && !running; ++i) {
    running =
        admin(kDatabase,
              "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'INSERT INTO sink SELECT 99%'") == "1";
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(running);
  EXPECT_EQ(ok(b.call("cancel_datasource_query", {{"datasourceId", id}})), true);
  std::optional<json> answer;
  for (const auto& line : b.others) {
    json j = json::parse(line);
    if (j.value("id", 0) == 9000) answer = j;
  }
  while (!answer) {
    auto line = b.read_line();
    ASSERT_TRUE(line);
    json j = json::parse(*line);
    if (j.value("id", 0) == 9000) answer = j;
  }
  EXPECT_EQ((*answer)["ok"], json::parse(R"({"success":false,"results":null,"error":"查询已取消"})"));
  std::string left = "1";
  for (int i = 0; i < 200 && left != "0"; ++i) {
    left = admin(kDatabase,
                 "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'INSERT INTO sink SELECT 99%'");
    if (left != "0") std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(left, "0");
  EXPECT_EQ(admin(kDatabase, "SELECT count(*) FROM sink WHERE n = 99"), "0");
  EXPECT_EQ(b.finish(), 0);
}

// Results holding a type the server cannot send in binary form (aclitem) come in its text form,
// in both modes, and a write whose result holds one takes effect once.
TEST_F(PostgresBridge, ResultsWithoutABinaryFormComeAsText) {
  VN_NEED_SERVERS();
  admin(kDatabase, "DROP TABLE IF EXISTS public.acl_sink");
  admin(kDatabase, "CREATE TABLE public.acl_sink (n int, a aclitem[])");
  const std::string acl = admin(kDatabase, "SELECT nspacl::text FROM pg_namespace WHERE nspname = 'Sales'");
  ASSERT_FALSE(acl.empty());
  for (const bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "write mode" : "read-only mode");
    const fs::path exe = writable ? writable_program("pg-acl") : fs::path(VARNITUDE_EXE);
    BridgeClient b(exe, bridge_env());
    const std::string id = create(b, kDatabase);
    json all = query(b, id, "SELECT * FROM pg_namespace");
    ASSERT_TRUE(all["success"]) << all.dump();
    EXPECT_GE(all["results"]["rows"].size(), 4u);
    json one = query(b, id,
                     "SELECT nspname, nspacl, nspacl[1] AS first, 7::int8 AS i, 0.5::float4 AS f, 2.50::numeric AS "
                     "m, true AS t, '{\"k\": 1}'::jsonb AS j FROM pg_namespace WHERE nspname = 'Sales'");
    ASSERT_TRUE(one["success"]) << one.dump();
    const json& row = one["results"]["rows"][0];
    EXPECT_EQ(row["nspname"], "Sales");
    EXPECT_EQ(row["nspacl"], acl);
    EXPECT_TRUE(row["first"].is_string() && acl.find(row["first"].get<std::string>()) != std::string::npos)
        << row.dump();
    EXPECT_EQ(row["i"], 7);
    EXPECT_EQ(row["f"], 0.5);
    EXPECT_EQ(row["m"], "2.50");
    EXPECT_EQ(row["t"], true);
    EXPECT_EQ(row["j"], json({{"k", 1}}));
    EXPECT_EQ(one["results"]["column_types"][1], "_aclitem");
    if (writable) {
      json ins = query(b, id,
                       "INSERT INTO acl_sink SELECT 1, nspacl FROM pg_namespace WHERE nspname = 'Sales' "
                       "RETURNING n, a");
      ASSERT_TRUE(ins["success"]) << ins.dump();
      EXPECT_EQ(ins["results"]["rows_affected"], 1);
      EXPECT_EQ(admin(kDatabase, "SELECT count(*) FROM acl_sink"), "1");
      EXPECT_EQ(admin(kDatabase, "SELECT a::text FROM acl_sink"), acl);
    }
    EXPECT_EQ(b.finish(), 0);
  }
  admin(kDatabase, "DROP TABLE public.acl_sink");
}

// What one call sends the server, seen on a relay in front of it, against libpq's simple query of
// the same login: a read takes one round trip more (the statement's description, with the search
// path and the read-only BEGIN in its flight; the connection's end then rolls the read back, with
// no ROLLBACK to wait for), a result with a type that is not built in one more (its catalog entry),
// and a write one more (its COMMIT, whose answer is the reply). A search path that the server
// refuses still answers as the search path's failure.
TEST_F(PostgresBridge, RoundTripsOfOneCall) {
  VN_NEED_SERVERS();
  WireRelay relay(*env("VN_TEST_PG_HOST"), static_cast<std::uint16_t>(std::stoi(*env("VN_TEST_PG_PORT"))),
                  std::chrono::milliseconds(0), WireRelay::Framing::postgresql);
  ASSERT_NE(relay.port(), 0);
  auto counted = [&relay](auto call) {
    relay.wait_idle(std::chrono::seconds(10));
    relay.reset();
    call();
    EXPECT_TRUE(relay.wait_idle(std::chrono::seconds(10)));
    return relay.tally();
  };
  const std::string port = std::to_string(relay.port());
  const auto simple = counted([&] {
    const std::string user = *env("VN_TEST_PG_USER"), password = *env("VN_TEST_PG_PASSWORD");
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {"127.0.0.1", port.c_str(), user.c_str(), password.c_str(), kDatabase.c_str(), nullptr};
    PGconn* c = PQconnectdbParams(keys, values, 0);
    EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PQclear(PQexec(c, "SELECT 1"));
    PQfinish(c);
  });
  ASSERT_EQ(simple.count('Q'), 1u);
  admin(kDatabase, "TRUNCATE sink");
  struct Case {
    bool writable;
    const char* statement;
    json schema;
    std::size_t more_turns;  // than the simple query's
    std::size_t syncs;
  };
  const Case cases[] = {
      {false, "SELECT n FROM big WHERE n <= 3", nullptr, 1, 2},
      {false, "SELECT 1 AS one", "Sales", 1, 2},
      {false, "SELECT id, feeling FROM \"Orders\"", "Sales", 2, 3},
      {true, "INSERT INTO sink VALUES (1)", "public", 2, 3},
  };
  for (const bool writable : {false, true}) {
    const fs::path exe = writable ? writable_program("pg-trips") : fs::path(VARNITUDE_EXE);
    BridgeClient b(exe, bridge_env());
    // Saved against the server itself, so that the sync that follows the new source goes there;
    // moved behind the relay once that has ended.
    const std::string id = create(b, kDatabase);
    wait_for_first_sync(b, id);
    local_sql("UPDATE datasources SET host = '127.0.0.1', port = " + port + " WHERE id = '" + id + "'");
    for (const Case& c : cases) {
      if (c.writable != writable) continue;
      SCOPED_TRACE(c.statement);
      json r;
      const auto one = counted([&] { r = query(b, id, c.statement, kDatabase, c.schema); });
      ASSERT_TRUE(r["success"]) << r.dump();
      EXPECT_EQ(one.connections, 1u);
      EXPECT_EQ(one.turns, simple.turns + c.more_turns);
      EXPECT_EQ(one.count('S'), c.syncs);
      EXPECT_EQ(one.count('Q'), 0u);
      ASSERT_FALSE(one.commands.empty());
      EXPECT_EQ(one.commands.back(), 'X');
    }
    if (writable) {
      EXPECT_EQ(admin(kDatabase, "SELECT count(*) FROM sink"), "1");
    } else {
      json rows = query(b, id, "SELECT id, feeling FROM \"Orders\"", kDatabase, "Sales");
      EXPECT_EQ(rows["results"]["rows"][0]["feeling"], "happy");
      EXPECT_EQ(rows["results"]["column_types"][1], "mood");
      json refused = query(b, id, "SELECT 1", kDatabase, "");
      EXPECT_EQ(refused["success"], false);
      EXPECT_EQ(refused["error"].get<std::string>().rfind("Failed to set search_path: ", 0), 0u) << refused.dump();
    }
    EXPECT_EQ(b.finish(), 0);
  }
}

// A write cancelled while its answer is still on the way (the server's bytes come 500 ms late, so
// the server has run the statement when the cancel comes): the row is in the table exactly when
// the reply says the write ran. The cancel comes while the statement's answer is held, while the
// COMMIT's is, and, for a procedure that commits itself (it cannot run inside a transaction and
// runs again on its own), while its first try's answer is held and while it runs on its own.
TEST_F(PostgresBridge, ACancelledWriteIsInItsTableExactlyWhenTheReplySaysItRan) {
  VN_NEED_SERVERS();
  const fs::path exe = writable_program("pg-cancelled-write");
  BridgeClient b(exe, bridge_env());
  admin(kDatabase, "TRUNCATE sink");
  admin(kDatabase,
        "CREATE OR REPLACE PROCEDURE vn_commit_insert(v int) LANGUAGE plpgsql AS "
        "$$ BEGIN INSERT INTO sink VALUES (v); COMMIT; END $$");
  const auto server_port = static_cast<std::uint16_t>(std::stoi(*env("VN_TEST_PG_PORT")));
  struct Case {
    const char* statement;
    int n;
    std::chrono::milliseconds cancel_after;  // from when the statement reached the relay
  };
  const Case cases[] = {
      {"INSERT INTO sink VALUES (101) /* vn-marked */", 101, std::chrono::milliseconds(250)},
      {"INSERT INTO sink VALUES (102) /* vn-marked */", 102, std::chrono::milliseconds(750)},
      {"CALL vn_commit_insert(103) /* vn-marked */", 103, std::chrono::milliseconds(250)},
      {"CALL vn_commit_insert(104) /* vn-marked */", 104, std::chrono::milliseconds(1250)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto mark = std::make_shared<DelayedRelayMark>();
    FakeServer relay(delaying_relay(server_port, std::chrono::milliseconds(500), "vn-marked", mark));
    const std::string id =
        create(b, kDatabase, std::nullopt, std::nullopt, relay.port(), "sslmode=disable", "127.0.0.1");
    json answer = cancel_after_mark(
        b, "execute_postgresql_query", {{"datasourceId", id}, {"database", kDatabase}, {"query", c.statement}},
        id, *mark, c.cancel_after);
    const bool present = admin(kDatabase, "SELECT count(*) FROM sink WHERE n = " + std::to_string(c.n)) == "1";
    if (present) {
      EXPECT_EQ(answer["success"], true) << answer.dump();
    } else {
      EXPECT_EQ(answer, json::parse(R"({"success":false,"results":null,"error":"查询已取消"})"));
    }
  }
  // What cannot run inside a transaction still runs.
  for (const char* statement : {"VACUUM sink", "CREATE INDEX CONCURRENTLY IF NOT EXISTS sink_n ON sink (n)",
                                "DROP INDEX CONCURRENTLY sink_n", "CALL vn_commit_insert(105)"}) {
    const std::string id = create(b, kDatabase);
    json r = query(b, id, statement);
    EXPECT_EQ(r["success"], true) << statement << ": " << r.dump();
  }
  EXPECT_EQ(admin(kDatabase, "SELECT count(*) FROM sink WHERE n = 105"), "1");
  admin(kDatabase, "DROP PROCEDURE vn_commit_insert");
  EXPECT_EQ(b.finish(), 0);
}

// Nothing a user sends is run twice: a procedure that commits runs once, outside any
// transaction of ours (its sequence is taken once, its rows stand), a read whose result holds
// a type without a binary form is asked for in text from the start (its functions run once), and
// a read that a function of its own stops part way with "must not run inside a transaction" is
// answered with that refusal, never sent again (what ran before it ran once).
TEST_F(PostgresBridge, AStatementRunsOnce) {
  VN_NEED_SERVERS();
  const fs::path exe = writable_program("pg-runs-once");
  BridgeClient b(exe, bridge_env());
  admin(kDatabase, "DROP TABLE IF EXISTS public.once_sink");
  admin(kDatabase, "CREATE TABLE public.once_sink (n bigint)");
  admin(kDatabase, "DROP SEQUENCE IF EXISTS public.once_seq");
  admin(kDatabase, "CREATE SEQUENCE public.once_seq");
  admin(kDatabase, "DROP SEQUENCE IF EXISTS public.once_read_seq");
  admin(kDatabase, "CREATE SEQUENCE public.once_read_seq");
  admin(kDatabase,
        "CREATE OR REPLACE PROCEDURE vn_once() LANGUAGE plpgsql AS "
        "$$ BEGIN INSERT INTO once_sink VALUES (nextval('once_seq')); COMMIT; "
        "INSERT INTO once_sink VALUES (nextval('once_seq')); END $$");
  const std::string id = create(b, kDatabase);
  json called = query(b, id, "CALL vn_once()");
  EXPECT_EQ(called["success"], true) << called.dump();
  EXPECT_EQ(admin(kDatabase, "SELECT last_value FROM once_seq"), "2");
  EXPECT_EQ(admin(kDatabase, "SELECT string_agg(n::text, ',' ORDER BY n) FROM once_sink"), "1,2");
  json read = query(b, id, "SELECT nextval('once_read_seq') AS n, relacl FROM pg_class WHERE relname = 'pg_class'");
  ASSERT_EQ(read["success"], true) << read.dump();
  EXPECT_EQ(read["results"]["rows"][0]["n"], 1);
  EXPECT_EQ(admin(kDatabase, "SELECT last_value FROM once_read_seq"), "1");
  json refused =
      query(b, id,
            "SELECT nextval('once_read_seq') AS n, set_config('transaction_isolation', 'serializable', "
            "false) AS s");
  EXPECT_EQ(refused["success"], false) << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find("must be called before any query"), std::string::npos)
      << refused.dump();
  EXPECT_EQ(admin(kDatabase, "SELECT last_value FROM once_read_seq"), "2");
  admin(kDatabase, "DROP PROCEDURE vn_once");
  admin(kDatabase, "DROP TABLE public.once_sink");
  admin(kDatabase, "DROP SEQUENCE public.once_seq");
  admin(kDatabase, "DROP SEQUENCE public.once_read_seq");
  EXPECT_EQ(b.finish(), 0);
}

TEST_F(PostgresBridge, ThroughBothProxiesAndTheirRoute) {
  VN_NEED_SERVERS();
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::string id = create(b, kDatabase);
  local_sql("UPDATE datasources SET use_proxy = 1 WHERE id = '" + id + "'");
  for (bool with_login : {false, true}) {
    ok(b.call("set_socks5_proxy", {{"addr", proxy_addr(with_login)}}));
    json r = query(b, id, "SELECT count(*) AS n FROM \"Sales\".\"Orders\"");
    EXPECT_EQ(r["results"]["rows"], json::parse(R"([{"n":1}])")) << r.dump();
    EXPECT_EQ(ok(b.call("get_postgresql_tables",
                        {{"datasourceId", id}, {"database", kDatabase}, {"schema", "Sales"}}))["tables"],
              json::array({"Orders"}));
  }
  // A proxy of our own sending from 127.0.0.2, so the server shows which way the session came.
  OwnMicrosocks own;
  ASSERT_GT(own.pid, 0);
  ok(b.call("set_socks5_proxy", {{"addr", own.address()}}));
  json r = query(b, id, "SELECT host(inet_client_addr()) AS a");
  EXPECT_EQ(r["results"]["rows"], json::parse(R"([{"a":"127.0.0.2"}])")) << r.dump();
  EXPECT_EQ(b.finish(), 0);
}

TEST_F(PostgresBridge, FallbackSwitchesOnlyForNetworkFailures) {
  VN_NEED_SERVERS();
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const auto pg_port = static_cast<std::uint16_t>(std::stoi(*env("VN_TEST_PG_PORT")));
  // A proxy that carries every connection to the server, whatever it is asked for: the only
  // way to a source whose own address does not answer.
  Socks5Fake proxy(Socks5Mode::relay, pg_port);
  ok(b.call("set_socks5_proxy", {{"addr", proxy.address()}}));

  // Refused directly: the retry goes through the proxy, and that mode is kept.
  const std::string hidden = create(b, kDatabase, {}, {}, 1u);
  EXPECT_TRUE(query(b, hidden, "SELECT 1")["success"]);
  const int after_switch = proxy.accepted();
  EXPECT_GE(after_switch, 1);
  EXPECT_TRUE(query(b, hidden, "SELECT 1")["success"]);
  EXPECT_GT(proxy.accepted(), after_switch);
  // A dead proxy resets the tunnel: the retry goes direct, whose refusal is the answer.
  ok(b.call("set_socks5_proxy", {{"addr", "127.0.0.1:1"}}));
  json dead = query(b, hidden, "SELECT 1");
  EXPECT_NE(dead["error"].get<std::string>().find("Connection refused"), std::string::npos) << dead.dump();
  // That failed retry stored nothing: the next call still starts through the proxy.
  ok(b.call("set_socks5_proxy", {{"addr", proxy.address()}}));
  const int before = proxy.accepted();
  EXPECT_TRUE(query(b, hidden, "SELECT 1")["success"]);
  EXPECT_GT(proxy.accepted(), before);

  // A name the resolver does not know is a network failure too.
  const std::string unknown = create(b, kDatabase, {}, {}, {}, {}, "no-such-host.invalid");
  EXPECT_TRUE(query(b, unknown, "SELECT 1")["success"]);

  // Refusals the server sent never switch, even for a database named like a network failure.
  // With a dead proxy set, a wrong retry would answer with the proxy's reset, not the server's words.
  ok(b.call("set_socks5_proxy", {{"addr", "127.0.0.1:1"}}));
  const std::string plain = create(b, kDatabase);
  json missing = query(b, plain, "SELECT 1", "dns proxy timed out");
  EXPECT_NE(missing["error"].get<std::string>().find("does not exist"), std::string::npos) << missing.dump();
  const std::string wrong = create(b, kDatabase, std::nullopt, std::string("wrong"));
  json denied = ok(b.call("get_postgresql_schemas", {{"datasourceId", wrong}, {"database", kDatabase}}));
  EXPECT_NE(denied["error"].get<std::string>().find("password authentication failed"), std::string::npos);
  EXPECT_EQ(denied["schemas"], json::array());

  // Connection parameters arrive: this server has no TLS.
  const std::string tls =
      create(b, kDatabase, {}, {}, {}, std::string("sslmode=require&application_name=vn"));
  json t = query(b, tls, "SELECT 1");
  EXPECT_NE(t["error"].get<std::string>().find("SSL"), std::string::npos) << t.dump();
  const std::string named = create(b, kDatabase, {}, {}, {}, std::string("application_name=vn%20app"));
  EXPECT_EQ(query(b, named, "SELECT current_setting('application_name') AS a")["results"]["rows"][0]["a"],
            "vn app");
  EXPECT_EQ(b.finish(), 0);
}

TEST_F(PostgresBridge, ConnectionTestThroughTheConnector) {
  VN_NEED_SERVERS();
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::string id = create(b, kDatabase);
  json t = ok(b.call("test_connection", {{"id", id}}));
  EXPECT_EQ(t["success"], true) << t.dump();
  EXPECT_EQ(t["version"].get<std::string>().rfind("15.", 0), 0u) << t.dump();
  EXPECT_EQ(t["versionCompatibility"], "supported");
  EXPECT_EQ(b.finish(), 0);
}

}  // namespace
}  // namespace vn::testing
