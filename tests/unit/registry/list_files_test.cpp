#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "json/record.h"
#include "log/log.h"
#include "registry/bundle.h"
#include "registry/export.h"
#include "registry/input_file.h"
#include "registry/list_files.h"
#include "registry/store.h"

namespace vn::registry::testing {
namespace {

std::string error_of(const Result<EntryList>& r) {
  return r ? std::string("<ok>") : r.error();
}

TEST(CsvList, HeaderAndFileErrors) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"", "CSV_EMPTY"},
      {"# comment\n\n   \n  # more\n", "CSV_EMPTY"},
      {"name,type,host\nA,t,h\n", "CSV_MISSING_COLUMN: port"},
      {"type,port\n", "CSV_MISSING_COLUMN: name"},
      {"\xEF\xBB\xBFname,type,host,port\nA,t,h,1\n", "CSV_MISSING_COLUMN: name"},
      {"\xEF\xBB\xBF# comment\nname,type,host,port\n", "CSV_MISSING_COLUMN: name"},
      {"\"name\",type,host,port\n", "CSV_MISSING_COLUMN: name"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse_data_source_csv(c.text)), c.expected) << c.text;
}

TEST(CsvList, FieldsQuotesAndPorts) {
  const std::string text =
      "# Data Source Import Template\r\n"
      "#\n"
      "Host , NAME ,type,Port,extra,username,name\r\n"
      "h1,\"Prod, EU\",mysql,+3306,x,,ignored\r\n"
      "h2,\"say \"\"hi\"\"\",t,3306.0\n"
      "h3,a\"b,c\"d,t,-1\n"
      "h4,only,three\n"
      "\n"
      "h5,#hash,t,4294967296\n"
      "h6,\"  kept  \" ,t,70000\n"
      "h7,\"two\nlines\",t,1,,bob\n";
  auto entries = take(parse_data_source_csv(text));
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].name, "Prod, EU");
  EXPECT_EQ(entries[0].host, "h1");
  EXPECT_EQ(entries[0].port, 3306u);
  EXPECT_EQ(entries[0].username, std::nullopt) << "an empty field is absent";
  EXPECT_EQ(entries[1].name, "say \"hi\"");
  EXPECT_EQ(entries[1].port, 0u);
  EXPECT_EQ(entries[2].name, "ab,cd") << "a quote may open inside a field";
  EXPECT_EQ(entries[2].port, 0u);
  EXPECT_EQ(entries[3].name, "#hash");
  EXPECT_EQ(entries[3].port, 0u);
  EXPECT_EQ(entries[4].name, "  kept  ") << "blanks inside quotes are data";
  EXPECT_EQ(entries[4].port, 70000u);
  EXPECT_EQ(entries[5].name, "two\nlines") << "a quoted field keeps its line feed";
  EXPECT_EQ(entries[5].username, std::optional<std::string>("bob"));
}

// A quote that does not close its field runs to the end of its own line; only a quote that
// closes the field it opened keeps line feeds. Carriage returns around quotes never throw.
TEST(CsvList, StrayQuotesTakeNoLaterLine) {
  const std::string head = "name,type,host,port\n";
  struct Case {
    std::string body;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"\"A,mysql,h,1\nB,mysql,h,2\nC,mysql,h,3\n", {"B", "C"}},  // left open to the end
      {"A,\"mysql,h,1\nB,mysql,h,2\n", {"B"}},
      {"\"A,mysql,h,1\nB,mysql,h,2\nC,mysql,h\"x\",3\n", {"B", "C"}},  // closed inside a field
      {"\"A\nA2\",mysql,h,1\nB,mysql,h,2\n", {"A\nA2", "B"}},          // closed at a field end
      {"\"A\r\nA2\"  \r\nB,mysql,h,2\n", {"B"}},  // one field, dropped; the next line stays
      {"ab\r\"\n", {}},
      {"ab\r\"\nB,t,h,1", {"B"}},
      {"x,\"\r\"\r\n\"\"\"\r\n,t,h,1\r", {""}},
  };
  for (const auto& c : cases) {
    auto entries = take(parse_data_source_csv(head + c.body));
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, c.names) << c.body;
  }
  // Every fifth line with a stray quote: every line is still an entry.
  std::string many = head;
  for (int i = 0; i < 1000; ++i) many += (i % 5 == 0 ? "\"n" : "n") + std::to_string(i) + ",mysql,h,1\n";
  auto entries = take(parse_data_source_csv(many));
  EXPECT_EQ(entries.size(), 800u) << "a line whose quote eats its commas has one field and is dropped";
}

