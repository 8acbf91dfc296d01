/*
 * Checks how JSON arguments become the record types, and the exact text of each refusal. Every
 * test parses a JSON text and hands the value to from_value, then compares either the decoded
 * record or, through a shared helper, the whole error message. The struct types can be read from
 * an object by key or from an array by position, so both forms appear. Because messages are
 * compared in full, any change of wording in the decoder shows up here.
 */
#include "records/arguments.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vn::records {
namespace {

using nlohmann::json;

// The type has to be named by the caller, as no parameter mentions it. The text must be
// well-formed JSON, since json::parse throws otherwise and the decoder is not reached. A failed
// ASSERT leaves only this helper; the calling test goes on with its next check.
template <class T>
void expect_error(const std::string& text, const std::string& error) {
  auto r = vn::json::from_value<T>(json::parse(text));
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error(), error) << text;
}

TEST(CreateDataSourceConfigValue, Decodes) {
  // Spaces in the name are kept, port 0 is accepted and a null username equals an absent one. The
  // key "environment_id" is not recognised, so its "e" is ignored and the field stays unset.
  auto minimal = vn::json::from_value<CreateDataSourceConfig>(json::parse(
      R"({"name":" n ","type":"mysql","host":"h","port":0,"environment_id":"e","username":null})"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(*minimal, (CreateDataSourceConfig{" n ", "mysql", "h", 0}));
  // Read by position: the sixth element is the password, the eighth the environment id. An empty
  // password stays an empty text and does not become absent, and 4294967295 is the largest port a
  // u32 can hold.
  auto full = vn::json::from_value<CreateDataSourceConfig>(
      json::parse(R"(["n","pg","h",4294967295,"u","","db","env-1","{\"a\":1}"])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->password, "");
  EXPECT_EQ(full->environment_id, "env-1");
  EXPECT_EQ(full->params, R"({"a":1})");
  auto nulls = vn::json::from_value<CreateDataSourceConfig>(
      json::parse(R"(["n","pg","h",1,null,null,null,null,null])"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, (CreateDataSourceConfig{"n", "pg", "h", 1}));
}

TEST(CreateDataSourceConfigValue, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Only the first entry names its type; the list's element type is deduced from it, which the
  // bare braces could not provide. Among the rows, {"host":1} shows that a wrong value is reported
  // before the missing `name`, and "Port" that keys are matched by exact case.
  for (const Case c : {
           Case{R"({"name":"n","type":"t","host":"h","port":"3306"})",
                R"(invalid type: string "3306", expected u32)"},
           {R"({"name":"n","type":"t","host":"h","port":3306.0})",
            "invalid type: floating point `3306.0`, expected u32"},
           {R"({"name":"n","type":"t","host":"h","port":4294967296})",
            "invalid value: integer `4294967296`, expected u32"},
           {R"({"name":"n","type":"t","host":"h","port":-1})", "invalid value: integer `-1`, expected u32"},
           {R"({"name":null,"type":"t","host":"h","port":1})", "invalid type: null, expected a string"},
           {R"({"name":"n","type":"t","host":"h","port":1,"params":{"a":1}})",
            "invalid type: map, expected a string"},
           {R"({"host":1})", "invalid type: integer `1`, expected a string"},
           {R"({})", "missing field `name`"},
           {R"({"name":"n"})", "missing field `type`"},
           {R"({"name":"n","type":"t","host":"h","Port":1})", "missing field `port`"},
           {R"(["n","t","h",1,null,null,null,null])",
            "invalid length 8, expected struct CreateDataSourceConfig with 9 elements"},
           {R"(["n","t","h",1,null,null,null,null,null,null])",
            "invalid length 10, expected fewer elements in array"},
           {R"("config")", R"(invalid type: string "config", expected struct CreateDataSourceConfig)"},
           {R"(true)", "invalid type: boolean `true`, expected struct CreateDataSourceConfig"},
       }) {
    expect_error<CreateDataSourceConfig>(c.text, c.error);
  }
}

TEST(AutoSyncConfigValue, DecodesAndRefuses) {
  // The time is kept as written: "3:00" is neither padded to "03:00" nor refused at this stage.
  auto ok = vn::json::from_value<AutoSyncConfig>(
      json::parse(R"({"fullSyncEnabled":true,"fullSyncTime":"3:00","retryCount":0})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (AutoSyncConfig{true, "3:00", 0}));
  expect_error<AutoSyncConfig>(R"({"fullSyncEnabled":true,"retryCount":1})", "missing field `fullSyncTime`");
  expect_error<AutoSyncConfig>(R"({"fullSyncEnabled":"true","fullSyncTime":"03:00","retryCount":1})",
                               R"(invalid type: string "true", expected a boolean)");
  // Null counts as absent only for optional fields; for a required flag it is an error and does
  // not read as false.
  expect_error<AutoSyncConfig>(R"({"fullSyncEnabled":null,"fullSyncTime":"03:00","retryCount":1})",
                               "invalid type: null, expected a boolean");
  expect_error<AutoSyncConfig>(R"({"fullSyncEnabled":true,"fullSyncTime":"03:00","retryCount":-1})",
                               "invalid value: integer `-1`, expected u32");
  // A number with a fraction is the wrong type, while -1 above is the right type with a value out
  // of range, hence the two different messages.
  expect_error<AutoSyncConfig>(R"({"fullSyncEnabled":true,"fullSyncTime":"03:00","retryCount":2.5})",
                               "invalid type: floating point `2.5`, expected u32");
  expect_error<AutoSyncConfig>(R"([true,"03:00"])",
                               "invalid length 2, expected struct AutoSyncConfig with 3 elements");
}

TEST(SearchFiltersValue, ListsAndFlag) {
  auto empty = vn::json::from_value<SearchFilters>(json::parse("{}"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, SearchFilters{});
  // Repeated entries are kept, and an empty list stays distinct from null: `[]` gives a list with
  // no elements, null gives no list.
  auto full = vn::json::from_value<SearchFilters>(json::parse(
      R"({"datasourceTypes":["mysql","mysql"],"objectTypes":[],"datasourceIds":null,"exactMatch":true})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->datasource_types, (std::vector<std::string>{"mysql", "mysql"}));
  EXPECT_EQ(full->object_types, std::vector<std::string>{});
  EXPECT_EQ(full->datasource_ids, std::nullopt);
  EXPECT_EQ(full->exact_match, true);
  expect_error<SearchFilters>(R"({"objectTypes":"redis_key"})",
                              R"(invalid type: string "redis_key", expected a sequence)");
  expect_error<SearchFilters>(R"({"objectTypes":[1]})", "invalid type: integer `1`, expected a string");
  expect_error<SearchFilters>(R"(5)", "invalid type: integer `5`, expected struct SearchFilters");
  // All fields are optional as keys, yet the array form still needs its five positions, so four
  // nulls are too few.
  expect_error<SearchFilters>(R"([null,null,null,null])",
                              "invalid length 4, expected struct SearchFilters with 5 elements");
}

TEST(ExportFormatValue, EnumeratedArgument) {
  // A variant can be given as a plain string or as a map with the variant as its one key and null
  // as the value.
  EXPECT_EQ(*vn::json::from_value<ExportFormat>(json::parse(R"("json")")), ExportFormat::json);
  EXPECT_EQ(*vn::json::from_value<ExportFormat>(json::parse(R"({"csv":null})")), ExportFormat::csv);
  expect_error<ExportFormat>(R"("JSON")", "unknown variant `JSON`, expected `json` or `csv`");
  expect_error<ExportFormat>(R"([])", "invalid type: sequence, expected string or map");
  // The number of keys decides: two valid variants together are refused with the same message as
  // the empty map below.
  expect_error<ExportFormat>(R"({"json":null,"csv":null})",
                             "invalid value: map, expected map with a single key");
  expect_error<ExportFormat>(R"({})", "invalid value: map, expected map with a single key");
  expect_error<ExportFormat>(R"(1)", "invalid type: integer `1`, expected string or map");
}

}  // namespace
}  // namespace vn::records
