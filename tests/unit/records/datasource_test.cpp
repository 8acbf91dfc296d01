/*
 * Checks the path of data sources and environments from a database row to the JSON text sent out.
 * Rows come from a real schema or from a SELECT made of literals, are decoded by column name and
 * then turned into the public record; the writers are tested on records built by hand. A bad
 * column must fail with its name in the error, while a list read skips the bad row and logs it.
 * JSON is compared as whole text, so member order matters too.
 */
#include "records/datasource.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "test_db.h"

namespace vn::records {
namespace {

using testing::schema_db;

// The 28 columns a data-source read selects, as SQL expressions; a test overrides some.
std::string select_row(const std::map<std::string, std::string>& overrides, const std::string& drop = "") {
  // Each value is SQL source, so text carries its own single quotes. The SELECT names no table,
  // which lets a test give a column a type or value that the schema might not store.
  const std::vector<std::pair<std::string, std::string>> columns = {
      {"id", "'ds-1'"},
      {"name", "'Main'"},
      {"type", "'mysql'"},
      {"host", "'db.local'"},
      {"port", "3306"},
      {"username", "'root'"},
      {"password", "'secret'"},
      {"database", "'shop'"},
      {"version", "'8.0.32'"},
      {"version_compatibility", "'supported'"},
      {"status", "'connected'"},
      {"environment_id", "'env-local'"},
      {"last_sync_time", "NULL"},
      {"last_sync_status", "NULL"},
      {"last_sync_message", "NULL"},
      {"last_sync_duration_ms", "NULL"},
      {"auto_sync_enabled", "0"},
      {"auto_sync_retry_count", "3"},
      {"auto_sync_retry_attempt", "0"},
      {"full_sync_enabled", "1"},
      {"full_sync_time", "'03:00'"},
      {"incremental_sync_enabled", "0"},
      {"incremental_interval", "240"},
      {"last_full_sync_time", "NULL"},
      {"last_incremental_sync_time", "NULL"},
      {"last_health_check_time", "NULL"},
      {"created_at", "'2024-01-02 03:04:05'"},
      {"updated_at", "'2024-01-02 03:04:06'"},
      {"params", "NULL"},
  };
  std::string sql = "SELECT ";
  bool first = true;
  for (const auto& [name, expr] : columns) {
    if (name == drop) continue;
    const auto o = overrides.find(name);
    // An override replaces the expression and keeps the column name: {"port", "-1"} gives `-1 AS
    // "port"`. An override whose key matches no column here is silently ignored, so a misspelt key
    // tests the default row.
    sql += (first ? "" : ", ") + (o == overrides.end() ? expr : o->second) + " AS \"" + name + "\"";
    // Cleared only once a column has been written, not on the first turn of the loop, so dropping
    // the first column does not leave a leading comma.
    first = false;
  }
  return sql;
}

// For queries that give exactly one row. The checks are EXPECT because gtest's ASSERT needs a
// function that returns void; a failed query is therefore reported but does not stop the function
// here.
database::Row one_row(database::Connection& conn, const std::string& sql) {
  auto rows = conn.fetch_all(sql);
  EXPECT_TRUE(rows) << rows.error();
  EXPECT_EQ(rows->size(), 1u);
  return rows->at(0);
}

// Sets all optional members, so none is written as null, and gives the sync and health times
// different texts, so two swapped members would show.
DataSource full_source() {
  DataSource d;
  d.id = "ds-1";
  // A quote, a line break and a non-ASCII character: the first two must be escaped in the JSON,
  // the last is written as it is.
  d.name = "Main \"prod\"\n库";
  d.type = "mysql";
  d.host = "db.local";
  d.port = 3306;
  d.username = "root";
  d.database = "shop";
  d.version = "8.0.32";
  d.version_compatibility = VersionCompatibility::unsupported;
  d.status = DataSourceStatus::disconnected;
  d.environment_id = "env-local";
  d.last_sync_time = "2024-01-02T03:04:05+00:00";
  d.last_sync_status = "success";
  d.last_sync_message = "ok";
  // Zero is a present value and must be written as 0, not as null.
  d.last_sync_duration_ms = 0;
  d.auto_sync_enabled = true;
  d.auto_sync_retry_count = 3;
  d.auto_sync_retry_attempt = 1;
  d.full_sync_enabled = true;
  d.full_sync_time = "03:00";
  d.last_full_sync_time = "t1";
  d.incremental_sync_enabled = false;
  d.incremental_interval = 240;
  d.last_incremental_sync_time = "t2";
  d.last_health_check_time = "t3";
  d.created_at = "2024-01-02 03:04:05";
  d.updated_at = "2024-01-02 03:04:06";
  // Held as text that happens to be JSON. The writer must put it out as an escaped string,
  // "{\"ssl\":true}", not as a nested object.
  d.params = R"({"ssl":true})";
  return d;
}

TEST(DataSourceJson, WritesAllMembersInOrder) {
  EXPECT_EQ(
      data_source_json(full_source()),
      R"({"id":"ds-1","name":"Main \"prod\"\n库","type":"mysql","host":"db.local","port":3306,)"
      R"("username":"root","database":"shop","version":"8.0.32","versionCompatibility":"unsupported",)"
      R"("status":"disconnected","environmentId":"env-local","lastSyncTime":"2024-01-02T03:04:05+00:00",)"
      R"("lastSyncStatus":"success","lastSyncMessage":"ok","lastSyncDurationMs":0,"autoSyncEnabled":true,)"
      R"("autoSyncRetryCount":3,"autoSyncRetryAttempt":1,"fullSyncEnabled":true,"fullSyncTime":"03:00",)"
      R"("lastFullSyncTime":"t1","incrementalSyncEnabled":false,"incrementalInterval":240,)"
      R"("lastIncrementalSyncTime":"t2","lastHealthCheckTime":"t3","createdAt":"2024-01-02 03:04:05",)"
      R"("updatedAt":"2024-01-02 03:04:06","params":"{\"ssl\":true}"})");
}

TEST(DataSourceJson, AbsentValuesAreNullAndListsAndNone) {
  DataSource d;
  d.id = "x";
  // Separates two kinds of empty: optional members are written as null, while required texts such
  // as `createdAt` are written as "" and required numbers as 0.
  EXPECT_EQ(
      data_source_json(d),
      R"({"id":"x","name":"","type":"","host":"","port":0,"username":null,"database":null,"version":null,)"
      R"("versionCompatibility":"unknown","status":"unknown","environmentId":null,"lastSyncTime":null,)"
      R"("lastSyncStatus":null,"lastSyncMessage":null,"lastSyncDurationMs":null,"autoSyncEnabled":false,)"
      R"("autoSyncRetryCount":0,"autoSyncRetryAttempt":0,"fullSyncEnabled":false,"fullSyncTime":"",)"
      R"("lastFullSyncTime":null,"incrementalSyncEnabled":false,"incrementalInterval":0,)"
      R"("lastIncrementalSyncTime":null,"lastHealthCheckTime":null,"createdAt":"","updatedAt":"",)"
      R"("params":null})");
  EXPECT_EQ(optional_data_source_json(std::nullopt), "null");
  EXPECT_EQ(data_source_list_json({}), "[]");
}

TEST(DataSourceJson, InvalidUtf8IsWrittenLossilyNotThrown) {
  DataSource d;
  // Split in two because a hex escape takes in all hex digits that follow: written in one piece,
  // "\xffb" would make the b part of the escape.
  d.name =
      "a\xff"
      "b";
  const std::string text = data_source_json(d);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. One bad byte gives one such
  // character, and the letters on both sides survive.
  EXPECT_NE(text.find(R"("name":"a)"
                      "\xEF\xBF\xBD"
                      R"(b")"),
            std::string::npos)
      << text;
}