TEST(JsonList, Shapes) {
  struct Case {
    std::string text, expected;
  };
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const Case cases[] = {
      {"{}", "JSON_INVALID_FORMAT"},
      {"\"x\"", "JSON_INVALID_FORMAT"},
      {"null", "JSON_INVALID_FORMAT"},
      {"{\"datasources\":{}}", "JSON_DATASOURCES_NOT_ARRAY"},
      {"[{\"name\":\"a\"}]", "DATASOURCE_PARSE_FAILED: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(parse_data_source_json(c.text)).substr(0, c.expected.size()), c.expected) << c.text;
  }
  for (const std::string& bad : {std::string("name,type\n"), deep, std::string("\xEF\xBB\xBF[]")}) {
    EXPECT_EQ(error_of(parse_data_source_json(bad)).rfind("JSON_PARSE_FAILED: ", 0), 0u)
        << error_of(parse_data_source_json(bad));
  }
  EXPECT_TRUE(take(parse_data_source_json("[]")).empty());
  auto list = take(parse_data_source_json(
      R"({"version":"1.0","datasources":[{"name":"A","type":"t","host":"h","port":1,"templates":[)"
      R"({"objectType":"table","objectName":"x","objectPath":"db/x","navigationMetadata":{"k":1}}]}]})"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].templates.size(), 1u);
}

// The list as the generic reading gives it: the whole text as one generic value, then decoded.
Result<EntryList> generic_reading(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return errf("JSON_PARSE_FAILED: {}", value.error());
  using Array = nlohmann::json::array_t;
  if (value->is_array()) return records::decode_imported_data_sources(value->get_ref<const Array&>());
  if (!value->is_object() || !value->contains("datasources")) return err("JSON_INVALID_FORMAT");
  const nlohmann::json& list = value->at("datasources");
  if (!list.is_array()) return err("JSON_DATASOURCES_NOT_ARRAY");
  return records::decode_imported_data_sources(list.get_ref<const Array&>());
}

std::string outcome(const Result<EntryList>& r) {
  if (!r) return r.error();
  std::string out = "ok";
  for (const auto& e : *r) {
    out += " " + e.name + "/" + e.password.value_or("-");
    for (const auto& t : e.templates) out += " " + t.navigation_metadata.dump();
  }
  return out;
}

// Entries are read from the text into their records directly; whatever the text holds, the
// answer is the generic reading's: its errors (a syntax error anywhere before an entry's own,
// no positions in an entry's), and its values where a key repeats (the last one counts).
TEST(JsonList, DirectReadingAnswersAsTheGenericReading) {
  const std::string a = R"({"name":"a","type":"t","host":"h","port":1})";
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"[" + a + "," + a + "]", "ok a/- a/-"},
      {R"([["a","t","h",1,null,"pw",null]])", "ok a/pw"},
      {R"([{"name":"x","name":"b","type":"t","host":"h","port":1}])", "ok b/-"},
      {R"({"datasources":"x","other":[1,{"k":null}],"datasources":[)" + a + "]}", "ok a/-"},
      {R"([{"name":"a","type":"t","host":"h","port":1,"templates":[{"objectType":"t","objectName":"n",)"
       R"("objectPath":"p","navigationMetadata":{"k":1,"k":[2]}}]}])",
       R"(ok a/- {"k":[2]})"},
      {R"({"datasources":[)" + a + R"(],"datasources":7})", "JSON_DATASOURCES_NOT_ARRAY"},
      {R"([{"name":1,"type":"t","host":"h","port":1},{])", "JSON_PARSE_FAILED: key must be a string"},
      {R"([{"name":"a","type":"t","host":"h","port":1,"x":1e400}])",
       "JSON_PARSE_FAILED: number out of range"},
      {R"({"x":[-1e999],"datasources":[]})", "JSON_PARSE_FAILED: number out of range"},
      {R"([{"name":"a","type":"t","host":"h","port":1,"x":"\udc00"}])",
       "JSON_PARSE_FAILED: lone leading surrogate in hex escape"},
      {"[" + a + "] x", "JSON_PARSE_FAILED: trailing characters"},
      {R"([{"name":"a","type":"t","host":"h","port":-1}])",
       "DATASOURCE_PARSE_FAILED: invalid value: integer `-1`, expected u32"},
      {"[" + a + R"(,{"name":"b"}])", "DATASOURCE_PARSE_FAILED: missing field `type`"},
      {"[" + a + R"(,["b","t","h",1,null,null,null,[],5]])",
       "DATASOURCE_PARSE_FAILED: invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    const std::string got = outcome(parse_data_source_json(c.text));
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.text;
    EXPECT_EQ(got, outcome(generic_reading(c.text))) << c.text;
  }
}

