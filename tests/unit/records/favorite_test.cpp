/*
 * Follows a favourite from a joined database row to the JSON text of the list, and the add and
 * update requests from JSON to their records. Stored metadata is text that becomes a JSON value,
 * with null standing in when it cannot be parsed, while a column of the wrong class fails the row
 * and with it the list. Member order and error wording are compared exactly, so changing either
 * breaks these tests.
 */
#include "records/favorite.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_db.h"

namespace vn::records {
namespace {

using nlohmann::json;

// The LEFT JOIN keeps a favourite whose source has no environment, or names one that is gone, and
// gives NULL for the environment's name and colour. The inner JOIN, in contrast, drops a favourite
// whose source does not exist.
constexpr const char* kFavoritesQuery =
    "SELECT f.id, f.datasource_id, f.datasource_type, f.object_type, f.object_name, f.object_path, "
    "f.navigation_metadata, f.created_at, f.updated_at, ds.name AS datasource_name, "
    "ds.environment_id AS datasource_environment_id, e.name AS datasource_environment_name, "
    "e.color AS datasource_environment_color FROM favorites f JOIN datasources ds ON f.datasource_id = ds.id "
    "LEFT JOIN environments e ON ds.environment_id = e.id ORDER BY f.created_at DESC";

// Absent optionals are written as null, so the thirteen members are there whatever the record
// holds; the export file leaves such members out. An environment id may stand without a name and
// colour, as it does for an environment that is gone.
TEST(FavoriteJson, WritesThirteenMembers) {
  Favorite f;
  f.id = "f1";
  f.datasource_id = "d";
  f.datasource_type = "mysql";
  f.datasource_name = "Main";
  f.datasource_environment_id = "env-gone";
  f.object_type = "table";
  f.object_name = "orders";
  f.object_path = "shop/orders";
  f.navigation_metadata = json::parse(R"({"b":"x","a":[1,2.5]})");
  f.created_at = "2024-01-02 03:04:05";
  f.updated_at = "";
  EXPECT_EQ(favorite_list_json({f}),
            R"([{"id":"f1","datasource_id":"d","datasource_type":"mysql","datasource_name":"Main",)"
            R"("datasource_environment_id":"env-gone","datasource_environment_name":null,)"
            R"("datasource_environment_color":null,"object_type":"table","object_name":"orders",)"
            R"("object_path":"shop/orders","navigation_metadata":{"a":[1,2.5],"b":"x"},)"
            R"("created_at":"2024-01-02 03:04:05","updated_at":""}])");
  EXPECT_EQ(favorite_list_json({}), "[]");
}

// Text that cannot be parsed gives null and no error: a bare word, an empty text, or a valid value
// with something after it. The text null gives the same result, so a caller cannot tell them
// apart. Writing is compact and sorts the keys at each level.
TEST(NavigationText, ParsesOrGivesNull) {
  EXPECT_EQ(parse_navigation_text(R"( {"b":1,"a":2} )"), json::parse(R"({"a":2,"b":1})"));
  EXPECT_TRUE(parse_navigation_text("word").is_null());
  EXPECT_TRUE(parse_navigation_text(R"({"a":1} x)").is_null());
  EXPECT_TRUE(parse_navigation_text("").is_null());
  EXPECT_TRUE(parse_navigation_text("null").is_null());
  EXPECT_EQ(navigation_text(json::parse(R"({"b":{"d":1,"c":"\n"},"a":null})")),
            R"({"a":null,"b":{"c":"\n","d":1}})");
  EXPECT_EQ(navigation_text(nullptr), "null");
}

TEST(FavoriteRows, QueryRowsDecode) {
  auto conn = testing::schema_db();
  ASSERT_TRUE(conn.execute_batch(
      "PRAGMA foreign_keys = OFF;"  // lets a source name an environment that is gone
      "INSERT INTO datasources (id, name, type, host, port, environment_id) VALUES ('d1', 'One', 'mysql', "
      "'h', 1, "
      "  'env-local');"
      "INSERT INTO datasources (id, name, type, host, port, environment_id) VALUES ('d2', 'Two', 'mysql', "
      "'h', 1, "
      "  'env-gone');"
      "INSERT INTO datasources (id, name, type, host, port) VALUES ('d3', 'Three', 'redis', 'h', 1);"
      "INSERT INTO favorites (id, datasource_id, datasource_type, object_type, object_name, object_path, "
      "  navigation_metadata, created_at, updated_at) VALUES "
      "  ('f1', 'd1', 'mysql', 'table', 't', 'p', '{\"b\":1,\"a\":2}', '3', '3'),"
      "  ('f2', 'd2', 'mysql', 'table', 't', 'p', 'bare', '2', ''),"
      "  ('f3', 'd3', 'redis', 'key', 'k', 'p', '[1]', '1', '1');"));
  auto rows = conn.fetch_all(kFavoritesQuery);
  ASSERT_TRUE(rows) << rows.error();
  auto favorites = favorites_from_rows(*rows);
  ASSERT_TRUE(favorites) << favorites.error();
  // The created_at values are 3, 2 and 1 and the query sorts them in descending order, so f1, f2
  // and f3 come out in that sequence.
  ASSERT_EQ(favorites->size(), 3u);
  const auto& f1 = (*favorites)[0];
  EXPECT_EQ(f1.datasource_name, "One");
  EXPECT_EQ(f1.datasource_environment_id, "env-local");
  // No insert above creates env-local, so it has to come with schema_db. Its name and colour are
  // checked for being there, not for their text.
  EXPECT_TRUE(f1.datasource_environment_name.has_value());
  EXPECT_TRUE(f1.datasource_environment_color.has_value());
  EXPECT_EQ(favorite_json(f1).find(R"("navigation_metadata":{"a":2,"b":1})") != std::string::npos, true);
  const auto& f2 = (*favorites)[1];
  EXPECT_EQ(f2.datasource_environment_id, "env-gone");
  EXPECT_EQ(f2.datasource_environment_name, std::nullopt);
  EXPECT_TRUE(f2.navigation_metadata.is_null());
  EXPECT_EQ(f2.updated_at, "");
  const auto& f3 = (*favorites)[2];
  EXPECT_EQ(f3.datasource_environment_id, std::nullopt);
  EXPECT_EQ(f3.navigation_metadata, json::parse("[1]"));
}

// Selecting literals lets each row pick its SQLite storage class without going through a table.
// NULL reads as an empty text, while an integer, a real or a blob is an error that names the
// column.
TEST(FavoriteRows, NullTextReadsEmptyOtherClassesFail) {
  auto conn = testing::schema_db();
  const std::string base =
      "SELECT 'f' AS id, 'd' AS datasource_id, 'mysql' AS datasource_type, 'table' AS object_type, "
      "{name} AS object_name, 'p' AS object_path, {nav} AS navigation_metadata, 'c' AS created_at, "
      "'u' AS updated_at, 'D' AS datasource_name, NULL AS datasource_environment_id, "
      "NULL AS datasource_environment_name, NULL AS datasource_environment_color";
  // Each call fills a fresh copy of base. The lengths 6 and 5 are those of {name} and {nav}, so
  // renaming a placeholder means changing its length too.
  const auto sql = [&](const std::string& name, const std::string& nav) {
    std::string s = base;
    s.replace(s.find("{name}"), 6, name);
    s.replace(s.find("{nav}"), 5, nav);
    return s;
  };
  auto nulls = conn.fetch_all(sql("NULL", "NULL"));
  ASSERT_TRUE(nulls) << nulls.error();
  auto row = favorite_from_row(nulls->at(0));
  ASSERT_TRUE(row) << row.error();
  const Favorite f = favorite_from_favorite_row(std::move(row).value());
  EXPECT_EQ(f.object_name, "");
  EXPECT_TRUE(f.navigation_metadata.is_null());
  for (const std::string& bad : {std::string("5"), std::string("1.5"), std::string("x'00'")}) {
    auto rows = conn.fetch_all(sql(bad, "'null'"));
    ASSERT_TRUE(rows) << rows.error();
    auto r = favorite_from_row(rows->at(0));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("object_name"), std::string::npos) << r.error();
    auto list = favorites_from_rows({nulls->at(0), rows->at(0)});
    EXPECT_FALSE(list);  // the favourites list is read whole or not at all
  }
  // The row has an id, so reading gets past that column and the error names the next one,
  // datasource_id.
  auto missing = conn.fetch_all("SELECT 'f' AS id");
  ASSERT_TRUE(missing);
  auto r = favorite_from_row(missing->at(0));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("datasource_id"), std::string::npos) << r.error();
}