TEST(EnvironmentJson, WritesSevenMembers) {
  // The negative sort order shows that the member is signed.
  const Environment e{"env-local", "本地", "#22c55e", true, -1, "c", "u"};
  EXPECT_EQ(environment_list_json({e}),
            R"([{"id":"env-local","name":"本地","color":"#22c55e","isPreset":true,"sortOrder":-1,)"
            R"("createdAt":"c","updatedAt":"u"}])");
  EXPECT_EQ(environment_list_json({}), "[]");
}

TEST(DataSourceStatusText, ParsesExactTextsOnly) {
  struct Case {
    const char* text;
    DataSourceStatus status;
  };
  // Any text outside the known ones falls back to `unknown`, including a different case and the
  // empty text, so a parsed `unknown` does not tell whether the text really said so.
  for (const Case c : {Case{"connected", DataSourceStatus::connected},
                       {"disconnected", DataSourceStatus::disconnected},
                       {"error", DataSourceStatus::error},
                       {"unknown", DataSourceStatus::unknown},
                       {"Connected", DataSourceStatus::unknown},
                       {"online", DataSourceStatus::unknown},
                       {"", DataSourceStatus::unknown}}) {
    EXPECT_EQ(parse_data_source_status(c.text), c.status) << c.text;
  }
  EXPECT_EQ(parse_version_compatibility("supported"), VersionCompatibility::supported);
  EXPECT_EQ(parse_version_compatibility("unsupported"), VersionCompatibility::unsupported);
  EXPECT_EQ(parse_version_compatibility("UNSUPPORTED"), VersionCompatibility::unknown);
  EXPECT_EQ(status_text(DataSourceStatus::error), "error");
  EXPECT_EQ(compatibility_text(VersionCompatibility::unknown), "unknown");
}