class ImportTest : public RegistryFixture {
 protected:
  records::ImportResult import(const std::string& file, const std::string& content,
                               records::ConflictStrategy s) {
    return take(
        run(import_data_source_list(ctx_, write_file(file, content).string(), records::ImportOptions{s})));
  }
  void store(const std::string& id, const std::string& name) {
    ASSERT_TRUE(pool_->execute(
        "INSERT INTO datasources (id, name, type, host, port) VALUES (?, ?, 'mysql', 'h', 1)", {id, name}));
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& row : take(pool_->fetch_all("SELECT name FROM datasources ORDER BY name"))) {
      out.push_back(*row.text("name"));
    }
    return out;
  }
};

TEST_F(ImportTest, FileErrorsChangeNothing) {
  store("keep", "Keep");
  struct Case {
    std::string file, content, expected;
  };
  const Case cases[] = {
      {"empty.csv", "", "CSV_EMPTY"},
      {"header.csv", "name,type,host,port\n", "NO_DATASOURCES_IN_FILE"},
      {"bin.json", std::string("\x00\xff\xfe", 3), "READ_FILE_FAILED: stream did not contain valid UTF-8"},
      {"list.txt", "name,type,host,port\nA,t,h,1\n", "JSON_PARSE_FAILED: "},
      {"empty.json", "{\"datasources\":[]}", "NO_DATASOURCES_IN_FILE"},
  };
  for (const auto& c : cases) {
    auto r = run(import_data_source_list(ctx_, write_file(c.file, c.content).string(), {}));
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().substr(0, c.expected.size()), c.expected) << r.error();
  }
  auto missing = run(import_data_source_list(ctx_, (dir_ / "none.json").string(), {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "READ_FILE_FAILED: No such file or directory (os error 2)");
  EXPECT_EQ(names(), std::vector<std::string>{"Keep"});
}

// Whatever the path names, the four file commands answer READ_FILE_FAILED with the system's
// text, and nothing but a regular file within the cap is read.
TEST_F(ImportTest, ReadFailuresOfEveryFileCommand) {
  fs::create_directories(dir_ / "folder.csv");
  const fs::path fifo = dir_ / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir_ / "big.csv";
  std::ofstream(big).close();
  fs::resize_file(big, kMaxInputFileBytes + 1);  // sparse: nothing is written
  struct Case {
    std::string path, expected;
  };
  const Case cases[] = {
      {(dir_ / "folder.csv").string(), "READ_FILE_FAILED: Is a directory (os error 21)"},
      {"/dev/zero", "READ_FILE_FAILED: not a regular file"},
      {fifo.string(), "READ_FILE_FAILED: not a regular file"},
      {big.string(), "READ_FILE_FAILED: file is larger than 256 MiB"},
      {(dir_ / "none.csv").string(), "READ_FILE_FAILED: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto preview = run(preview_import_file(ctx_, c.path));
    auto imported = run(import_data_source_list(ctx_, c.path, {}));
    auto bundle_preview = run(preview_team_bundle(c.path, "secret"));
    auto bundle_import = run(import_team_bundle(ctx_, c.path, "secret", {}));
    EXPECT_EQ(preview ? "<ok>" : preview.error(), c.expected);
    EXPECT_EQ(imported ? "<ok>" : imported.error(), c.expected);
    EXPECT_EQ(bundle_preview ? "<ok>" : bundle_preview.error(), c.expected);
    EXPECT_EQ(bundle_import ? "<ok>" : bundle_import.error(), c.expected);
  }
}

TEST_F(ImportTest, StrategiesOnTwoEntriesOfOneName) {
  const std::string csv = "name,type,host,port\nB,mysql,h1,1\nb,mysql,h2,2\n";
  auto skip = import("s.CSV", csv, records::ConflictStrategy::skip);
  EXPECT_EQ(skip.imported_count, 1u);
  EXPECT_EQ(skip.details[1].status, "skipped");
  EXPECT_EQ(skip.details[1].message, std::optional<std::string>("NAME_CONFLICT_SKIPPED"));
  ASSERT_TRUE(pool_->execute("DELETE FROM datasources"));

  auto rename = import("r.csv", csv, records::ConflictStrategy::rename);
  EXPECT_EQ(rename.details[1].status, "renamed");
  EXPECT_EQ(rename.details[1].new_name, std::optional<std::string>("b (1)"));
  EXPECT_EQ(names(), (std::vector<std::string>{"B", "b (1)"}));
  ASSERT_TRUE(pool_->execute("DELETE FROM datasources"));

  // The second entry must not delete the first one stored by this same import.
  auto overwrite = import("o.csv", csv, records::ConflictStrategy::overwrite);
  EXPECT_EQ(overwrite.imported_count, 1u);
  EXPECT_EQ(overwrite.details[0].status, "imported");
  EXPECT_EQ(overwrite.details[1].status, "skipped");
  EXPECT_EQ(names(), std::vector<std::string>{"B"});
}

// Another import of the same list (a second click, a second process) holds the write lock
// with its rows not yet committed when this one starts; it commits while this one waits for
// the lock. The names in use are those after that commit, under every strategy.
TEST_F(ImportTest, AnImportCommittedWhileThisOneWaitsIsSeen) {
  struct Case {
    records::ConflictStrategy strategy;
    std::uint32_t imported, skipped;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {records::ConflictStrategy::skip, 1, 2, {"A", "B", "C"}},
      {records::ConflictStrategy::overwrite, 3, 0, {"A", "B", "C"}},
      {records::ConflictStrategy::rename, 3, 0, {"A", "A (1)", "B", "B (1)", "C"}},
  };
  const fs::path list = write_file("twice.csv", "name,type,host,port\nA,mysql,h,1\nB,mysql,h,1\nC,mysql,h,1\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.strategy));
    ASSERT_TRUE(pool_->execute("DELETE FROM datasources"));
    // The waiting import's lock wait lets the other one commit.
    struct Holder {
      database::Connection* conn = nullptr;
      bool committed = false;
    } holder;
    database::DatabaseOptions options;
    options.start_maintenance = false;
    options.after_connect = [&holder](database::Connection& conn) {
      sqlite3_busy_handler(
          conn.raw(),
          [](void* arg, int) -> int {
            auto* h = static_cast<Holder*>(arg);
            if (h->conn == nullptr) return 0;
            if (!h->committed) h->committed = static_cast<bool>(h->conn->execute_batch("COMMIT;"));
            return h->committed ? 1 : 0;
          },
          &holder);
    };
    database::DatabaseState waiting_state;
    ASSERT_TRUE(run(database::init_database(waiting_state, *paths_, options)));
    auto other = take(database::Connection::open(dir_ / "data" / "data.db", database::OpenMode::read_write));
    ASSERT_TRUE(other.execute_batch(
        "BEGIN IMMEDIATE; INSERT INTO datasources (id, name, type, host, port) VALUES "
        "('o-a', 'A', 'mysql', 'h', 1), ('o-b', 'B', 'mysql', 'h', 1);"));
    holder.conn = &other;
    Context waiting = ctx_;
    waiting.database = &waiting_state;
    auto r = take(run(import_data_source_list(waiting, list.string(), records::ImportOptions{c.strategy})));
    EXPECT_TRUE(holder.committed);
    EXPECT_EQ(r.imported_count, c.imported);
    EXPECT_EQ(r.skipped_count, c.skipped);
    EXPECT_EQ(names(), c.names);
  }
}

TEST_F(ImportTest, RenameCountsPastTakenNames) {
  store("1", "A");
  store("2", "a (1)");
  auto r =
      import("r.json", R"([{"name":"A","type":"t","host":"h","port":1}])", records::ConflictStrategy::rename);
  ASSERT_EQ(r.details.size(), 1u);
  EXPECT_EQ(r.details[0].status, "renamed");
  EXPECT_EQ(r.details[0].message, std::optional<std::string>("RENAMED_TO: A (2)"));
  EXPECT_EQ(json::to_text(r.details[0]).find("\"newName\":\"A (2)\"") != std::string::npos, true);
}

TEST_F(ImportTest, OverwriteUsesTheSameFoldingAndKeepsTheOldSourceOnFailure) {
  store("old", "ÉTÉ");
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO favorites (id, datasource_id, datasource_type, object_type, object_name, object_path, "
      "navigation_metadata) VALUES ('f', 'old', 'mysql', 'table', 't', 'db/t', 'null')"));
  auto r = import("o.json", R"([{"name":"été","type":"t","host":"h","port":1}])",
                  records::ConflictStrategy::overwrite);
  EXPECT_EQ(r.details[0].status, "imported");
  EXPECT_EQ(names(), std::vector<std::string>{"été"}) << "the conflict found is the one replaced";
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorites"), 0) << "the old source's favourites went with it";

  // An insert that fails leaves the source it would have replaced.
  ASSERT_TRUE(
      pool_->execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON datasources WHEN NEW.host = 'fail' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto failed = import("f.json", R"([{"name":"ÉTÉ","type":"t","host":"fail","port":1}])",
                       records::ConflictStrategy::overwrite);
  EXPECT_EQ(failed.failed_count, 1u);
  EXPECT_EQ(failed.details[0].message->rfind("IMPORT_FAILED: ", 0), 0u);
  EXPECT_EQ(names(), std::vector<std::string>{"été"});
}

// A CSV list carries no `params`: overwriting a source from one keeps the TLS settings the source
// was saved with, as an update without them does. A JSON entry that has them replaces them.
TEST_F(ImportTest, OverwriteWithoutParamsKeepsTheStoredOnes) {
  struct Case {
    std::string file, content;
    std::string params;  // stored afterwards
  };
  const Case cases[] = {
      {"o.csv", "name,type,host,port\npg,postgresql,h2,5433\n", "sslmode=verify-full"},
      {"o.json", R"([{"name":"PG","type":"postgresql","host":"h2","port":5433}])", "sslmode=verify-full"},
      {"n.json", R"([{"name":"pg","type":"postgresql","host":"h2","port":5433,"params":null}])",
       "sslmode=verify-full"},
      {"p.json", R"([{"name":"pg","type":"postgresql","host":"h2","port":5433,"params":"sslmode=require"}])",
       "sslmode=require"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(pool_->execute("DELETE FROM datasources"));
    // Two stored sources of the one folded name: the one with params gives them.
    ASSERT_TRUE(pool_->execute(
        "INSERT INTO datasources (id, name, type, host, port, params) VALUES ('a', 'PG', 'postgresql', 'h', "
        "5432, NULL), ('b', 'pg', 'postgresql', 'h', 5432, 'sslmode=verify-full')"));
    auto r = import(c.file, c.content, records::ConflictStrategy::overwrite);
    ASSERT_EQ(r.imported_count, 1u) << c.file;
    EXPECT_EQ(column("SELECT host || ' ' || params FROM datasources"), "h2 " + c.params) << c.file;
    EXPECT_EQ(count("SELECT COUNT(*) FROM datasources"), 1) << c.file;
  }
  // A new source from the list gets none.
  ASSERT_TRUE(pool_->execute("DELETE FROM datasources"));
  EXPECT_EQ(
      import("new.csv", "name,type,host,port\npg,postgresql,h,1\n", records::ConflictStrategy::overwrite)
          .imported_count,
      1u);
  EXPECT_EQ(column("SELECT params FROM datasources"), "<null>");
}

// Entries are written many to a transaction. When that transaction cannot commit, the entries
// are run again one transaction each and every one ends as it would alone: the overwrites that
// can commit replace their sources once, the one that cannot keeps the source it would have
// replaced, and the result names the rows that are stored.
TEST_F(ImportTest, BatchThatCannotCommitIsReplayedEntryByEntry) {
  store("old-a", "A");
  store("old-bad", "Bad");
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO favorites (id, datasource_id, datasource_type, object_type, object_name, object_path, "
      "navigation_metadata) VALUES ('f', 'old-a', 'mysql', 'table', 't', 'db/t', 'null')"));
  // A row that breaks a deferred foreign key only at COMMIT: each statement succeeds.
  ASSERT_TRUE(pool_->execute_batch(
      "CREATE TABLE import_guard (ref TEXT REFERENCES datasources(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER dangle AFTER INSERT ON datasources WHEN NEW.host = 'dangling' "
      "BEGIN INSERT INTO import_guard VALUES ('no-such-source'); END;"));
  auto r = import("replay.json",
                  R"([{"name":"a","type":"mysql","host":"h","port":1},)"
                  R"({"name":"Bad","type":"mysql","host":"dangling","port":2},)"
                  R"({"name":"New","type":"mysql","host":"h","port":3}])",
                  records::ConflictStrategy::overwrite);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.imported_count, 2u);
  EXPECT_EQ(r.failed_count, 1u);
  ASSERT_EQ(r.details.size(), 3u);
  EXPECT_EQ(r.details[0].status, "imported");
  EXPECT_EQ(r.details[1].status, "failed");
  EXPECT_EQ(r.details[1].message->rfind("IMPORT_FAILED: ", 0), 0u) << *r.details[1].message;
  EXPECT_EQ(r.details[2].status, "imported");
  EXPECT_EQ(names(), (std::vector<std::string>{"Bad", "New", "a"}));
  EXPECT_EQ(column("SELECT id FROM datasources WHERE name = 'Bad'"), "old-bad");
  EXPECT_EQ(column("SELECT id FROM datasources WHERE name = 'a'"), *r.details[0].id);
  EXPECT_EQ(column("SELECT id FROM datasources WHERE name = 'New'"), *r.details[2].id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorites"), 0) << "the replaced source's favourites went with it";
  EXPECT_EQ(count("SELECT COUNT(*) FROM import_guard"), 0);
}

// The entries of a file share one transaction. An entry whose insert fails fails alone: the
// entries around it keep their outcomes, whether its failure undid only its own statement or
// the whole transaction (the entries are then run again one transaction each).
TEST_F(ImportTest, AFailingEntryLeavesTheOthersOfItsTransaction) {
  ASSERT_TRUE(
      pool_->execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON datasources WHEN NEW.host = 'abort' "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                           "CREATE TRIGGER undo_all BEFORE INSERT ON datasources WHEN NEW.host = 'rollback' "
                           "BEGIN SELECT RAISE(ROLLBACK, 'undone'); END;"));
  for (const std::string host : {"abort", "rollback"}) {
    ASSERT_TRUE(pool_->execute("DELETE FROM datasources"));
    store("old-c", "C");
    auto r =
        import("middle.json",
               R"([{"name":"A","type":"mysql","host":"h","port":1,"password":"pw","templates":[)"
               R"({"objectType":"table","objectName":"x","objectPath":"db/x","navigationMetadata":null}]},)"
               R"({"name":"B","type":"mysql","host":")" +
                   host +
                   R"(","port":2},)"
                   R"({"name":"c","type":"mysql","host":"h","port":3}])",
               records::ConflictStrategy::overwrite);
    ASSERT_EQ(r.details.size(), 3u) << host;
    EXPECT_EQ(r.imported_count, 2u) << host;
    EXPECT_EQ(r.details[0].status, "imported") << host;
    EXPECT_EQ(r.details[1].status, "failed") << host;
    EXPECT_EQ(r.details[1].message->rfind("IMPORT_FAILED: ", 0), 0u) << *r.details[1].message;
    EXPECT_NE(r.details[1].message->find(host == "abort" ? "refused" : "undone"), std::string::npos)
        << *r.details[1].message;
    EXPECT_EQ(r.details[2].status, "imported") << host;
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "c"})) << host;
    EXPECT_EQ(column("SELECT id FROM datasources WHERE name = 'c'"), *r.details[2].id) << host;
    EXPECT_EQ(count("SELECT COUNT(*) FROM favorites"), 1) << host;
    auto stored = take(run(fetch_data_source_with_password(ctx_, *r.details[0].id)));
    EXPECT_EQ(stored->password, std::optional<std::string>("pw")) << host;
  }
}

