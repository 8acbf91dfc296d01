/*
 * Checks search, suggestions, environments, favourites and statistics of the program against a
 * small, fixed set of rows. fixture() starts the program once so that it creates its database,
 * stops it, and inserts the rows directly; the test then starts a second process on the same
 * folder. Many answers are compared as whole text lines, so key order and number format are part
 * of what is tested.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "bridge_answers.h"
#include "bridge_client.h"
#include "database/connection.h"
#include "temp_dir.h"

namespace vn::testing {
namespace {

using nlohmann::json;

class SearchBridge : public ::testing::Test {
 protected:
  // Both starts of the program use this, so the second one opens the database that fixture()
  // filled.
  std::map<std::string, std::string> env() const {
    return {{"VARNITUDE_DATA_DIR", (dir_.path / "data").string()},
            {"XDG_DATA_HOME", (dir_.path / "xdg").string()}};
  }
  // The exact answer line of one call.
  std::string line(BridgeClient& bridge, const std::string& request) {
    // Sends the text as it stands instead of building it from JSON, so escapes reach the program
    // unchanged and the answer can be compared byte for byte.
    bridge.send_line(request);
    auto got = bridge.read_line();
    return got.value_or("<none>");
  }
  // Writes the fixture into the data folder's database (made by a first start).
  void fixture() {
    {
      // The inner block ends this process before the database is opened here, so the rows are
      // written with no other program using the file.
      BridgeClient first(VARNITUDE_EXE, env());
      ASSERT_TRUE(ok(first.call("get_environments")).is_array());
      ASSERT_EQ(first.finish(), 0);
    }
    auto conn = database::Connection::open(dir_.path / "data" / "data.db");
    ASSERT_TRUE(conn) << conn.error();
    // Two rows are there to be left out. 'o2' repeats the path of 'o1' but has batch b3 while its
    // data source is at b2, and 'k2' had 5 seconds to live in 2020. 'k1' has a ttl of -1 and
    // stays.
    auto done = conn->execute_batch(R"sql(
      INSERT INTO datasources (id, name, type, host, port, version, environment_id, sync_batch_id) VALUES
        ('m', 'shop', 'mysql', 'h', 3306, '8.0', 'env-dev', 'b2'),
        ('r', 'cache', 'redis', 'h', 6379, NULL, NULL, NULL);
      INSERT INTO metadata_objects (id, datasource_id, name, type, path, sync_batch_id) VALUES
        ('o1', 'm', 'orders', 'table', 'shop.orders', 'b2'),
        ('o2', 'm', 'orders', 'table', 'shop.orders', 'b3');
      INSERT INTO redis_keys (id, datasource_id, db_index, key_name, key_type, ttl, synced_at) VALUES
        ('k1', 'r', 3, 'order:42', 'string', -1, '2026-01-01T00:00:00+00:00'),
        ('k2', 'r', 0, 'order:old', 'string', 5, '2020-01-01T00:00:00+00:00');
    )sql");
    ASSERT_TRUE(done) << done.error();
  }
  TempDir dir_{"vn-search-bridge"};
};

TEST_F(SearchBridge, SearchAndSuggestions) {
  fixture();
  BridgeClient bridge(VARNITUDE_EXE, env());
  // The limit is 2 and both places go to live rows, the higher score first. 92.5 and 89.375 are
  // exact in binary, so their printed form is stable.
  EXPECT_EQ(
      line(bridge, R"({"id":1,"cmd":"search_suggestions","args":{"query":"order","limit":2}})"),
      R"({"id":1,"ok":{"suggestions":[{"name":"orders","type":"table","datasourceName":"shop",)"
      R"("datasourceType":"mysql","path":"shop.orders","score":92.5},{"name":"order:42","type":"redis_key",)"
      R"("datasourceName":"cache","datasourceType":"redis","path":"DB3","score":89.375}]}})");
  // The filter drops the table, leaving the one live key. A NULL version comes back as an empty
  // string, but a NULL environment as null. No limit is sent, and the answer reports 100.
  EXPECT_EQ(
      line(
          bridge,
          R"({"id":2,"cmd":"search_metadata","args":{"query":"order","filters":{"objectTypes":["redis_key"]}}})"),
      R"({"id":2,"ok":{"results":[{"id":"k1","name":"order:42","type":"redis_key","datasourceId":"r",)"
      R"("datasourceType":"redis","datasourceName":"cache","datasourceVersion":"","datasourceEnvironmentId":null,)"
      R"("datasourceEnvironmentName":null,"datasourceEnvironmentColor":null,"path":"DB3","metadata":{"db_index":3,)"
      R"("key_type":"string","synced_at":"2026-01-01T00:00:00+00:00","ttl":-1,"ttl_remaining":-1},)"
      R"("score":89.375}],"count":1,"has_more":false,"limit":100}})");
  // The query equals the path and not the name "orders", so an exact match also covers paths. The
  // count of 1 shows that the row from batch b3 is left out.
  EXPECT_EQ(
      line(
          bridge,
          R"({"id":3,"cmd":"search_metadata","args":{"query":"shop.orders","filters":{"exactMatch":true}}})"),
      R"({"id":3,"ok":{"results":[{"id":"o1","name":"orders","type":"table","datasourceId":"m",)"
      R"("datasourceType":"mysql","datasourceName":"shop","datasourceVersion":"8.0",)"
      R"("datasourceEnvironmentId":"env-dev","datasourceEnvironmentName":"开发环境",)"
      R"("datasourceEnvironmentColor":"#3b82f6","path":"shop.orders","metadata":null,"score":60.0}],)"
      R"("count":1,"has_more":false,"limit":100}})");
  // One byte is too short for a suggestion, a wildcard too; two wildcards match every row; a NUL
  // written as \u0000 stays a character of the query.
  EXPECT_EQ(line(bridge, R"({"id":4,"cmd":"search_suggestions","args":{"query":"%"}})"),
            R"({"id":4,"ok":{"suggestions":[]}})");
  std::set<std::string> every;  // the expired key may be gone by now: the search above removes it
  // The limit of 20 is far above the number of rows, so nothing is cut off, and the set makes the
  // check independent of their order.
  const json wildcards = ok(bridge.call("search_suggestions", {{"query", "%%"}, {"limit", 20}}));
  for (const auto& s : wildcards["suggestions"])
    if (s["name"] != "order:old") every.insert(s["name"].get<std::string>() + "|" + s["path"].get<std::string>());
  EXPECT_EQ(every, (std::set<std::string>{"orders|shop.orders", "order:42|DB3"}));
  // A single character is enough here, unlike for suggestions. Neither the name nor the path of
  // the table contains an underscore, so the hit shows that it acts as a wildcard.
  EXPECT_EQ(ok(bridge.call("search_metadata", {{"query", "_"}, {"filters", {{"objectTypes", {"table"}}}}}))["count"],
            1);
  // A query cut off at the NUL would be "order" and would find rows, so the empty list shows that
  // the whole text was used.
  EXPECT_EQ(line(bridge, R"({"id":5,"cmd":"search_suggestions","args":{"query":"order\u0000:42"}})"),
            R"({"id":5,"ok":{"suggestions":[]}})");
  EXPECT_EQ(line(bridge, R"({"id":6,"cmd":"search_metadata","args":{"query":"order\u0000"}})"),
            R"({"id":6,"ok":{"results":[],"count":0,"has_more":false,"limit":100}})");
  // Each entry pairs the arguments with the name the error must mention: a negative, a fractional
  // and a quoted limit, then a missing query.
  const std::pair<json, const char*> bad[] = {
      {{{"query", "ab"}, {"limit", -1}}, "limit"},
      {{{"query", "ab"}, {"limit", 1.5}}, "limit"},
      {{{"query", "ab"}, {"limit", "3"}}, "limit"},
      {{{"limit", 3}}, "query"},
  };
  for (const auto& [args, key] : bad) {
    EXPECT_EQ(err(bridge.call("search_suggestions", args))
                  .rfind(std::string("invalid args `") + key + "` for command `search_suggestions`: ", 0),
              0u)
        << args.dump();
  }
  // A wrong type inside the filters is reported under the outer argument `filters`, not under
  // `exactMatch`.
  EXPECT_EQ(err(bridge.call("search_metadata", {{"query", "a"}, {"filters", {{"exactMatch", "yes"}}}}))
                .rfind("invalid args `filters` for command `search_metadata`: ", 0),
            0u);
  EXPECT_EQ(bridge.finish(), 0);
}

TEST_F(SearchBridge, EnvironmentsFavouritesAndStatistics) {
  fixture();
  BridgeClient bridge(VARNITUDE_EXE, env());
  // A name of one space counts as empty.
  EXPECT_EQ(line(bridge, R"({"id":1,"cmd":"create_environment","args":{"name":" ","color":"#ffffff"}})"),
            R"({"id":1,"err":"环境名称不能为空"})");
  // env-dev comes with the database and cannot be deleted, while the environment created below
  // can.
  EXPECT_EQ(line(bridge, R"({"id":2,"cmd":"delete_environment","args":{"id":"env-dev"}})"),
            R"({"id":2,"err":"预制环境不可删除"})");
  json made = ok(bridge.call("create_environment", {{"name", "QA"}, {"color", "#123456"}}));
  EXPECT_EQ(made["sortOrder"], 6);
  EXPECT_EQ(line(bridge, R"({"id":9,"cmd":"delete_environment","args":{"id":")" +
                             made["id"].get<std::string>() + R"("}})"),
            R"({"id":9,"ok":true})");

  json added = ok(bridge.call("add_favorite", {{"request",
                                                {{"datasource_id", "m"},
                                                 {"datasource_type", "mysql"},
                                                 {"object_type", "table"},
                                                 {"object_name", "orders"},
                                                 {"object_path", "shop.orders"},
                                                 {"navigation_metadata", {{"b", 1}, {"a", 2}}}}}}));
  // The request carries no environment, so the name must have been looked up through data source
  // 'm', which is in env-dev.
  EXPECT_EQ(added["datasource_environment_name"], "开发环境");
  EXPECT_EQ(
      line(
          bridge,
          R"({"id":10,"cmd":"is_favorited","args":{"datasourceId":"m","objectType":"table","objectPath":"shop.orders"}})"),
      R"({"id":10,"ok":true})");
  // An unknown id is answered with a successful false, not with an error.
  EXPECT_EQ(line(bridge, R"({"id":11,"cmd":"rename_favorite","args":{"id":"nope","objectName":"x"}})"),
            R"({"id":11,"ok":false})");
  EXPECT_EQ(err(bridge.call("add_favorite", {{"request", {{"datasource_id", "m"}}}}))
                .rfind("invalid args `request` for command `add_favorite`: ", 0),
            0u);
  json list = ok(bridge.call("get_favorites"));
  ASSERT_EQ(list.size(), 1u);
  // nlohmann::json keeps object keys sorted, so dump() gives "a" before "b" whichever way they
  // were sent, and the check covers the content only.
  EXPECT_EQ(list[0]["navigation_metadata"].dump(), R"({"a":2,"b":1})");
  // The request is an array read by position: id, name, path and a null for the metadata. The path
  // becomes "p", and the next call removes the favourite by it.
  EXPECT_EQ(ok(bridge.call("update_favorite", {{"request", json::array({added["id"], "o", "p", nullptr})}})),
            true);
  EXPECT_EQ(ok(bridge.call("remove_favorite_by_path",
                           {{"datasourceId", "m"}, {"objectType", "table"}, {"objectPath", "p"}})),
            true);
  // The favourite was already removed by path, so this id no longer matches anything.
  EXPECT_EQ(ok(bridge.call("remove_favorite", {{"id", added["id"]}})), false);

  // Of the two table rows only the one in the source's current batch is counted. The key count is
  // 2 because the expired key is included; no search has run in this test to remove it.
  EXPECT_EQ(
      line(bridge, R"({"id":20,"cmd":"get_system_stats"})"),
      R"({"id":20,"ok":{"datasourceCountByType":{"mysql":1,"redis":1},"totalDatasources":2,)"
      R"("metadataCountByType":{"table":1},"metadataCountByDatasourceType":{"mysql":1},"redisKeyCount":2}})");
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace vn::testing