TEST(DataSourceRows, StoredRowDecodesByColumnName) {
  auto conn = schema_db();
  // Leaves out full_sync_time and incremental_interval, so the values checked below come from the
  // column defaults. The 2 in auto_sync_enabled shows that a flag is read as non-zero and not
  // compared with 1.
  ASSERT_TRUE(conn.execute(
      "INSERT INTO datasources (id, name, type, host, port, username, password, status, "
      "version_compatibility, "
      "auto_sync_enabled, last_sync_duration_ms, params, created_at, updated_at) "
      "VALUES ('ds-1', 'Main', 'mysql', 'db.local', 3306, 'root', 'pw', 'error', 'supported', 2, 250, "
      "'{\"a\":1}', 'c', 'u')"));
  auto row = one_row(conn, "SELECT * FROM datasources");
  auto decoded = data_source_with_password_from_row(row);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->password, "pw");
  // The move gives the decoded row away, so `decoded` must not be read after this; the password is
  // checked before it for that reason.
  const DataSourceWithPassword with = into_data_source_with_password(std::move(decoded).value());
  const DataSource& d = with.source;
  EXPECT_EQ(d.status, DataSourceStatus::error);
  EXPECT_EQ(d.version_compatibility, VersionCompatibility::supported);
  EXPECT_TRUE(d.auto_sync_enabled);  // 2 is true
  EXPECT_EQ(d.last_sync_duration_ms, 250u);
  EXPECT_EQ(d.full_sync_time, "03:00");  // the column default
  EXPECT_EQ(d.incremental_interval, 240u);
  EXPECT_EQ(d.params, R"({"a":1})");
  EXPECT_EQ(d.database, std::nullopt);
  // The plain decoder never needs the password column.
  auto plain = data_source_from_row(one_row(conn, select_row({}, "password")));
  ASSERT_TRUE(plain) << plain.error();
}

TEST(DataSourceRows, NullRequiredTextReadsEmpty) {
  auto conn = schema_db();
  // A NULL in these two columns is not an error: the text reads as empty and the flag as false.
  auto r = data_source_from_row(
      one_row(conn, select_row({{"full_sync_time", "NULL"}, {"auto_sync_enabled", "NULL"}})));
  ASSERT_TRUE(r) << r.error();
  const DataSource d = into_data_source(std::move(r).value());
  EXPECT_EQ(d.full_sync_time, "");
  EXPECT_FALSE(d.auto_sync_enabled);
}