// The import's own inserts skip the table's CHECK constraints; every connection of the pool
// has them again afterwards, after an import that stored its entries and after one that failed.
TEST_F(ImportTest, ChecksHoldAgainOnEveryConnectionAfterAnImport) {
  auto stored = import("ok.json", R"([{"name":"A","type":"mysql","host":"h","port":1}])",
                       records::ConflictStrategy::skip);
  EXPECT_EQ(stored.imported_count, 1u);
  ASSERT_TRUE(
      pool_->execute_batch("CREATE TRIGGER refuse BEFORE INSERT ON datasources "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto failed = import("failed.json", R"([{"name":"B","type":"mysql","host":"h","port":1}])",
                       records::ConflictStrategy::skip);
  EXPECT_EQ(failed.failed_count, 1u);
  ASSERT_TRUE(pool_->execute_batch("DROP TRIGGER refuse"));

  std::vector<database::PooledConnection> all;
  for (std::uint32_t i = 0, open = pool_->stats().open; i < open; ++i)
    all.push_back(take(pool_->acquire_blocking()));
  ASSERT_FALSE(all.empty());
  for (auto& c : all) {
    EXPECT_EQ(take(c->fetch_one_int("PRAGMA ignore_check_constraints")), 0);
    auto refused = c->execute("UPDATE datasources SET status = 'bogus'");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("CHECK constraint failed"), std::string::npos) << refused.error();
  }
}

TEST_F(ImportTest, ValidationFavouritesAndPasswords) {
  log::ScopedCapture capture;
  store("old", "Bad");
  auto r = import(
      "v.json",
      R"([{"name":"Bad","type":"t","host":"h","port":70000},)"
      R"({"name":"Good","type":"mysql","host":"h","port":3306,"password":"pw","templates":[)"
      R"({"objectType":"table","objectName":"x","objectPath":"db/x","navigationMetadata":{"b":1,"a":null}},)"
      R"({"objectType":"table","objectName":"y","objectPath":"db/x","navigationMetadata":null}]}])",
      records::ConflictStrategy::overwrite);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.failed_count, 1u);
  EXPECT_EQ(r.details[0].message, std::optional<std::string>("端口号无效"));
  EXPECT_EQ(names(), (std::vector<std::string>{"Bad", "Good"})) << "validation comes before the overwrite";
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorites"), 1) << "a repeated object path is left out";
  EXPECT_EQ(column("SELECT navigation_metadata FROM favorites"), R"({"a":null,"b":1})");
  auto stored = take(run(fetch_data_source_with_password(ctx_, *r.details[1].id)));
  EXPECT_EQ(stored->password, std::optional<std::string>("pw"));
  EXPECT_NE(column("SELECT password FROM datasources WHERE name = 'Good'"), "pw");
  EXPECT_TRUE(capture.sink().contains("Import completed: 1 imported, 0 skipped, 1 failed"));
}

