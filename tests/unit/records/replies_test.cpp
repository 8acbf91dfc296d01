// Golden texts of the reply records: query results and envelopes, search, sync events, Redis,
// column and index records.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/columns.h"
#include "records/query_result.h"
#include "records/redis.h"
#include "records/search.h"
#include "records/sync_events.h"

namespace vn::records {
namespace {

using nlohmann::json;

// Columns keep the order of the query and may repeat, but a row is an object keyed by name, so the
// two id columns share one member. Row members come out sorted by byte, which puts ID before id
// before name. Only columns tells a reader the display order.
TEST(QueryResultJson, RowsByNameColumnsByOrder) {
  QueryResult r;
  r.columns = {"name", "ID", "id", "id"};
  r.column_types = {"VARCHAR", "INT", "INT", "INT"};
  r.column_comments = {"用户名", std::nullopt, std::nullopt, std::nullopt};
  json row = json::object();
  row["name"] = "a\tb";
  row["id"] = 2;
  row["ID"] = 1.5;
  r.rows = {row};
  r.truncated = true;
  EXPECT_EQ(query_result_json(r),
            R"({"columns":["name","ID","id","id"],"column_types":["VARCHAR","INT","INT","INT"],)"
            R"("column_comments":["用户名",null,null,null],"rows":[{"ID":1.5,"id":2,"name":"a\tb"}],)"
            R"("truncated":true,"rows_affected":null})");
  // Zero affected rows is written as 0 and stays distinct from null, which means that no count was
  // given.
  EXPECT_EQ(
      query_result_json(QueryResult{{}, {}, {}, {}, false, 0}),
      R"({"columns":[],"column_types":[],"column_comments":[],"rows":[],"truncated":false,"rows_affected":0})");
  EXPECT_EQ(optional_query_result_json(std::nullopt), "null");
}

// The payload member is present on failure too, and its empty form depends on its type: a list
// becomes [], a query result or DDL text becomes null. Readers can therefore rely on the same
// three members in either case.
TEST(CommandResponseJson, SuccessPayloadErrorInThatOrder) {
  EXPECT_EQ(response_json(kTablesKey, NamesResponse::ok({})), R"({"success":true,"tables":[],"error":null})");
  EXPECT_EQ(response_json(kTablesKey, NamesResponse::failure("Access denied \"x\"\n\\")),
            R"({"success":false,"tables":[],"error":"Access denied \"x\"\n\\"})");
  EXPECT_EQ(response_json(kResultsKey, QueryResponse::failure("查询已取消")),
            R"({"success":false,"results":null,"error":"查询已取消"})");
  EXPECT_EQ(response_json(kResultsKey, QueryResponse::ok(QueryResult{})),
            R"({"success":true,"results":{"columns":[],"column_types":[],"column_comments":[],"rows":[],)"
            R"("truncated":false,"rows_affected":null},"error":null})");
  // The expected text contains a closing parenthesis followed by a quote, which would end a plain
  // raw string early, hence the J delimiter.
  EXPECT_EQ(response_json(kDdlKey, DdlResponse::ok("CREATE TABLE t (\n  id int\n)")),
            R"J({"success":true,"ddl":"CREATE TABLE t (\n  id int\n)","error":null})J");
  EXPECT_EQ(response_json(kDdlKey, DdlResponse::failure("e")), R"({"success":false,"ddl":null,"error":"e"})");
  EXPECT_EQ(
      response_json(kIndexesKey,
                    CommandResponse<std::vector<MySqlIndexInfo>>::ok({{"PRIMARY", {"id"}, true, true}})),
      R"({"success":true,"indexes":[{"name":"PRIMARY","columns":["id"],"is_unique":true,"is_primary":true}],)"
      R"("error":null})");
  EXPECT_EQ(response_json(kColumnsKey, CommandResponse<std::vector<PostgresColumnInfo>>::failure("e")),
            R"({"success":false,"columns":[],"error":"e"})");
}

// Hits use camelCase names while the page around them writes has_more in snake_case. The page is
// built from three values, so the limit of 100 comes from the record's own default, as the empty
// page shows too.
TEST(SearchJson, HitPageAndSuggestions) {
  SearchResultItem hit;
  hit.id = "k1";
  hit.name = "user:1";
  hit.type = "redis_key";
  hit.datasource_id = "d";
  hit.datasource_type = "redis";
  hit.datasource_name = "R";
  hit.datasource_version = "7.2";
  hit.path = "0/user:1";
  hit.metadata = json::parse(R"({"ttl_remaining":-1,"synced_at":"s","key_type":"string","db_index":0})");
  hit.score = 100.0f;
  MetadataSearchPage page{{hit}, 1, false};
  EXPECT_EQ(
      vn::json::to_text(page),
      R"({"results":[{"id":"k1","name":"user:1","type":"redis_key","datasourceId":"d","datasourceType":"redis",)"
      R"("datasourceName":"R","datasourceVersion":"7.2","datasourceEnvironmentId":null,)"
      R"("datasourceEnvironmentName":null,"datasourceEnvironmentColor":null,"path":"0/user:1",)"
      R"("metadata":{"db_index":0,"key_type":"string","synced_at":"s","ttl_remaining":-1},"score":100.0}],)"
      R"("count":1,"has_more":false,"limit":100})");
  EXPECT_EQ(vn::json::to_text(MetadataSearchPage{}),
            R"({"results":[],"count":0,"has_more":false,"limit":100})");
  SearchSuggestion s{{{"orders", "table", "Main", "mysql", "shop/orders", 87.5f}}};
  EXPECT_EQ(
      vn::json::to_text(s),
      R"({"suggestions":[{"name":"orders","type":"table","datasourceName":"Main","datasourceType":"mysql",)"
      R"("path":"shop/orders","score":87.5}]})");
  EXPECT_EQ(vn::json::to_text(SearchSuggestion{}), R"({"suggestions":[]})");
}

// The digits are the fewest that identify the 32-bit value: 0.1f gives 0.1, where widening it to
// double first would give 0.10000000149011612. Whole numbers keep a .0, and a positive exponent
// carries its plus sign. JSON has no infinity or NaN, so both become null.
TEST(SearchJson, ScoreIsShortestThirtyTwoBitForm) {
  struct Case {
    float value;
    const char* text;
  };
  for (const Case c : {Case{100.0f, "100.0"},
                       {87.5f, "87.5"},
                       {0.1f, "0.1"},
                       {1e-7f, "1e-7"},
                       {3e20f, "3e+20"},
                       {0.0f, "0.0"},
                       {-2.25f, "-2.25"},
                       {std::numeric_limits<float>::infinity(), "null"},
                       {std::nanf(""), "null"}}) {
    EXPECT_EQ(f32_text(c.value), c.text) << c.value;
  }
  SearchResultItem absent;
  const std::string text = vn::json::to_text(absent);
  // The expected tail is 14 characters long. A hit that was never given a score writes null, which
  // keeps it apart from a real score of 0.0.
  EXPECT_EQ(text.substr(text.size() - 14), R"(,"score":null})");
}

TEST(SyncEventsJson, ProgressRecords) {
  SyncProgress queued{"ds", "Main", "mysql", SyncStatus::queued};
  queued.start_time = "2024-05-01T10:00:00+00:00";
  queued.can_cancel = true;
  EXPECT_EQ(
      sync_progress_json(queued),
      R"({"datasource_id":"ds","datasource_name":"Main","datasource_type":"mysql","status":"queued",)"
      R"("current_database":null,"current_table":null,"databases_synced":0,"tables_synced":0,)"
      R"("total_databases":0,"total_tables":0,"error_message":null,"start_time":"2024-05-01T10:00:00+00:00",)"
      R"("end_time":null,"duration_ms":null,"can_pause":false,"can_resume":false,"can_cancel":true})");
  SyncProgress done = queued;
  done.status = SyncStatus::in_progress;
  done.end_time = "2024-05-01T10:00:01.500+00:00";
  // From 10:00:00 to 10:00:01.500 is 1500 ms. start_time is a plain text, but end_time is optional
  // and must be set before it is dereferenced here.
  done.duration_ms = sync_duration_ms(done.start_time, *done.end_time);
  const std::string text = sync_progress_json(done);
  EXPECT_NE(text.find(R"("status":"in_progress")"), std::string::npos);
  EXPECT_NE(text.find(R"("duration_ms":1500,)"), std::string::npos) << text;
  EXPECT_EQ(optional_sync_progress_json(std::nullopt), "null");
  EXPECT_EQ(sync_progress_list_json({}), "[]");
  RedisSyncProgress failed{"r", "Redis", "failed", 0, 16, 0, "Connection refused"};
  EXPECT_EQ(
      vn::json::to_text(failed),
      R"({"datasource_id":"r","datasource_name":"Redis","status":"failed","current_db":0,"total_dbs":16,)"
      R"("keys_synced":0,"error_message":"Connection refused"})");
}

// The difference is taken at full precision and then cut down to whole milliseconds. From
// .000000001 to the next full second is 999.999999 ms and gives 999; cutting both times first
// would give 1000. An end before the start gives 0, so the unsigned result cannot wrap, and a time
// that cannot be parsed gives no duration.
TEST(SyncEventsJson, DurationFromTheTwoTimestamps) {
  struct Case {
    const char* start;
    const char* end;
    std::optional<std::uint64_t> ms;
  };
  for (const Case c : {Case{"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00+00:00", 0},
                       {"2024-05-01T10:00:00.900+00:00", "2024-05-01T10:00:02.100000001+00:00", 1200},
                       {"2024-05-01T10:00:00.000000001+00:00", "2024-05-01T10:00:01+00:00", 999},
                       {"2024-05-01T10:00:05+00:00", "2024-05-01T10:00:00+00:00", 0},  // clock stepped back
                       {"not a time", "2024-05-01T10:00:00+00:00", std::nullopt}}) {
    EXPECT_EQ(sync_duration_ms(c.start, c.end), c.ms) << c.start << " " << c.end;
  }
}

// The list payload writes id, status, checked_at, while the payload for a created source has its
// members in alphabetical order. That one takes a single event but still wraps it in an array.
TEST(SyncEventsJson, HealthPayloadsKeepTheirTwoOrders) {
  const DatasourceHealthEvent a{"a", "connected", "2024-05-01T10:00:00.5+00:00"};
  const DatasourceHealthEvent b{"b", "error", "2024-05-01T10:00:00.5+00:00"};
  EXPECT_EQ(health_event_payload({a, b}),
            R"([{"id":"a","status":"connected","checked_at":"2024-05-01T10:00:00.5+00:00"},)"
            R"({"id":"b","status":"error","checked_at":"2024-05-01T10:00:00.5+00:00"}])");
  EXPECT_EQ(created_health_event_payload({"n", "disconnected", "t"}),
            R"([{"checked_at":"t","id":"n","status":"disconnected"}])");
}

// For the cursor pages has_more follows the cursor alone: 0 ends a Redis scan, and any other value
// means going on, even when the page is empty. Cursors use all 64 unsigned bits, so the largest
// one must be written without losing digits.
TEST(RedisJson, PagesInfoAndElements) {
  EXPECT_EQ(vn::json::to_text(redis_key_page(0, {"a", "b"})),
            R"({"cursor":0,"keys":["a","b"],"has_more":false})");
  EXPECT_EQ(vn::json::to_text(redis_key_page(17, {})), R"({"cursor":17,"keys":[],"has_more":true})");
  EXPECT_EQ(vn::json::to_text(redis_set_page(18446744073709551615u, {"m"})),
            R"({"cursor":18446744073709551615,"members":["m"],"has_more":true})");
  EXPECT_EQ(vn::json::to_text(redis_hash_page(0, {{"f", "(HEX) ff00"}})),
            R"({"cursor":0,"fields":[{"field":"f","value":"(HEX) ff00"}],"has_more":false})");
  // A search has no cursor to go by, so reaching the limit counts as having more: 500 keys at a
  // limit of 500 give true, 499 give false.
  EXPECT_EQ(redis_key_search_result(std::vector<std::string>(500, "k"), 500).has_more, true);
  EXPECT_EQ(redis_key_search_result(std::vector<std::string>(499, "k"), 500).has_more, false);
  EXPECT_EQ(vn::json::to_text(RedisKeySearchResult{{"a"}, false}), R"({"keys":["a"],"has_more":false})");
  EXPECT_EQ(vn::json::to_text(RedisKeyInfo{"k", "string", -1}), R"({"key":"k","type":"string","ttl":-1})");
  // The flat reply is read in pairs of member and score, so nine texts make four members and the
  // unpaired last one is dropped. An infinite score becomes null, and a score that is not a number
  // becomes 0.0.
  EXPECT_EQ(
      vn::json::to_text(redis_zset_members({"a", "1", "b", "2.5", "c", "inf", "d", "junk", "unpaired"})),
      R"([{"score":1.0,"member":"a"},{"score":2.5,"member":"b"},{"score":null,"member":"c"},)"
      R"({"score":0.0,"member":"d"}])");
  EXPECT_EQ(vn::json::to_text(std::vector<RedisZsetMember>{}), "[]");
  EXPECT_EQ(vn::json::to_text(std::vector<RedisStreamEntry>{{"1-0", {}}}), R"([{"id":"1-0","fields":[]}])");
}

TEST(ColumnRecordsJson, EveryFamilyKeepsItsKeyOrder) {
  EXPECT_EQ(
      vn::json::to_text(PostgresColumnInfo{"id", "integer", false, "PRI", "nextval('s')", std::nullopt}),
      R"J({"name":"id","data_type":"integer","nullable":false,"key":"PRI","default":"nextval('s')","comment":null})J");
  EXPECT_EQ(vn::json::to_text(PostgresIndexInfo{"i", {"a", "b"}, true, false, std::nullopt}),
            R"({"name":"i","columns":["a","b"],"is_unique":true,"is_primary":false,"definition":null})");
  EXPECT_EQ(vn::json::to_text(OracleColumnInfo{"C", "NUMBER", true, 22, std::nullopt, std::nullopt, 22}),
            R"({"name":"C","data_type":"NUMBER","nullable":true,"data_length":22,"data_precision":null,)"
            R"("data_scale":null,"char_length":22})");
  // No index type is passed in, yet the text has NORMAL here and CLUSTERED for the SQL Server
  // index below, so the records supply it themselves.
  EXPECT_EQ(vn::json::to_text(OracleIndexInfo{"I", {"C"}, false}),
            R"({"name":"I","columns":["C"],"is_unique":false,"index_type":"NORMAL"})");
  EXPECT_EQ(
      vn::json::to_text(
          SqlServerColumnInfo{"n", "nvarchar", true, -1, std::nullopt, std::nullopt, "('x')", std::nullopt}),
      R"({"name":"n","data_type":"nvarchar","nullable":true,"max_length":-1,"precision":null,"scale":null,)"
      R"J("default_value":"('x')","key":null})J");
  EXPECT_EQ(vn::json::to_text(SqlServerIndexInfo{"PK", {"id"}, true, true}),
            R"({"name":"PK","columns":["id"],"is_unique":true,"is_primary":true,"index_type":"CLUSTERED"})");
}

// The extra text is appended to the type after a space, and an empty one adds nothing. A missing
// nullable flag counts as nullable, and an empty key becomes null. For the default, both the word
// NULL and an empty text mean none, while "0" is kept.
TEST(ColumnRecords, MySqlDescriptionRow) {
  EXPECT_EQ(vn::json::to_text(mysql_column_info("id", "int", "NO", "PRI", std::nullopt, "auto_increment")),
            R"({"name":"id","data_type":"int auto_increment","nullable":false,"key":"PRI","default":null})");
  EXPECT_EQ(vn::json::to_text(mysql_column_info("n", "text", std::nullopt, "", "NULL", "")),
            R"({"name":"n","data_type":"text","nullable":true,"key":null,"default":null})");
  EXPECT_EQ(mysql_column_info("n", "int", "YES", "", "0", "").default_value, "0");
  EXPECT_EQ(mysql_column_info("n", "int", "YES", "", "", "").default_value, std::nullopt);
}

// The primary key comes first, then unique indexes, then the rest, with names deciding inside a
// group. So z_uniq stands before a, and a before ab before b_idx. The Oracle records, which are
// given no primary flag here, put the unique Z ahead of A.
TEST(ColumnRecords, IndexOrders) {
  std::vector<MySqlIndexInfo> my = {{"b_idx", {}, false, false},
                                    {"z_uniq", {}, true, false},
                                    {"PRIMARY", {}, true, true},
                                    {"a", {}, false, false},
                                    {"ab", {}, false, false}};
  sort_indexes(my);
  std::vector<std::string> names;
  for (const auto& i : my) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"PRIMARY", "z_uniq", "a", "ab", "b_idx"}));
  std::vector<OracleIndexInfo> ora = {{"A", {}, false}, {"Z", {}, true}};
  sort_indexes(ora);
  EXPECT_EQ(ora[0].name, "Z");
}

}  // namespace
}  // namespace vn::records
