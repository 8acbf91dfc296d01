/*
 * Holds the export file to exact texts in both directions: what the compact and pretty writers
 * produce, and what the reader accepts or refuses, including the wording and column of its errors.
 * Sample records are written, compared and read back for equality. Later tests enter below the
 * whole file, with parsed entries, lists of them and import options. The last one builds records
 * from database rows and attaches favourites to them as templates.
 */
#include "records/export_file.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "log/log.h"
#include "test_db.h"

namespace vn::records {
namespace {

using nlohmann::json;

// The two sources mark the ends of what a record can hold: bare has no optional value and no
// templates, full has two templates and a password with a quote to escape. The empty username in
// full is a value, not an absent one, so it must survive writing and reading as "".
ExportFile sample_file() {
  ExportFile f;
  f.version = "1.0";
  f.exported_at = "2024-05-01T10:00:00+08:00";
  ExportDataSource bare{"bare", "redis", "r.local", 6379, std::nullopt, std::nullopt, std::nullopt, {}};
  ExportDataSource full{"full", "mysql", "db", 3306, "", "p\"w", "shop", {}};
  // The keys stand as b then a, but nlohmann's json keeps object members sorted by key, so the
  // written text has a first.
  full.templates.push_back({"table", "orders", "shop/orders", json::parse(R"({"b":1,"a":[true,null]})")});
  full.templates.push_back({"view", "v", "shop/v", nullptr});
  f.datasources = {bare, full};
  return f;
}

// Absent optionals and an empty template list vanish from the text, so bare ends after its port.
// An empty username and null metadata are still written.
TEST(ExportFileWrite, CompactLeavesOutAbsentMembers) {
  EXPECT_EQ(export_file_text(sample_file()),
            R"({"version":"1.0","exportedAt":"2024-05-01T10:00:00+08:00","datasources":[)"
            R"({"name":"bare","type":"redis","host":"r.local","port":6379},)"
            R"({"name":"full","type":"mysql","host":"db","port":3306,"username":"","password":"p\"w",)"
            R"("database":"shop","templates":[{"objectType":"table","objectName":"orders",)"
            R"("objectPath":"shop/orders","navigationMetadata":{"a":[true,null],"b":1}},)"
            R"({"objectType":"view","objectName":"v","objectPath":"shop/v","navigationMetadata":null}]}]})");
}

// The connection parameters travel as a last member; the array form has no place for them, so
// its lengths stay as they were, and a reader that does not know the member passes over it.
TEST(ExportFileParams, TravelAsALastMemberOnly) {
  ExportFile f{"1.0", "t", {{"pg", "postgresql", "h", 5432, "u", "pw", "d", {}, "sslmode=verify-full"}}};
  const std::string text = export_file_text(f);
  // The match includes the closing brace, which pins params as the last member and shows that the
  // empty template list before it was left out.
  EXPECT_NE(text.find(R"("database":"d","params":"sslmode=verify-full"})"), std::string::npos) << text;
  auto back = read_export_file(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, f);
  struct Case {
    const char* entry;
    std::optional<std::string> params;
    bool reads;
  };
  // Null, and the array form without a ninth value, both read as no params. An object in its place
  // is an error and is not passed over as an unknown member would be.
  for (const Case& c : {Case{R"({"name":"a","type":"t","host":"h","port":1,"params":"x=1"})", "x=1", true},
                       Case{R"({"name":"a","type":"t","host":"h","port":1,"params":null})", std::nullopt, true},
                       Case{R"(["a","t","h",1,null,null,null,[]])", std::nullopt, true},
                       Case{R"({"name":"a","type":"t","host":"h","port":1,"params":{"x":1}})", std::nullopt,
                            false}}) {
    // The full name is needed because plain json here is nlohmann's type. This parser returns a
    // result that can be tested, where nlohmann's throws on bad text by default.
    auto value = vn::json::parse(c.entry);
    ASSERT_TRUE(value);
    auto read = read_export_data_source(*value);
    ASSERT_EQ(read.has_value(), c.reads) << c.entry;
    if (c.reads) {
      EXPECT_EQ(read->params, c.params) << c.entry;
    }
  }
}

// Each level adds two spaces, a space follows the colon and no newline ends the text. Empty
// containers stay on one line as [] or {}, also inside the metadata.
TEST(ExportFileWrite, PrettyIndentsByTwoSpaces) {
  ExportFile empty{"1.0", "t", {}};
  EXPECT_EQ(export_file_pretty(empty),
            "{\n  \"version\": \"1.0\",\n  \"exportedAt\": \"t\",\n  \"datasources\": []\n}");
  ExportFile one{"1.0", "t", {{"a", "mysql", "h", 1, std::nullopt, std::nullopt, std::nullopt, {}}}};
  one.datasources[0].templates.push_back({"table", "t", "db/t", json::parse(R"({"a":1,"e":{}})")});
  EXPECT_EQ(export_file_pretty(one),
            "{\n"
            "  \"version\": \"1.0\",\n"
            "  \"exportedAt\": \"t\",\n"
            "  \"datasources\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"type\": \"mysql\",\n"
            "      \"host\": \"h\",\n"
            "      \"port\": 1,\n"
            "      \"templates\": [\n"
            "        {\n"
            "          \"objectType\": \"table\",\n"
            "          \"objectName\": \"t\",\n"
            "          \"objectPath\": \"db/t\",\n"
            "          \"navigationMetadata\": {\n"
            "            \"a\": 1,\n"
            "            \"e\": {}\n"
            "          }\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(ExportFileRead, BothFormsReadBack) {
  const ExportFile f = sample_file();
  auto compact = read_export_file(export_file_text(f));
  ASSERT_TRUE(compact) << compact.error();
  EXPECT_EQ(*compact, f);
  auto pretty = read_export_file(export_file_pretty(f));
  ASSERT_TRUE(pretty) << pretty.error();
  EXPECT_EQ(*pretty, f);
}

// Space around the document and members with unknown names are passed over. Object and array
// entries may be mixed in one list, and the file itself may be an array of its three values.
TEST(ExportFileRead, LenientMembersAndForms) {
  auto r = read_export_file(
      R"( {"version":"1.0","exportedAt":"t","extra":{"deep":[1,2]},"datasources":[)"
      R"({"name":"a","type":"mysql","host":"h","port":70000,"username":null,"environmentId":"e"},)"
      R"(["b","pg","h",0,null,"pw",null],)"
      R"(["c","pg","h",1,null,null,null,[["table","t","p",null]]]]} )");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->datasources.size(), 3u);
  // The port is read as a full u32, so 70000 is kept although it lies above the TCP limit of
  // 65535. Port 0 in the second entry is accepted too.
  EXPECT_EQ(r->datasources[0].port, 70000u);
  EXPECT_EQ(r->datasources[0].username, std::nullopt);
  // An array entry may stop after its seventh value, the database, and then has no templates. With
  // six values it is refused, though the message speaks of 8 elements.
  EXPECT_TRUE(r->datasources[1].templates.empty());
  EXPECT_EQ(r->datasources[1].password, "pw");
  ASSERT_EQ(r->datasources[2].templates.size(), 1u);
  EXPECT_TRUE(r->datasources[2].templates[0].navigation_metadata.is_null());
  auto positional = read_export_file(R"(["1.0","t",[]])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->exported_at, "t");
}

// The entry is spliced in as it is and starts at column 50, after a 49-character opening, so an
// expected column is 49 plus the offset within the entry. The entry without host is 32 characters
// long, and its error stands at 49 + 32 = 81, its closing brace.
std::string file_with(const std::string& entry) {
  return R"({"version":"1.0","exportedAt":"t","datasources":[)" + entry + "]}";
}

TEST(ExportFileRead, ErrorsCarryReasonAndPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The port must be written as an integer: 3306.0 and 3e3 are refused although their values are
  // whole, and 3e3 is reported as 3000.0. Null is fine for username but not for templates, which
  // must be a list or be left out. A template array needs exactly 4 values, since its metadata may
  // be null but not missing.
  const std::vector<Case> cases = {
      {R"({"version":"1.0","datasources":[]})", "missing field `exportedAt` at line 1 column 34"},
      {R"({"version":"1.0","version":"1.0","exportedAt":"t","datasources":[]})",
       "duplicate field `version` at line 1 column 26"},
      {file_with(R"({"name":"a","type":"t","port":1})"), "missing field `host` at line 1 column 81"},
      {file_with(R"({"name":"a","type":"t","host":"h","port":"3306"})"),
       "invalid type: string \"3306\", expected u32 at line 1 column 96"},
      {file_with(R"({"name":"a","type":"t","host":"h","port":3306.0})"),
       "invalid type: floating point `3306.0`, expected u32 at line 1 column 96"},
      {file_with(R"({"name":"a","type":"t","host":"h","port":3e3})"),
       "invalid type: floating point `3000.0`, expected u32 at line 1 column 93"},
      {file_with(R"({"name":"a","type":"t","host":"h","port":-1})"),
       "invalid value: integer `-1`, expected u32 at line 1 column 92"},
      {file_with(R"({"name":"a","type":"t","host":"h","port":4294967296})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 100"},
      {file_with(R"({"name":"a","type":"t","host":"h","port":1,"templates":null})"),
       "invalid type: null, expected a sequence at line 1 column 108"},
      {file_with(
           R"({"name":"a","type":"t","host":"h","port":1,"templates":[{"objectType":"t","objectName":"n","objectPath":"p"}]})"),
       "missing field `navigationMetadata` at line 1 column 157"},
      {file_with(R"(["a","t","h",1,null,null])"),
       "invalid length 6, expected struct ExportDataSource with 8 elements at line 1 column 74"},
      {file_with(R"(["a","t","h",1,null,null,null,[],"x"])"),
       "invalid length 9, expected fewer elements in array at line 1 column 86"},
      {file_with(R"(["a","t","h",1,null,null,null,[["t","n","p"]]])"),
       "invalid length 3, expected struct ExportTemplateItem with 4 elements at line 1 column 93"},
      {file_with(R"(["a","t","h",1,null,null,null,[["t","n","p",null,{}]]])"),
       "invalid length 5, expected fewer elements in array at line 1 column 101"},
      {R"(["1.0","t"])", "invalid length 2, expected struct ExportFile with 3 elements at line 1 column 11"},
      {R"(["1.0","t",[],4])", "invalid length 4, expected fewer elements in array at line 1 column 16"},
      {R"("file")", "invalid type: string \"file\", expected struct ExportFile at line 1 column 6"},
      {R"({"version":"1.0","exportedAt":"t","datasources":[]} x)", "trailing characters at line 1 column 53"},
      {"{\"version\":\n1}", "invalid type: integer `1`, expected a string at line 2 column 1"},
      {"not json", "expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = read_export_file(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The text stops right after the colon, so the nested brackets become the metadata value. The
  // closing "}]}" then ends the template, the template list and the entry, and file_with ends the
  // rest.
  const std::string nav = R"([{"objectType":"t","objectName":"n","objectPath":"p","navigationMetadata":)";
  // The file's own five levels plus the carried value: 127 in all.
  auto ok_depth = read_export_file(file_with(R"({"name":"a","type":"t","host":"h","port":1,"templates":)" +
                                             nav + std::string(122, '[') + std::string(122, ']') + "}]}"));
  EXPECT_TRUE(ok_depth) << ok_depth.error();
  // One bracket more makes 5 + 123 = 128 levels, which is refused, so the limit counts the carried
  // metadata together with the levels around it.
  auto too_deep_nav =
      read_export_file(file_with(R"({"name":"a","type":"t","host":"h","port":1,"templates":)" + nav +
                                 std::string(123, '[') + std::string(123, ']') + "}]}"));
  ASSERT_FALSE(too_deep_nav);
  // With a start of 0, rfind can match only at the beginning, so this checks the prefix and leaves
  // the column open.
  EXPECT_EQ(too_deep_nav.error().rfind("recursion limit exceeded at line 1", 0), 0u) << too_deep_nav.error();
}

// A parsed value has no positions, so these messages end without line and column. Duplicates
// differ as well: the text reader refuses a repeated member, while here the last value stands.
// Names are matched with case, so Name does not serve as name.
TEST(ExportDataSourceValue, ParsedEntriesFollowTheSameRules) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The first problem found ends the reading: the entry with a numeric host and no port reports
  // the host's type, not the missing port. 4294967295 is the largest port that fits.
  const std::vector<Case> cases = {
      {R"({"name":"a","type":"t","host":"h","port":1,"name":"b"})", ""},  // the last value wins
      {R"({"Name":"a","type":"t","host":"h","port":1})", "missing field `name`"},
      {R"({"name":"a","type":"t","host":1})", "invalid type: integer `1`, expected a string"},
      {R"(["a","t","h",4294967295,null,null,null])", ""},
      {R"(["a","t","h",1,null,null,null,[],9])", "invalid length 9, expected fewer elements in array"},
      {R"(["a","t","h"])", "invalid length 3, expected struct ExportDataSource with 8 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct ExportDataSource"},
      {R"({"name":"a","type":"t","host":"h","port":1,"templates":[["t","n","p",null,1]]})",
       "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto value = vn::json::parse(c.text);
    ASSERT_TRUE(value) << value.error();
    auto r = read_export_data_source(*value);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  auto last =
      read_export_data_source(*vn::json::parse(R"({"name":"a","type":"t","host":"h","port":1,"name":"b"})"));
  EXPECT_EQ(last->name, "b");
}

// The second entry lacks its host, and that fails the whole list although the other two read. The
// error is a code followed by the entry's own message, without saying which entry it was. An empty
// list is a success with no sources.
TEST(ImportedList, FirstBadEntryFailsTheList) {
  const std::vector<json> entries = {json::parse(R"({"name":"a","type":"t","host":"h","port":1})"),
                                     json::parse(R"({"name":"b","type":"t","port":1})"),
                                     json::parse(R"({"name":"c","type":"t","host":"h","port":1})")};
  auto r = decode_imported_data_sources(entries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DATASOURCE_PARSE_FAILED: missing field `host`");
  auto fine = decode_imported_data_sources({entries[0], entries[2]});
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(fine->size(), 2u);
  EXPECT_TRUE(decode_imported_data_sources({})->empty());
}

// The strategy is a plain word, or a map whose single key is the word and whose value is null. So
// {"skip":1} fails for its value and two keys fail for their number. Words are matched with case,
// and there is no default: an empty object is an error.
TEST(ImportOptionsValue, StrategyAsTextOrOneKeyMap) {
  struct Case {
    std::string text;
    std::string error;
    ConflictStrategy strategy = ConflictStrategy::skip;
  };
  const std::vector<Case> cases = {
      {R"({"conflictStrategy":"skip"})", "", ConflictStrategy::skip},
      {R"({"conflictStrategy":"rename","x":1})", "", ConflictStrategy::rename},
      {R"({"conflictStrategy":{"overwrite":null}})", "", ConflictStrategy::overwrite},
      {R"(["overwrite"])", "", ConflictStrategy::overwrite},
      {R"({"conflictStrategy":"Skip"})",
       "unknown variant `Skip`, expected one of `skip`, `overwrite`, `rename`"},
      {R"({"conflictStrategy":"ignore"})",
       "unknown variant `ignore`, expected one of `skip`, `overwrite`, `rename`"},
      {R"({"conflictStrategy":null})", "invalid type: null, expected string or map"},
      {R"({"conflictStrategy":{"skip":null,"rename":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"conflictStrategy":{"skip":1}})", "invalid type: integer `1`, expected unit"},
      {R"({})", "missing field `conflictStrategy`"},
      {R"([])", "invalid length 0, expected struct ImportOptions with 1 element"},
  };
  for (const auto& c : cases) {
    auto r = vn::json::from_value<ImportOptions>(json::parse(c.text));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->conflict_strategy, c.strategy) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(ExportFromRows, RecordsAndTemplatesFromTheDatabase) {
  auto conn = testing::schema_db();
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO datasources (id, name, type, host, port, password) VALUES ('1', 'same', 'mysql', 'h1', 1, "
      "'pw');"
      "INSERT INTO datasources (id, name, type, host, port) VALUES ('2', 'same', 'mysql', 'h2', 2);"
      "INSERT INTO datasources (id, name, type, host, port) VALUES ('3', 'other', 'redis', 'h3', 3);"
      "INSERT INTO favorites (id, datasource_id, datasource_type, object_type, object_name, object_path, "
      "  navigation_metadata, created_at) VALUES "
      "  ('f1', '1', 'mysql', 'table', 't1', 'db/t1', '{\"b\":1,\"a\":2}', '1'),"
      "  ('f2', '2', 'mysql', 'table', 't2', 'db/t2', 'not json', '2'),"
      "  ('f3', '3', 'redis', 'key', 'k', '0/k', '', '3');"));
  // The order by id puts sources 1, 2 and 3 at records[0], records[1] and records[2], which the
  // checks by index below depend on.
  auto source_rows = conn.fetch_all(
      "SELECT id, name, type, host, port, username, password, database "
      "FROM datasources ORDER BY id");
  ASSERT_TRUE(source_rows) << source_rows.error();
  std::vector<ExportDataSource> records;
  for (const auto& row : *source_rows) {
    auto r = export_record_from_row(row);
    ASSERT_TRUE(r) << r.error();
    records.push_back(std::move(r).value());
  }
  EXPECT_EQ(records[0].password, "pw");
  EXPECT_EQ(records[1].username, std::nullopt);
  // The rows carry the source's name but no id, so the name is all that links a template to its
  // record. f1 and f2 belong to different sources that are both called same, and therefore end up
  // in one group of two, in created_at order.
  auto fav_rows = conn.fetch_all(
      "SELECT f.object_type, f.object_name, f.object_path, f.navigation_metadata, "
      "ds.name AS datasource_name FROM favorites f JOIN datasources ds "
      "ON f.datasource_id = ds.id ORDER BY f.created_at");
  ASSERT_TRUE(fav_rows) << fav_rows.error();
  std::vector<OwnedTemplateItem> items;
  for (const auto& row : *fav_rows) {
    auto item = template_item_from_favourite_row(row);
    ASSERT_TRUE(item) << item.error();
    items.push_back(std::move(item).value());
  }
  // The capture must exist before attach_templates runs, or the log lines checked at the end would
  // be missed.
  log::ScopedCapture capture;
  attach_templates(records, group_templates(std::move(items)), true);
  ASSERT_EQ(records[0].templates.size(), 2u);  // the first of two same-named sources takes the group
  EXPECT_EQ(records[0].templates[0].navigation_metadata, json::parse(R"({"a":2,"b":1})"));
  EXPECT_TRUE(records[0].templates[1].navigation_metadata.is_null());  // not JSON
  EXPECT_TRUE(records[1].templates.empty());
  ASSERT_EQ(records[2].templates.size(), 1u);
  EXPECT_TRUE(records[2].templates[0].navigation_metadata.is_null());  // empty text
  EXPECT_TRUE(capture.sink().contains("[Bundle] export ds: name=same, templates=2"));
  EXPECT_TRUE(capture.sink().contains("[Bundle] export ds: name=other, templates=1"));
}

}  // namespace
}  // namespace vn::records