TEST_F(ImportTest, PreviewMarksConflictsAndWritesNothing) {
  store("id-a", "A");
  auto path = write_file("p.json", R"([{"name":"A","type":"t","host":"h","port":1},)"
                                   R"({"name":"a","type":"t","host":"h","port":2},)"
                                   R"({"name":"x","type":"","host":"h","port":1}])");
  auto preview = take(run(preview_import_file(ctx_, path.string())));
  EXPECT_EQ(preview.total_count, 3u);
  EXPECT_EQ(preview.valid_count, 2u);
  EXPECT_EQ(preview.invalid_count, 1u);
  EXPECT_EQ(preview.conflict_count, 2u);
  EXPECT_EQ(preview.items[1].conflict_datasource_id, std::optional<std::string>("id-a"));
  EXPECT_EQ(preview.items[2].error_message, std::optional<std::string>("数据源类型不能为空"));
  EXPECT_EQ(preview.items[2].index, 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM datasources"), 1);
}

// A NUL or other control character, or a character that hides or bends a text, in the texts that
// say where a connection goes and as whom is refused, the field named, on every path that stores,
// previews or tests a source: a client library would dial the host only up to its NUL while the
// list shows all of it, and a host that only reads like an address is looked up as a name. So is
// a NUL in a password, a host that is no address or host name, and one whose last label is a
// number but that is no IPv4 address in four decimal numbers.
TEST_F(ImportTest, ControlCharactersAreRefusedOnEveryPath) {
  const std::string kNumericHost = "主机地址以数字结尾时必须是 IPv4 地址的四段十进制写法，如 10.0.0.1 (host)";
  struct Case {
    std::string field, value, expected;
  };
  const Case cases[] = {
      {"host", std::string("127.0.0.1\0.prod.internal.example", 32), "主机地址不能包含控制字符 (host)"},
      {"host", "db\xC2\x85local", "主机地址不能包含控制字符 (host)"},  // U+0085, a C1 control
      {"name", "Prod\tEU", "数据源名称不能包含控制字符 (name)"},
      {"username", "root\r", "用户名不能包含控制字符 (username)"},
      {"database", "app\x7F", "数据库名不能包含控制字符 (database)"},
      {"database", std::string("app\0", 4), "数据库名不能包含控制字符 (database)"},
      // Characters that hide or bend a text: format characters, separators, bidirectional controls.
      {"name", "Prod\u200bEU", "数据源名称不能包含不可见或改变文字方向的字符 U+200B (name)"},
      {"name", "\u202egnp.exe", "数据源名称不能包含不可见或改变文字方向的字符 U+202E (name)"},
      {"host", "127.0.0.1\u200b", "主机地址不能包含不可见或改变文字方向的字符 U+200B (host)"},
      {"host", "\u200f127.0.0.1", "主机地址不能包含不可见或改变文字方向的字符 U+200F (host)"},
      {"username", "root\ufeff", "用户名不能包含不可见或改变文字方向的字符 U+FEFF (username)"},
      {"username", "\u061croot", "用户名不能包含不可见或改变文字方向的字符 U+061C (username)"},
      {"database", "app\u2028x", "数据库名不能包含不可见或改变文字方向的字符 U+2028 (database)"},
      {"database", "a\u2066b\u2069", "数据库名不能包含不可见或改变文字方向的字符 U+2066 (database)"},
      // A host that only reads like an address would be looked up as a name.
      {"host", "127\uff0e0\uff0e0\uff0e1", "主机地址只能使用 ASCII 字符，国际化域名请填写其 xn-- 形式 (host)"},
      {"host", "\uff11\uff12\uff17.0.0.1", "主机地址只能使用 ASCII 字符，国际化域名请填写其 xn-- 形式 (host)"},
      {"host", "127.0.0.1\u00a0", "主机地址只能使用 ASCII 字符，国际化域名请填写其 xn-- 形式 (host)"},
      {"host", "m\u00fcnchen.example", "主机地址只能使用 ASCII 字符，国际化域名请填写其 xn-- 形式 (host)"},
      {"host", "db example", "主机地址必须是 IP 地址或主机名 (host)"},
      // The system resolver reads these as other addresses (87.0.0.1, 127.0.0.8, 127.0.0.10) or
      // asks the name server for them.
      {"host", "0127.0.0.1", kNumericHost},
      {"host", "127.0.0.010", kNumericHost},
      {"host", "127.0.0.0x0a", kNumericHost},
      {"host", "127.0.0.1.", kNumericHost},
      {"host", "127.0.0.256", kNumericHost},
      // A client library logs in with the password only up to its NUL.
      {"password", std::string("pw\0secret", 9), "密码不能包含 NUL 字符 (password)"},
  };
  records::CreateDataSourceConfig kept;
  kept.name = "Kept";
  kept.type = "mysql";
  kept.host = "h";
  kept.port = 3306;
  const std::string kept_id = take(run(create_data_source(ctx_, kept))).id;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + ": " + c.expected);
    records::ExportDataSource entry{"Spoof", "mysql", "db.example", 3306, "u", "pw", "d", {}};
    records::CreateDataSourceConfig config;
    config.name = entry.name;
    config.type = entry.type;
    config.host = entry.host;
    config.port = entry.port;
    config.username = entry.username;
    config.database = entry.database;
    auto set = [&](std::string& a, std::string& b) { a = b = c.value; };
    if (c.field == "host") set(entry.host, config.host);
    if (c.field == "name") set(entry.name, config.name);
    if (c.field == "username") set(*entry.username, *config.username);
    if (c.field == "database") set(*entry.database, *config.database);
    if (c.field == "password") {
      entry.password = c.value;
      config.password = c.value;
    }
    const records::ExportFile file{"1.0", "", {entry}};

    auto json = write_file("spoof.json", records::export_file_text(file));
    auto preview = take(run(preview_import_file(ctx_, json.string())));
    EXPECT_FALSE(preview.items.at(0).is_valid);
    EXPECT_EQ(preview.items[0].error_message, std::optional<std::string>(c.expected));
    EXPECT_EQ(preview.invalid_count, 1u);

    const Bytes sealed = take(seal_bundle(file, "team", kBundleIterationsMin));
    auto bundle = write_file("spoof.vnb", std::string(sealed.begin(), sealed.end()));
    const records::ImportResult results[] = {
        import("spoof.csv", write_data_source_csv({entry}), records::ConflictStrategy::skip),
        take(run(import_data_source_list(ctx_, json.string(), {}))),
        take(run(import_team_bundle(ctx_, bundle.string(), "team", {}))),
    };
    for (const auto& r : results) {
      EXPECT_EQ(r.failed_count, 1u);
      ASSERT_EQ(r.details.size(), 1u);
      EXPECT_EQ(r.details[0].message, std::optional<std::string>(c.expected));
    }

    auto created = run(create_data_source(ctx_, config));
    EXPECT_EQ(created ? "<ok>" : created.error(), c.expected);
    auto updated = run(update_data_source(ctx_, kept_id, config));
    EXPECT_EQ(updated ? "<ok>" : updated.error(), c.expected);
    EXPECT_EQ(names(), std::vector<std::string>{"Kept"});
    EXPECT_EQ(column("SELECT host FROM datasources"), "h");
  }
}

}  // namespace
}  // namespace vn::registry::testing