TEST(DataSourceRows, BadColumnsFailNamingTheColumn) {
  auto conn = schema_db();
  struct Case {
    std::map<std::string, std::string> overrides;
    std::string drop;
    std::string column;
  };
  // Each row spoils one column and expects that column's name in the error. The numbers sit just
  // past a limit: 4294967296 is one more than a u32 holds, and 2147483648 one more than a signed
  // 32-bit integer. The bytes 61 ff are an "a" followed by a byte that UTF-8 does not allow.
  const std::vector<Case> cases = {
      {{}, "last_health_check_time", "last_health_check_time"},  // not selected
      {{{"port", "CAST('3306' AS TEXT)"}}, "", "port"},          // digits as TEXT
      {{{"port", "-1"}}, "", "port"},                            // no port is negative
      {{{"port", "4294967296"}}, "", "port"},
      {{{"port", "3306.0"}}, "", "port"},
      {{{"name", "x'00ff'"}}, "", "name"},                // BLOB
      {{{"name", "CAST(x'61ff' AS TEXT)"}}, "", "name"},  // not UTF-8
      {{{"username", "5"}}, "", "username"},
      {{{"last_sync_duration_ms", "'250'"}}, "", "last_sync_duration_ms"},
      {{{"auto_sync_retry_count", "2147483648"}}, "", "auto_sync_retry_count"},
  };
  for (const auto& c : cases) {
    auto r = data_source_from_row(one_row(conn, select_row(c.overrides, c.drop)));
    ASSERT_FALSE(r) << c.column;
    // Looks only for the column name, so the rest of the message can be reworded without breaking
    // this test.
    EXPECT_NE(r.error().find(c.column), std::string::npos) << r.error();
  }
  // A port beyond the signed 32-bit range is still a u32 and reads as it is.
  auto wide = data_source_from_row(one_row(conn, select_row({{"port", "4294967295"}})));
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_EQ(wide->port, 4294967295u);
}

TEST(DataSourceRows, ListSkipsBadRowAndLogsItsId) {
  auto conn = schema_db();
  // The created_at texts '3', '2', '1' put the bad row, with port -7, in the middle of the
  // descending order below, which shows that decoding goes on after it.
  ASSERT_TRUE(
      conn.execute_batch("INSERT INTO datasources (id, name, type, host, port, created_at) VALUES ('a', 'A', "
                         "'mysql', 'h', 1, '3');"
                         "INSERT INTO datasources (id, name, type, host, port, created_at) VALUES ('bad', "
                         "'B', 'mysql', 'h', -7, '2');"
                         "INSERT INTO datasources (id, name, type, host, port, created_at) VALUES ('c', 'C', "
                         "'redis', 'h', 6379, '1');"));
  auto rows = conn.fetch_all("SELECT * FROM datasources ORDER BY created_at DESC");
  ASSERT_TRUE(rows) << rows.error();
  // Has to be in place before the rows are decoded, because the warning is written during that
  // call.
  log::ScopedCapture capture;
  const auto sources = data_sources_from_rows(*rows);
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].id, "a");
  EXPECT_EQ(sources[1].id, "c");
  bool logged = false;
  // Both the row's id and the column must be in the same warning; other captured lines are allowed
  // and passed over.
  for (const auto& line : capture.sink().lines()) {
    if (line.level == log::Level::warn && line.target == kDatasourceLogTarget &&
        line.message.find("bad") != std::string::npos && line.message.find("port") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_TRUE(data_sources_from_rows({}).empty());
}

TEST(EnvironmentRows, PresetsDecode) {
  // Nothing is inserted here: the preset rows come with the database that schema_db() returns.
  auto conn = schema_db();
  auto rows = conn.fetch_all("SELECT * FROM environments ORDER BY sort_order");
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_FALSE(rows->empty());
  auto first = environment_from_row(rows->front());
  ASSERT_TRUE(first) << first.error();
  const Environment e = into_environment(std::move(first).value());
  EXPECT_TRUE(e.is_preset);
  // A "#" and six hex digits, as in "#22c55e".
  EXPECT_EQ(e.color.size(), 7u);
  // The created_at and updated_at columns are not selected either, but the error has to name
  // sort_order.
  auto missing = environment_from_row(
      one_row(conn, "SELECT 'x' AS id, 'n' AS name, '#000000' AS color, 0 AS is_preset"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("sort_order"), std::string::npos);
}

}  // namespace
}  // namespace vn::records
