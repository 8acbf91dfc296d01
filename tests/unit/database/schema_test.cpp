/*
 * Runs the schema steps on SQLite files in different starting states (empty, partly upgraded,
 * blocked by a view, already current) and checks the layout, rows and version mark they end with.
 * start opens a pool and runs the steps; open gives a separate connection through which tests
 * prepare a file beforehand and inspect it afterwards. The first test pins the final layout
 * against the column tables at the top, while later ones compare the layout_of text with that of a
 * newly made file. fill writes known rows into whichever tables exist, and counts reads them back.
 * Preparing connections live in inner blocks so that they are gone before start runs.
 */
#include "database/schema.h"

#include "log/log.h"
#include "test_support.h"

namespace vn::database {
namespace {
namespace fs = std::filesystem;

// The format as the system defines it: name, type, not null, default, primary key.
struct Col {
  const char* name;
  const char* type;
  // 1 for a column declared NOT NULL. SQLite reports 0 for a TEXT primary key without that clause,
  // which is why each id below has 0.
  int notnull;
  // The default as SQL text, so a string keeps its quotes ('unknown') and a number is text as well
  // (60). The word NULL stands for a column without a default.
  const char* dflt;
  // Position within the primary key counted from 1, or 0 for a column outside it.
  int pk;
};

// The order is part of the check, since columns are compared position by position. ALTER TABLE ADD
// COLUMN puts a new column at the end of the table, so one added that way belongs at the end of
// its list here.
const std::vector<Col> kDatasources = {
    {"id", "TEXT", 0, "NULL", 1},
    {"name", "TEXT", 1, "NULL", 0},
    {"type", "TEXT", 1, "NULL", 0},
    {"host", "TEXT", 1, "NULL", 0},
    {"port", "INTEGER", 1, "NULL", 0},
    {"username", "TEXT", 0, "NULL", 0},
    {"password", "TEXT", 0, "NULL", 0},
    {"database", "TEXT", 0, "NULL", 0},
    {"version", "TEXT", 0, "NULL", 0},
    {"version_compatibility", "TEXT", 1, "'unknown'", 0},
    {"status", "TEXT", 1, "'unknown'", 0},
    {"last_sync_time", "TEXT", 0, "NULL", 0},
    {"last_sync_status", "TEXT", 0, "NULL", 0},
    {"last_sync_message", "TEXT", 0, "NULL", 0},
    {"created_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0},
    {"updated_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0},
    {"environment_id", "TEXT", 0, "NULL", 0},
    {"auto_sync_enabled", "INTEGER", 1, "0", 0},
    {"auto_sync_interval", "INTEGER", 1, "60", 0},
    {"auto_sync_retry_count", "INTEGER", 1, "0", 0},
    {"auto_sync_retry_attempt", "INTEGER", 1, "0", 0},
    {"next_sync_time", "TEXT", 0, "NULL", 0},
    {"sync_mode", "TEXT", 1, "'full'", 0},
    {"full_sync_time", "TEXT", 0, "'03:00'", 0},
    {"incremental_interval", "INTEGER", 1, "240", 0},
    {"last_full_sync_time", "TEXT", 0, "NULL", 0},
    {"last_incremental_sync_time", "TEXT", 0, "NULL", 0},
    {"full_sync_enabled", "INTEGER", 1, "0", 0},
    {"incremental_sync_enabled", "INTEGER", 1, "0", 0},
    {"last_sync_duration_ms", "INTEGER", 0, "NULL", 0},
    {"sync_batch_id", "TEXT", 0, "NULL", 0},
    {"use_proxy", "INTEGER", 1, "0", 0},
    {"last_health_check_time", "TEXT", 0, "NULL", 0},
    {"params", "TEXT", 0, "NULL", 0},
};
// parent_id points at another row of the same table and is null for an object at the top, such as
// a database.
const std::vector<Col> kMetadataObjects = {
    {"id", "TEXT", 0, "NULL", 1},
    {"datasource_id", "TEXT", 1, "NULL", 0},
    {"name", "TEXT", 1, "NULL", 0},
    {"type", "TEXT", 1, "NULL", 0},
    {"path", "TEXT", 1, "NULL", 0},
    {"parent_id", "TEXT", 0, "NULL", 0},
    {"sync_batch_id", "TEXT", 0, "NULL", 0},
    {"created_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0},
    {"updated_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0},
};
// synced_at is NOT NULL without a default, so each insert has to supply it; ttl may be left out
// and then becomes -1.
const std::vector<Col> kRedisKeys = {
    {"id", "TEXT", 0, "NULL", 1},          {"datasource_id", "TEXT", 1, "NULL", 0},
    {"db_index", "INTEGER", 1, "NULL", 0}, {"key_name", "TEXT", 1, "NULL", 0},
    {"key_type", "TEXT", 1, "NULL", 0},    {"ttl", "INTEGER", 1, "-1", 0},
    {"synced_at", "TEXT", 1, "NULL", 0},   {"sync_batch_id", "TEXT", 0, "NULL", 0},
};
// end_time, object_count and error_message may be null, so a log row can be written with no more
// than its start.
const std::vector<Col> kSyncLogs = {
    {"id", "TEXT", 0, "NULL", 1},
    {"datasource_id", "TEXT", 1, "NULL", 0},
    {"status", "TEXT", 1, "NULL", 0},
    {"start_time", "TEXT", 1, "NULL", 0},
    {"end_time", "TEXT", 0, "NULL", 0},
    {"object_count", "INTEGER", 0, "NULL", 0},
    {"error_message", "TEXT", 0, "NULL", 0},
    {"created_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0},
};
// One rule does not show in these columns: a second row for the same datasource is refused, which
// ConstraintsAndCascadesHold checks.
const std::vector<Col> kSyncQueue = {
    {"id", "TEXT", 0, "NULL", 1},
    {"datasource_id", "TEXT", 1, "NULL", 0},
    {"queued_at", "TEXT", 1, "NULL", 0},
    {"status", "TEXT", 1, "'queued'", 0},
};
// An environment inserted without is_preset and sort_order gets 0 for both, so it does not count
// as a preset and sorts before the presets, which take 1 to 5.
const std::vector<Col> kEnvironments = {
    {"id", "TEXT", 0, "NULL", 1},
    {"name", "TEXT", 1, "NULL", 0},
    {"color", "TEXT", 1, "NULL", 0},
    {"is_preset", "INTEGER", 1, "0", 0},
    {"sort_order", "INTEGER", 1, "0", 0},
    {"created_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0},
    {"updated_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0},
};
// updated_at defaults to an empty text where the other tables use CURRENT_TIMESTAMP. SQLite will
// not add a column with that default to a table that already holds rows, and this column is added
// to existing favorites tables.
const std::vector<Col> kFavorites = {
    {"id", "TEXT", 0, "NULL", 1},
    {"datasource_id", "TEXT", 1, "NULL", 0},
    {"datasource_type", "TEXT", 1, "NULL", 0},
    {"object_type", "TEXT", 1, "NULL", 0},
    {"object_name", "TEXT", 1, "NULL", 0},
    {"object_path", "TEXT", 1, "NULL", 0},
    {"navigation_metadata", "TEXT", 1, "NULL", 0},
    {"created_at", "TEXT", 1, "CURRENT_TIMESTAMP", 0},
    {"updated_at", "TEXT", 1, "''", 0},
};

class SchemaTest : public ::testing::Test {
 protected:
  // Each test has a directory of its own, so names such as data.db can be used again from one test
  // to the next.
  void SetUp() override { dir_ = testing::make_temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }

  // A start as init_database makes it: a pool with the system's settings, then the steps.
  Result<void> start(const fs::path& file) {
    DatabaseOptions o;
    Result<Pool> pool = open_local_pool(file, o);
    if (!pool) return Err{pool.error()};
    // Success here does not prove that each step worked: a start blocked at favorites or
    // sync_queue still succeeds, as the last test shows. Tests therefore look at the file itself
    // as well.
    return run_schema_steps(*pool);
  }
  Connection open(const fs::path& file) {
    Connection c = std::move(*Connection::open(file));
    // SQLite leaves foreign keys off by default and keeps the setting per connection, not in the
    // file. Without this line the cascades and refused references in the tests would not happen.
    EXPECT_TRUE(c.execute_batch("PRAGMA foreign_keys = ON;"));
    return c;
  }
  // Both sides of a comparison with this text come from the same steps, so a change in the steps
  // alters both; only the first test would notice an unwanted change of the layout. The separate
  // file name lets a test call this while it works on its own file in the same directory.
  std::string fresh_layout() {
    fs::path f = dir_ / "fresh.db";
    EXPECT_TRUE(start(f));
    Connection c = open(f);
    return testing::layout_of(c);
  }

  fs::path dir_;
};

TEST_F(SchemaTest, NewFileHasTheSevenTablesColumnForColumn) {
  log::ScopedCapture capture;
  fs::path f = dir_ / "data.db";
  ASSERT_TRUE(start(f));
  Connection c = open(f);
  const std::pair<const char*, const std::vector<Col>*> tables[] = {
      {"datasources", &kDatasources}, {"metadata_objects", &kMetadataObjects},
      {"redis_keys", &kRedisKeys},    {"sync_logs", &kSyncLogs},
      {"sync_queue", &kSyncQueue},    {"environments", &kEnvironments},
      {"favorites", &kFavorites},
  };
  // The loop below looks only at the expected names, so the count is what catches an additional
  // table.
  EXPECT_EQ(*c.fetch_one_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 7);
  for (const auto& [table, cols] : tables) {
    auto rows = *c.fetch_all("SELECT * FROM pragma_table_info(?1) ORDER BY cid", {table});
    // A difference in size stops the test here, before the loop could index past the end of the
    // expected columns.
    ASSERT_EQ(rows.size(), cols->size()) << table;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Col& want = (*cols)[i];
      const Row& got = rows[i];
      EXPECT_EQ(*got.text("name"), want.name) << table << " #" << i + 1;
      EXPECT_EQ(*got.text("type"), want.type) << table << "." << want.name;
      EXPECT_EQ(*got.int64("notnull"), want.notnull) << table << "." << want.name;
      // SQLite gives a null for a column without a default; it is turned into the word used in Col
      // so that both cases compare as text.
      EXPECT_EQ(got.optional_text("dflt_value")->value_or("NULL"), want.dflt) << table << "." << want.name;
      EXPECT_EQ(*got.int64("pk"), want.pk) << table << "." << want.name;
    }
  }

  // Each entry holds the index name, its table, its columns joined by commas in index order, and 1
  // for a unique index or 0 otherwise, as text so that one array type fits all four.
  const char* kIndexes[][4] = {
      {"idx_datasources_type", "datasources", "type", "0"},
      {"idx_datasources_status", "datasources", "status", "0"},
      {"idx_metadata_datasource_id", "metadata_objects", "datasource_id", "0"},
      {"idx_metadata_type", "metadata_objects", "type", "0"},
      {"idx_metadata_parent_id", "metadata_objects", "parent_id", "0"},
      {"idx_sync_logs_datasource_id", "sync_logs", "datasource_id", "0"},
      {"idx_sync_logs_status", "sync_logs", "status", "0"},
      {"idx_redis_keys_datasource_id", "redis_keys", "datasource_id", "0"},
      {"idx_redis_keys_db_index", "redis_keys", "db_index", "0"},
      {"idx_redis_keys_key_name", "redis_keys", "key_name", "0"},
      {"idx_environments_sort_order", "environments", "sort_order", "0"},
      {"idx_favorites_unique", "favorites", "datasource_id,object_type,object_path", "1"},
      {"idx_favorites_datasource_id", "favorites", "datasource_id", "0"},
      {"idx_metadata_datasource_batch", "metadata_objects", "datasource_id,sync_batch_id", "0"},
  };
  // Indexes that SQLite makes by itself for primary keys and unique columns have names starting
  // with sqlite_autoindex_, so the pattern leaves them out.
  EXPECT_EQ(*c.fetch_one_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"),
            14);
  for (const auto& idx : kIndexes) {
    auto table =
        c.fetch_optional("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?1", {idx[0]});
    // The outer value says that the query worked, the inner one that it found a row. Both are
    // needed before the row is read.
    ASSERT_TRUE(table && *table) << idx[0];
    EXPECT_EQ(*(*table)->text("tbl_name"), idx[1]);
    std::string cols;
    // seqno is the column's place within the index, so the joined text pins the order too. It
    // matters because SQLite can search an index only from its leading columns.
    for (const Row& r :
         testing::take(c.fetch_all("SELECT name FROM pragma_index_info(?1) ORDER BY seqno", {idx[0]}))) {
      cols += (cols.empty() ? "" : ",") + *r.text("name");
    }
    EXPECT_EQ(cols, idx[2]) << idx[0];
    // unique is a keyword in SQL, so the column name has to be quoted.
    auto unique =
        c.fetch_one_int("SELECT \"unique\" FROM pragma_index_list(?1) WHERE name = ?2", {idx[1], idx[0]});
    EXPECT_EQ(std::to_string(*unique), idx[3]) << idx[0];
  }

  // Each entry holds the table, its column, the table and column referred to, and the action on
  // delete. Only environment_id has no cascade: an environment in use cannot be deleted, whereas
  // the rows of a datasource go with it.
  const char* kForeignKeys[][5] = {
      {"datasources", "environment_id", "environments", "id", "NO ACTION"},
      {"metadata_objects", "datasource_id", "datasources", "id", "CASCADE"},
      {"metadata_objects", "parent_id", "metadata_objects", "id", "CASCADE"},
      {"redis_keys", "datasource_id", "datasources", "id", "CASCADE"},
      {"sync_logs", "datasource_id", "datasources", "id", "CASCADE"},
      {"sync_queue", "datasource_id", "datasources", "id", "CASCADE"},
      {"favorites", "datasource_id", "datasources", "id", "CASCADE"},
  };
  EXPECT_EQ(
      *c.fetch_one_int(
          "SELECT COUNT(*) FROM sqlite_master m, pragma_foreign_key_list(m.name) WHERE m.type = 'table'"),
      7);
  for (const auto& fk : kForeignKeys) {
    auto row =
        c.fetch_optional("SELECT * FROM pragma_foreign_key_list(?1) WHERE \"from\" = ?2", {fk[0], fk[1]});
    ASSERT_TRUE(row && *row) << fk[0] << "." << fk[1];
    EXPECT_EQ(*(*row)->text("table"), fk[2]);
    EXPECT_EQ(*(*row)->text("to"), fk[3]);
    EXPECT_EQ(*(*row)->text("on_delete"), fk[4]);
  }

  auto presets = *c.fetch_all("SELECT * FROM environments ORDER BY sort_order");
  const char* kPresets[][3] = {{"env-local", "本地环境", "#22c55e"},
                               {"env-dev", "开发环境", "#3b82f6"},
                               {"env-test", "测试环境", "#f59e0b"},
                               {"env-staging", "预发布环境", "#8b5cf6"},
                               {"env-prod", "生产环境", "#ef4444"}};
  ASSERT_EQ(presets.size(), 5u);
  // Sorting by sort_order puts the preset with number i + 1 at position i, from env-local with 1
  // to env-prod with 5.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(*presets[i].text("id"), kPresets[i][0]);
    EXPECT_EQ(*presets[i].text("name"), kPresets[i][1]);
    EXPECT_EQ(*presets[i].text("color"), kPresets[i][2]);
    EXPECT_EQ(*presets[i].int64("is_preset"), 1);
    EXPECT_EQ(*presets[i].int64("sort_order"), static_cast<std::int64_t>(i + 1));
  }

  EXPECT_TRUE(capture.sink().contains("Running MIGRATION_REMOVE_TYPE_CHECKS..."));
  EXPECT_TRUE(capture.sink().contains("Running MIGRATION_ADD_FAVORITES..."));
  EXPECT_TRUE(capture.sink().contains("Running MIGRATION_ADD_FAVORITES_UPDATED_AT..."));
  // Rebuilding a table in SQLite usually means filling a second table and renaming it; one left
  // under such a temporary name would show up here.
  EXPECT_EQ(*c.fetch_one_int("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_new'"), 0);
}

TEST_F(SchemaTest, SecondStartChangesNothing) {
  fs::path f = dir_ / "data.db";
  ASSERT_TRUE(start(f));
  std::string before;
  std::string presets_before;
  {
    Connection c = open(f);
    before = testing::layout_of(c);
    // Ids and creation times are joined into one text, so a preset that is added, lost or written
    // again with another time makes a difference that the layout comparison cannot see.
    for (const Row& r : testing::take(c.fetch_all("SELECT id, created_at FROM environments ORDER BY id"))) {
      presets_before += *r.text("id") + *r.text("created_at");
    }
  }
  // Created after the first start, so the messages checked below come from the second one alone.
  log::ScopedCapture capture;
  ASSERT_TRUE(start(f));
  Connection c = open(f);
  EXPECT_EQ(testing::layout_of(c), before);
  std::string presets_after;
  for (const Row& r : testing::take(c.fetch_all("SELECT id, created_at FROM environments ORDER BY id"))) {
    presets_after += *r.text("id") + *r.text("created_at");
  }
  EXPECT_EQ(presets_after, presets_before);
  // The rebuild that removes the type checks must not run on a current file. The two favorites
  // messages are still logged on this start, although the layout stays as it was.
  EXPECT_FALSE(capture.sink().contains("Running MIGRATION_REMOVE_TYPE_CHECKS..."));
  EXPECT_TRUE(capture.sink().contains("Running MIGRATION_ADD_FAVORITES..."));
  EXPECT_TRUE(capture.sink().contains("Running MIGRATION_ADD_FAVORITES_UPDATED_AT..."));
}

// Puts one row into every table the layout has, with the columns every layout has.
void fill(Connection& c) {
  // Looks for tables only, so a view under the same name does not count as one.
  auto has = [&](const char* table) {
    return *c.fetch_one_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                            {table}) > 0;
  };
  // A failed ASSERT returns from this lambda alone: the failure is recorded with its error, and
  // fill goes on with the next insert.
  auto must = [](Result<std::int64_t> r) { ASSERT_TRUE(r) << r.error(); };
  // Datasources come first because the rows below refer to ds1 and ds2, and connections from open
  // enforce foreign keys.
  if (has("datasources")) {
    must(
        c.execute("INSERT INTO datasources (id, name, type, host, port, status) VALUES ('ds1', 'one', "
                  "'mysql', 'h', 3306, 'connected')"));
    must(c.execute(
        "INSERT INTO datasources (id, name, type, host, port) VALUES ('ds2', 'two', 'redis', 'h', 6379)"));
  }
  if (has("metadata_objects")) {
    must(
        c.execute("INSERT INTO metadata_objects (id, datasource_id, name, type, path) VALUES ('m1', 'ds1', "
                  "'db', 'database', 'db')"));
    // The child follows its parent m1, which must exist by then. Its fixed creation time lets a
    // test tell a value that was kept from one filled in anew.
    must(
        c.execute("INSERT INTO metadata_objects (id, datasource_id, name, type, path, parent_id, created_at) "
                  "VALUES ('m2', 'ds1', 't', 'table', 'db.t', 'm1', '2020-01-01 00:00:00')"));
  }
  if (has("redis_keys")) {
    must(
        c.execute("INSERT INTO redis_keys (id, datasource_id, db_index, key_name, key_type, synced_at) "
                  "VALUES ('r1', 'ds2', 0, 'k', 'string', 'now')"));
  }
  if (has("sync_logs")) {
    must(
        c.execute("INSERT INTO sync_logs (id, datasource_id, status, start_time) VALUES ('l1', 'ds1', "
                  "'success', 'then')"));
  }
  if (has("sync_queue")) {
    must(c.execute("INSERT INTO sync_queue (id, datasource_id, queued_at) VALUES ('q1', 'ds1', 'now')"));
  }
  if (has("environments")) {
    must(c.execute("INSERT INTO environments (id, name, color) VALUES ('env-mine', 'mine', '#000000')"));
  }
  if (has("favorites")) {
    // updated_at is left out because an earlier layout has favorites without it; where the column
    // exists, the row gets its empty default.
    must(
        c.execute("INSERT INTO favorites (id, datasource_id, datasource_type, object_type, object_name, "
                  "object_path, navigation_metadata, created_at) VALUES ('f1', 'ds1', 'mysql', 'table', 't', "
                  "'db.t', '{}', '2021-02-03 04:05:06')"));
  }
}

struct Counts {
  std::int64_t datasources, metadata, redis, logs, queue, favorites;
};

Counts counts(Connection& c) {
  // A table that cannot be read gives -1, which tells it apart from an empty one with 0.
  auto n = [&](const char* sql) { return c.fetch_one_int(sql).value_or(-1); };
  // The values are assigned by position and share one type, so a swap would compile unnoticed;
  // keep this order equal to that of the fields in Counts.
  return {n("SELECT COUNT(*) FROM datasources"), n("SELECT COUNT(*) FROM metadata_objects"),
          n("SELECT COUNT(*) FROM redis_keys"),  n("SELECT COUNT(*) FROM sync_logs"),
          n("SELECT COUNT(*) FROM sync_queue"),  n("SELECT COUNT(*) FROM favorites")};
}

TEST_F(SchemaTest, EveryEarlierLayoutReachesTheFinalOneKeepingItsRows) {
  const std::string want = fresh_layout();
  // done is the number of steps the file went through before this start, from 1 up to the full
  // count.
  for (int done = 1; done <= kSchemaStepCount; ++done) {
    SCOPED_TRACE("file left after step " + std::to_string(done));
    fs::path f = dir_ / ("after-" + std::to_string(done) + ".db");
    {
      Connection c = open(f);
      // The order counts: page size and auto-vacuum have to be settled before the first table is
      // created, and the page size can no longer change once the file is in WAL mode.
      ASSERT_TRUE(c.execute_batch(
          "PRAGMA page_size = 8192; PRAGMA auto_vacuum = INCREMENTAL; PRAGMA journal_mode = WAL;"));
      ASSERT_TRUE(run_schema_steps(c, done));
      fill(c);
    }
    ASSERT_TRUE(start(f));
    Connection c = open(f);
    EXPECT_EQ(testing::layout_of(c), want);
    Counts n = counts(c);
    EXPECT_EQ(n.datasources, 2);
    EXPECT_EQ(n.metadata, 2);
    EXPECT_EQ(n.redis, 1);
    EXPECT_EQ(n.logs, 1);
    // sync_queue exists from step 9 and favorites from step 17. A file left earlier, say after
    // step 8, gave fill no queue table to write to, so the one created by this start is empty.
    EXPECT_EQ(n.queue, done >= 9 ? 1 : 0);
    EXPECT_EQ(n.favorites, done >= 17 ? 1 : 0);
    auto ds = *c.fetch_optional("SELECT * FROM datasources WHERE id = 'ds1'");
    EXPECT_EQ(*ds->text("status"), "connected");
    // These columns may have been added after the row was written, so an old row must read as if
    // it had been given the defaults: 0, null and 03:00.
    EXPECT_EQ(*ds->int64("use_proxy"), 0);
    EXPECT_EQ(*ds->optional_text("sync_batch_id"), std::nullopt);
    EXPECT_EQ(*ds->text("full_sync_time"), "03:00");
    // With foreign keys on, dropping a table in SQLite first deletes its rows, which would cascade
    // from datasources into this table. The child's parent and its old date show that no rebuild
    // lost or rewrote it.
    auto child = *c.fetch_optional("SELECT * FROM metadata_objects WHERE id = 'm2'");
    EXPECT_EQ(*child->text("parent_id"), "m1");
    EXPECT_EQ(*child->text("created_at"), "2020-01-01 00:00:00");
    // The backfill runs only in the start that adds the column; a favourite written after
    // that without `updated_at` keeps the empty text.
    if (done == 17) {
      // f1 was written before the column existed, so this start gives it its own creation time,
      // 2021-02-03 04:05:06.
      EXPECT_EQ(*c.fetch_one_int("SELECT COUNT(*) FROM favorites WHERE updated_at = created_at"), 1);
    }
    if (done >= 18) {
      EXPECT_EQ(*c.fetch_one_int("SELECT COUNT(*) FROM favorites WHERE updated_at = ''"), 1);
    }
  }
}

// Every value of every metadata row, one line a row.
std::string metadata_rows(Connection& c) {
  std::string rows;
  for (const Row& r : testing::take(c.fetch_all("SELECT * FROM metadata_objects ORDER BY id"))) {
    for (const char* col : {"id", "datasource_id", "name", "type", "path", "parent_id", "sync_batch_id",
                            "created_at", "updated_at"}) {
      // A null is spelled out, so it stays different from an empty text, and the separator keeps
      // neighbouring values from running together.
      rows += r.optional_text(col)->value_or("<null>") + "|";
    }
    rows += "\n";
  }
  return rows;
}

// A file that a build before the batch index marked current gains the index at its next start,
// with every row kept, and the deletions of a batch then read the index alone.
TEST_F(SchemaTest, AFileMarkedByTheLayoutBeforeGainsTheBatchIndexKeepingItsRows) {
  fs::path f = dir_ / "before.db";
  {
    Connection c = open(f);
    ASSERT_TRUE(c.execute_batch("PRAGMA page_size = 8192; PRAGMA auto_vacuum = INCREMENTAL;"));
    // Stops one step short of the current layout. The mark set below is lower by one as well,
    // which together makes the file look as an earlier build would have left it.
    ASSERT_TRUE(run_schema_steps(c, kSchemaStepCount - 1));
    ASSERT_TRUE(c.execute_batch("PRAGMA user_version = " + std::to_string(kSchemaLayoutVersion - 1) + ";"));
    fill(c);
    // m2 now belongs to batch b1 while m1 keeps a null batch, so both kinds of row have to come
    // through the upgrade.
    ASSERT_TRUE(c.execute("UPDATE metadata_objects SET sync_batch_id = 'b1' WHERE id = 'm2'"));
    // Confirms the starting point: if the index were already here, the rest of the test would
    // prove nothing.
    EXPECT_EQ(
        *c.fetch_one_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_metadata_datasource_batch'"),
        0);
  }
  // The lambda is called at once and its connection ends with it, so none is held open when start
  // runs.
  const std::string before = [&] {
    Connection c = open(f);
    return metadata_rows(c);
  }();
  ASSERT_TRUE(start(f));
  Connection c = open(f);
  EXPECT_EQ(testing::layout_of(c), fresh_layout());
  EXPECT_EQ(*c.fetch_one_int("PRAGMA user_version"), kSchemaLayoutVersion);
  Counts n = counts(c);
  EXPECT_EQ(n.datasources, 2);
  EXPECT_EQ(n.metadata, 2);
  EXPECT_EQ(n.redis, 1);
  EXPECT_EQ(n.logs, 1);
  EXPECT_EQ(n.queue, 1);
  EXPECT_EQ(n.favorites, 1);
  EXPECT_EQ(metadata_rows(c), before);
  // The first condition selects the rows of one batch, the second the rest of the datasource. In
  // SQL a comparison of null with b1 is null and not true, so rows without a batch are found only
  // by the IS NULL part.
  for (const char* condition : {"datasource_id = ?1 AND sync_batch_id = ?2",
                                "datasource_id = ?1 AND (sync_batch_id IS NULL OR sync_batch_id != ?2)"}) {
    std::string plan;
    // EXPLAIN QUERY PLAN describes how SQLite would run the query without running it. The plan can
    // have several rows, so their details are gathered into one text before the search.
    for (const Row& r : testing::take(
             c.fetch_all(std::string("EXPLAIN QUERY PLAN SELECT rowid FROM metadata_objects WHERE ") +
                             condition + " LIMIT 5",
                         {"ds1", "b1"}))) {
      plan += *r.text("detail") + "\n";
    }
    // COVERING means that the index alone answers the query, without a look into the table. That
    // works here because each index entry also carries the rowid, the one column selected.
    EXPECT_NE(plan.find("COVERING INDEX idx_metadata_datasource_batch"), std::string::npos)
        << condition << plan;
  }
}

// The mark tells a current file from any other: a marked file runs no layout step (a column
// dropped behind its back stays dropped), any other mark runs every step once more and ends
// marked, and a start in which a step failed leaves the mark off so the next start tries again.
TEST_F(SchemaTest, OnlyAFileNotMarkedCurrentRunsTheSteps) {
  // user_version is a number in the file header that SQLite leaves to the application; it is 0 in
  // a new file.
  auto mark = [](Connection& c) { return *c.fetch_one_int("PRAGMA user_version"); };
  // Serves as the probe for whether the steps ran: the tests drop params, and only a run of the
  // steps brings it back.
  auto has_params = [](Connection& c) {
    return *c.fetch_one_int("SELECT COUNT(*) FROM pragma_table_info('datasources') WHERE name = 'params'") ==
           1;
  };
  const std::string want = fresh_layout();
  fs::path f = dir_ / "data.db";
  ASSERT_TRUE(start(f));
  {
    Connection c = open(f);
    EXPECT_EQ(mark(c), kSchemaLayoutVersion);
    fill(c);
    ASSERT_TRUE(c.execute_batch("ALTER TABLE datasources DROP COLUMN params;"));
  }
  ASSERT_TRUE(start(f));
  {
    Connection c = open(f);
    EXPECT_FALSE(has_params(c));
    EXPECT_EQ(counts(c).datasources, 2);
  }
  // 0 is what a file without a mark has, and the last value lies one above the current mark. The
  // mark must therefore be compared for equality; a check for lower marks alone would skip that
  // file.
  for (std::int64_t other : {std::int64_t{0}, std::int64_t{7}, std::int64_t{kSchemaLayoutVersion + 1}}) {
    SCOPED_TRACE("mark " + std::to_string(other));
    {
      Connection c = open(f);
      // In the first round params is still gone from above, and dropping a missing column would
      // fail. In later rounds the start before has put it back, so it has to be dropped again.
      if (has_params(c)) {
        ASSERT_TRUE(c.execute_batch("ALTER TABLE datasources DROP COLUMN params;"));
      }
      ASSERT_TRUE(c.execute_batch("PRAGMA user_version = " + std::to_string(other) + ";"));
    }
    ASSERT_TRUE(start(f));
    Connection c = open(f);
    EXPECT_TRUE(has_params(c));
    EXPECT_EQ(testing::layout_of(c), want);
    EXPECT_EQ(mark(c), kSchemaLayoutVersion);
    EXPECT_EQ(counts(c).datasources, 2);
  }

  fs::path blocked = dir_ / "blocked.db";
  {
    Connection c = open(blocked);
    // The view takes the name that the favorites table needs, so its step fails while the start as
    // a whole still succeeds.
    ASSERT_TRUE(c.execute_batch("CREATE VIEW favorites AS SELECT 1 AS id;"));
  }
  // The second round shows that a failed step fails again at the next start and still leaves the
  // mark at 0.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(start(blocked));
    Connection c = open(blocked);
    EXPECT_EQ(mark(c), 0) << run;
    // params is there although the favorites step failed, so that failure did not keep the other
    // columns from being added.
    EXPECT_TRUE(has_params(c)) << run;
  }
  {
    Connection c = open(blocked);
    // With the name free again, the next start can finish the layout and set the mark without
    // further help.
    ASSERT_TRUE(c.execute_batch("DROP VIEW favorites;"));
  }
  ASSERT_TRUE(start(blocked));
  Connection c = open(blocked);
  EXPECT_EQ(testing::layout_of(c), want);
  EXPECT_EQ(mark(c), kSchemaLayoutVersion);
}

TEST_F(SchemaTest, OldLayoutWithTypeChecksIsRebuiltWithoutLosingRows) {
  fs::path f = dir_ / "old.db";
  {
    Connection c = open(f);
    // Each type column accepts only a fixed list of values here. Such a CHECK is usually removed
    // by building the table again and copying its rows, which is where rows could be lost. The
    // types fill writes (mysql, redis, database and table) are in the lists, so its inserts pass.
    ASSERT_TRUE(c.execute_batch(R"sql(
      CREATE TABLE datasources (id TEXT PRIMARY KEY, name TEXT NOT NULL,
        type TEXT NOT NULL CHECK (type IN ('mysql', 'redis')), host TEXT NOT NULL, port INTEGER NOT NULL,
        username TEXT, database TEXT, version TEXT,
        version_compatibility TEXT NOT NULL DEFAULT 'unknown' CHECK (version_compatibility IN ('supported', 'unsupported', 'unknown')),
        status TEXT NOT NULL DEFAULT 'unknown' CHECK (status IN ('connected', 'disconnected', 'error', 'unknown')),
        last_sync_time TEXT, last_sync_status TEXT,
        created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
      CREATE TABLE metadata_objects (id TEXT PRIMARY KEY,
        datasource_id TEXT NOT NULL REFERENCES datasources(id) ON DELETE CASCADE, name TEXT NOT NULL,
        type TEXT NOT NULL CHECK (type IN ('database', 'table')), path TEXT NOT NULL,
        parent_id TEXT REFERENCES metadata_objects(id) ON DELETE CASCADE,
        created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
    )sql"));
    fill(c);
    // fill does not set this column, so a value of its own is needed to show that the copy carries
    // the optional columns too.
    ASSERT_TRUE(c.execute("UPDATE datasources SET username = 'root' WHERE id = 'ds1'"));
  }
  ASSERT_TRUE(start(f));
  Connection c = open(f);
  EXPECT_EQ(testing::layout_of(c), fresh_layout());
  EXPECT_EQ(*(*c.fetch_optional("SELECT username FROM datasources WHERE id = 'ds1'"))->text("username"),
            "root");
  EXPECT_EQ(counts(c).metadata, 2);
  // The old CHECKs on `type` are gone from both tables.
  EXPECT_TRUE(
      c.execute("INSERT INTO datasources (id, name, type, host, port) VALUES ('k', 'k', 'kafka', 'h', 1)"));
  EXPECT_TRUE(
      c.execute("INSERT INTO metadata_objects (id, datasource_id, name, type, path) VALUES ('t', 'k', 't', "
                "'kafka_topic', 't')"));
}

TEST_F(SchemaTest, HalfAddedColumnsAreCompleted) {
  fs::path f = dir_ / "partial.db";
  {
    Connection c = open(f);
    ASSERT_TRUE(run_schema_steps(c, 3));
    // An older run that stopped inside step 4, after its first column.
    ASSERT_TRUE(
        c.execute_batch("ALTER TABLE datasources ADD COLUMN auto_sync_enabled INTEGER NOT NULL DEFAULT 0;"));
    // These steps are run one at a time so that step 4 stays unfinished while later ones are in
    // place, a state that running the steps in sequence would not give.
    for (int step = 5; step <= 12; ++step) ASSERT_TRUE(run_schema_step(c, step)) << step;
    fill(c);
  }
  // The start has to add only what step 4 still lacks: SQLite refuses to add auto_sync_enabled a
  // second time, and giving up at that error would leave the columns after it missing.
  ASSERT_TRUE(start(f));
  Connection c = open(f);
  EXPECT_EQ(testing::layout_of(c), fresh_layout());
  EXPECT_EQ(counts(c).datasources, 2);
}

TEST_F(SchemaTest, PresetsComeBackButNeverOverrideTheUsersGroups) {
  fs::path f = dir_ / "data.db";
  ASSERT_TRUE(start(f));
  {
    Connection c = open(f);
    // Both presets are deleted, but only the name of env-prod is then taken by a group of the
    // user. The two cases thus differ in nothing but that name.
    ASSERT_TRUE(c.execute("DELETE FROM environments WHERE id IN ('env-dev', 'env-prod')"));
    ASSERT_TRUE(
        c.execute("INSERT INTO environments (id, name, color) VALUES ('mine', '生产环境', '#111111')"));
  }
  ASSERT_TRUE(start(f));
  Connection c = open(f);
  EXPECT_EQ(*c.fetch_one_int("SELECT COUNT(*) FROM environments WHERE id = 'env-dev'"), 1);
  // A preset whose name is in use stays away, so the user's group remains the only one with that
  // name and keeps its colour.
  EXPECT_EQ(*c.fetch_one_int("SELECT COUNT(*) FROM environments WHERE id = 'env-prod'"), 0);
  EXPECT_EQ(*(*c.fetch_optional("SELECT color FROM environments WHERE name = '生产环境'"))->text("color"),
            "#111111");
}

TEST_F(SchemaTest, ConstraintsAndCascadesHold) {
  fs::path f = dir_ / "data.db";
  ASSERT_TRUE(start(f));
  Connection c = open(f);
  fill(c);
  // Makes a chain of three, m1 over m2 over m3, so that deleting m1 has to reach beyond its direct
  // child.
  ASSERT_TRUE(
      c.execute("INSERT INTO metadata_objects (id, datasource_id, name, type, path, parent_id) VALUES ('m3', "
                "'ds1', 'c', 'column', 'db.t.c', 'm2')"));
  ASSERT_TRUE(
      c.execute("INSERT INTO favorites (id, datasource_id, datasource_type, object_type, object_name, "
                "object_path, navigation_metadata) VALUES ('f2', 'ds2', 'redis', 'key', 'k', 'k', '{}')"));
  EXPECT_EQ(*(*c.fetch_optional("SELECT updated_at FROM favorites WHERE id = 'f2'"))->text("updated_at"), "");

  // Each statement breaks one rule, in this order: a favorite with the datasource, object type and
  // path of f1, a second queue entry for ds1, a status outside the allowed ones, an environment
  // that does not exist, and a log status outside the allowed ones.
  const char* refused[] = {
      "INSERT INTO favorites (id, datasource_id, datasource_type, object_type, object_name, object_path, "
      "navigation_metadata) VALUES ('f3', 'ds1', 'mysql', 'table', 'x', 'db.t', '{}')",
      "INSERT INTO sync_queue (id, datasource_id, queued_at) VALUES ('q2', 'ds1', 'now')",
      "INSERT INTO datasources (id, name, type, host, port, status) VALUES ('x', 'x', 'x', 'h', 1, 'weird')",
      "INSERT INTO datasources (id, name, type, host, port, environment_id) VALUES ('y', 'y', 'y', 'h', 1, "
      "'env-none')",
      "INSERT INTO sync_logs (id, datasource_id, status, start_time) VALUES ('l2', 'ds1', 'done', 'x')",
  };
  for (const char* sql : refused) EXPECT_FALSE(c.execute(sql)) << sql;

  ASSERT_TRUE(c.execute("UPDATE datasources SET environment_id = 'env-dev' WHERE id = 'ds2'"));
  // ds2 refers to env-dev now, and this key has no cascade, so the environment cannot be deleted
  // while it is in use.
  EXPECT_FALSE(c.execute("DELETE FROM environments WHERE id = 'env-dev'"));

  ASSERT_TRUE(c.execute("DELETE FROM metadata_objects WHERE id = 'm1'"));
  EXPECT_EQ(counts(c).metadata, 0);  // descendants go with their parent
  ASSERT_TRUE(c.execute("DELETE FROM datasources WHERE id = 'ds1'"));
  Counts n = counts(c);
  EXPECT_EQ(n.logs + n.queue, 0);
  // f1 went with ds1, while f2 belongs to ds2 and stays.
  EXPECT_EQ(n.favorites, 1);
  ASSERT_TRUE(c.execute("UPDATE datasources SET environment_id = NULL WHERE id = 'ds2'"));
  ASSERT_TRUE(c.execute("DELETE FROM datasources WHERE id = 'ds2'"));
  n = counts(c);
  // The key r1 and the favorite f2 both belonged to ds2, so nothing is left in either table.
  EXPECT_EQ(n.redis + n.favorites, 0);
}

TEST_F(SchemaTest, OnlyStepsOneAndTenAreFatal) {
  struct Case {
    const char* blocker;
    // True when start has to report an error. By the test's name, sync_logs belongs to step 1 and
    // environments to step 10.
    bool fatal;
  };
  // A view under a table's name makes that step's index creation fail.
  const Case cases[] = {{"CREATE VIEW sync_logs AS SELECT 1 AS id;", true},
                        {"CREATE VIEW environments AS SELECT 1 AS id;", true},
                        {"CREATE VIEW favorites AS SELECT 1 AS id;", false},
                        {"CREATE VIEW sync_queue AS SELECT 1 AS id;", false}};
  int i = 0;
  for (const Case& k : cases) {
    fs::path f = dir_ / ("blocked-" + std::to_string(i++) + ".db");
    {
      Connection c = open(f);
      ASSERT_TRUE(c.execute_batch(k.blocker));
    }
    // Each case has a new file of its own, so the outcome depends on its blocker alone. A failed
    // step that is not fatal must still let start return success.
    EXPECT_EQ(start(f).has_value(), !k.fatal) << k.blocker;
  }
}

}  // namespace
}  // namespace vn::database