namespace vn::registry::testing {
namespace {

class BadListFileTest : public RegistryFixture {};

// Whatever arrives as a list file, the import answers with a code or imports nothing, and the
// saved sources stay exactly as they were.
TEST_F(BadListFileTest, NothingChangesInTheDatabase) {
  ASSERT_TRUE(pool_->execute(
      "INSERT INTO datasources (id, name, type, host, port) VALUES ('keep', 'Keep', 'mysql', 'h', 1)", {}));
  std::string binary;
  for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  std::string huge(100u << 20, 'x');
  huge.replace(0, 20, "name,type,host,port\n");
  struct Case {
    const char* file;
    std::string content;
  };
  const Case cases[] = {
      {"empty.csv", ""},
      {"empty.json", ""},
      {"binary.csv", binary},
      {"binary.json", binary},
      {"latin1.csv", "name,type,host,port\n\xE9t\xE9,mysql,h,1\n"},
      {"ragged.csv", "name,type,host,port\nA,mysql\n,\n\"C,mysql,h,1\n"},
      {"deep.json", std::string(10000, '[') + std::string(10000, ']')},
      {"huge.csv", huge},
  };
  for (const auto& c : cases) {
    auto result = run(import_data_source_list(ctx_, write_file(c.file, c.content).string(),
                                              records::ImportOptions{records::ConflictStrategy::overwrite}));
    if (result) {
      for (const auto& item : result->details)
        EXPECT_NE(item.status, "imported") << c.file << ": " << item.name;
    } else {
      EXPECT_FALSE(result.error().empty()) << c.file;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM datasources"), 1) << c.file;
    EXPECT_EQ(count("SELECT COUNT(*) FROM datasources WHERE id = 'keep' AND name = 'Keep'"), 1) << c.file;
  }
}

}  // namespace
}  // namespace vn::registry::testing