// Unknown members are passed over, which includes camelCase spellings: datasourceId does no harm
// beside datasource_id but cannot replace it. The metadata may be null but must be present, and an
// array needs exactly as many values as the record has fields.
TEST(FavoriteRequests, ObjectAndArrayForms) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> add = {
      {R"({"datasource_id":"d","datasource_type":"t","object_type":"o","object_name":"n","object_path":"p",)"
       R"("navigation_metadata":null,"datasourceId":"x"})",
       ""},
      {R"(["d","t","o","n","p",{"b":1}])", ""},
      {R"({"datasource_id":"d","datasource_type":"t","object_type":"o","object_name":"n","object_path":"p"})",
       "missing field `navigation_metadata`"},
      {R"({"datasourceId":"d","datasourceType":"t"})", "missing field `datasource_id`"},
      {R"(["d","t","o","n","p"])", "invalid length 5, expected struct AddFavoriteRequest with 6 elements"},
      {R"(["d","t","o","n","p",1,2])", "invalid length 7, expected fewer elements in array"},
      {R"({"datasource_id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"datasource_id":null})", "invalid type: null, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct AddFavoriteRequest"},
  };
  for (const auto& c : add) {
    auto r = vn::json::from_value<AddFavoriteRequest>(json::parse(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  auto arr = vn::json::from_value<AddFavoriteRequest>(json::parse(R"(["d","t","o","n","p",{"b":1,"a":0}])"));
  EXPECT_EQ(navigation_text(arr->navigation_metadata), R"({"a":0,"b":1})");
  // The array order is id, object name, object path, metadata. A null metadata is a real value
  // here and is turned into the text null.
  auto upd = vn::json::from_value<UpdateFavoriteRequest>(json::parse(R"(["f","n","p",null])"));
  ASSERT_TRUE(upd) << upd.error();
  EXPECT_EQ(navigation_text(upd->navigation_metadata), "null");
  auto short_upd = vn::json::from_value<UpdateFavoriteRequest>(json::parse(R"(["f","n","p"])"));
  ASSERT_FALSE(short_upd);
  EXPECT_EQ(short_upd.error(), "invalid length 3, expected struct UpdateFavoriteRequest with 4 elements");
  auto no_id = vn::json::from_value<UpdateFavoriteRequest>(json::parse(R"({"object_name":"n"})"));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error(), "missing field `id`");
}

}  // namespace
}  // namespace vn::records
