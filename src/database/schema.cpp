#include "database/schema.h"

#include <optional>

#include "log/log.h"

namespace vn::database {
namespace {

constexpr const char* kTarget = "varnitude_lib::database";

// Step 1: the four base tables and their ten indexes.
constexpr const char* kBaseTables = R"sql(
CREATE TABLE IF NOT EXISTS datasources (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    username TEXT,
    password TEXT,
    database TEXT,
    version TEXT,
    version_compatibility TEXT NOT NULL DEFAULT 'unknown'
        CHECK (version_compatibility IN ('supported', 'unsupported', 'unknown')),
    status TEXT NOT NULL DEFAULT 'unknown' CHECK (status IN ('connected', 'disconnected', 'error', 'unknown')),
    last_sync_time TEXT,
    last_sync_status TEXT,
    last_sync_message TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS metadata_objects (
    id TEXT PRIMARY KEY,
    datasource_id TEXT NOT NULL REFERENCES datasources(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    path TEXT NOT NULL,
    parent_id TEXT REFERENCES metadata_objects(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS redis_keys (
    id TEXT PRIMARY KEY,
    datasource_id TEXT NOT NULL REFERENCES datasources(id) ON DELETE CASCADE,
    db_index INTEGER NOT NULL,
    key_name TEXT NOT NULL,
    key_type TEXT NOT NULL,
    ttl INTEGER NOT NULL DEFAULT -1,
    synced_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sync_logs (
    id TEXT PRIMARY KEY,
    datasource_id TEXT NOT NULL REFERENCES datasources(id) ON DELETE CASCADE,
    status TEXT NOT NULL CHECK (status IN ('pending', 'in_progress', 'success', 'failed')),
    start_time TEXT NOT NULL,
    end_time TEXT,
    object_count INTEGER,
    error_message TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_datasources_type ON datasources(type);
CREATE INDEX IF NOT EXISTS idx_datasources_status ON datasources(status);
CREATE INDEX IF NOT EXISTS idx_metadata_datasource_id ON metadata_objects(datasource_id);
CREATE INDEX IF NOT EXISTS idx_metadata_type ON metadata_objects(type);
CREATE INDEX IF NOT EXISTS idx_metadata_parent_id ON metadata_objects(parent_id);
CREATE INDEX IF NOT EXISTS idx_sync_logs_datasource_id ON sync_logs(datasource_id);
CREATE INDEX IF NOT EXISTS idx_sync_logs_status ON sync_logs(status);
CREATE INDEX IF NOT EXISTS idx_redis_keys_datasource_id ON redis_keys(datasource_id);
CREATE INDEX IF NOT EXISTS idx_redis_keys_db_index ON redis_keys(db_index);
CREATE INDEX IF NOT EXISTS idx_redis_keys_key_name ON redis_keys(key_name);
)sql";

constexpr const char* kSyncQueue = R"sql(
CREATE TABLE IF NOT EXISTS sync_queue (
    id TEXT PRIMARY KEY,
    datasource_id TEXT NOT NULL UNIQUE REFERENCES datasources(id) ON DELETE CASCADE,
    queued_at TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued' CHECK (status IN ('queued', 'running', 'done', 'cancelled'))
);
)sql";

constexpr const char* kEnvironments = R"sql(
CREATE TABLE IF NOT EXISTS environments (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    color TEXT NOT NULL,
    is_preset INTEGER NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_environments_sort_order ON environments(sort_order);
)sql";

// A preset whose id or name is taken (by a preset or by the user's own group) is left out.
constexpr const char* kPresetEnvironments = R"sql(
INSERT OR IGNORE INTO environments (id, name, color, is_preset, sort_order, created_at, updated_at) VALUES
    ('env-local', '本地环境', '#22c55e', 1, 1, datetime('now'), datetime('now')),
    ('env-dev', '开发环境', '#3b82f6', 1, 2, datetime('now'), datetime('now')),
    ('env-test', '测试环境', '#f59e0b', 1, 3, datetime('now'), datetime('now')),
    ('env-staging', '预发布环境', '#8b5cf6', 1, 4, datetime('now'), datetime('now')),
    ('env-prod', '生产环境', '#ef4444', 1, 5, datetime('now'), datetime('now'));
)sql";

// How many of the presets the insert above would put in: those whose id and name are both free.
constexpr const char* kMissingPresets = R"sql(
WITH preset(id, name) AS (VALUES ('env-local', '本地环境'), ('env-dev', '开发环境'), ('env-test', '测试环境'),
                                 ('env-staging', '预发布环境'), ('env-prod', '生产环境'))
SELECT COUNT(*) FROM preset WHERE NOT EXISTS (SELECT 1 FROM environments e WHERE e.id = preset.id OR e.name = preset.name)
)sql";

// The rebuild of `datasources` and `metadata_objects` in their final column order, without
// the CHECK on `type` that older layouts carried. The copy of `datasources` leaves out rows
// an interrupted earlier rebuild already copied, so such a file is not stuck for ever.
constexpr const char* kRebuild = R"sql(
CREATE TABLE IF NOT EXISTS datasources_new (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    username TEXT,
    password TEXT,
    database TEXT,
    version TEXT,
    version_compatibility TEXT NOT NULL DEFAULT 'unknown'
        CHECK (version_compatibility IN ('supported', 'unsupported', 'unknown')),
    status TEXT NOT NULL DEFAULT 'unknown' CHECK (status IN ('connected', 'disconnected', 'error', 'unknown')),
    last_sync_time TEXT,
    last_sync_status TEXT,
    last_sync_message TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    environment_id TEXT REFERENCES environments(id),
    auto_sync_enabled INTEGER NOT NULL DEFAULT 0,
    auto_sync_interval INTEGER NOT NULL DEFAULT 60,
    auto_sync_retry_count INTEGER NOT NULL DEFAULT 0,
    auto_sync_retry_attempt INTEGER NOT NULL DEFAULT 0,
    next_sync_time TEXT,
    sync_mode TEXT NOT NULL DEFAULT 'full',
    full_sync_time TEXT DEFAULT '03:00',
    incremental_interval INTEGER NOT NULL DEFAULT 240,
    last_full_sync_time TEXT,
    last_incremental_sync_time TEXT,
    full_sync_enabled INTEGER NOT NULL DEFAULT 0,
    incremental_sync_enabled INTEGER NOT NULL DEFAULT 0,
    last_sync_duration_ms INTEGER,
    sync_batch_id TEXT,
    use_proxy INTEGER NOT NULL DEFAULT 0
);
INSERT INTO datasources_new (
    id, name, type, host, port, username, password, database, version, version_compatibility, status,
    last_sync_time, last_sync_status, last_sync_message, created_at, updated_at, environment_id,
    auto_sync_enabled, auto_sync_interval, auto_sync_retry_count, auto_sync_retry_attempt, next_sync_time,
    sync_mode, full_sync_time, incremental_interval, last_full_sync_time, last_incremental_sync_time,
    full_sync_enabled, incremental_sync_enabled, last_sync_duration_ms)
SELECT
    id, name, type, host, port, username, password, database, version, version_compatibility, status,
    last_sync_time, last_sync_status, last_sync_message, created_at, updated_at, environment_id,
    auto_sync_enabled, auto_sync_interval, auto_sync_retry_count, auto_sync_retry_attempt, next_sync_time,
    sync_mode, full_sync_time, incremental_interval, last_full_sync_time, last_incremental_sync_time,
    full_sync_enabled, incremental_sync_enabled, last_sync_duration_ms
FROM datasources AS old
WHERE NOT EXISTS (SELECT 1 FROM datasources_new AS done WHERE done.id = old.id);
DROP TABLE datasources;
ALTER TABLE datasources_new RENAME TO datasources;
CREATE INDEX IF NOT EXISTS idx_datasources_type ON datasources(type);
CREATE INDEX IF NOT EXISTS idx_datasources_status ON datasources(status);
CREATE TABLE IF NOT EXISTS metadata_objects_new (
    id TEXT PRIMARY KEY,
    datasource_id TEXT NOT NULL REFERENCES datasources(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    path TEXT NOT NULL,
    parent_id TEXT REFERENCES metadata_objects_new(id) ON DELETE CASCADE,
    sync_batch_id TEXT,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
INSERT OR IGNORE INTO metadata_objects_new (
    id, datasource_id, name, type, path, parent_id, sync_batch_id, created_at, updated_at)
SELECT id, datasource_id, name, type, path, parent_id, sync_batch_id, created_at, updated_at
FROM metadata_objects;
DROP TABLE metadata_objects;
ALTER TABLE metadata_objects_new RENAME TO metadata_objects;
CREATE INDEX IF NOT EXISTS idx_metadata_datasource_id ON metadata_objects(datasource_id);
CREATE INDEX IF NOT EXISTS idx_metadata_type ON metadata_objects(type);
CREATE INDEX IF NOT EXISTS idx_metadata_parent_id ON metadata_objects(parent_id);
)sql";

constexpr const char* kFavorites = R"sql(
CREATE TABLE IF NOT EXISTS favorites (
    id TEXT PRIMARY KEY,
    datasource_id TEXT NOT NULL REFERENCES datasources(id) ON DELETE CASCADE,
    datasource_type TEXT NOT NULL,
    object_type TEXT NOT NULL,
    object_name TEXT NOT NULL,
    object_path TEXT NOT NULL,
    navigation_metadata TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_favorites_unique ON favorites(datasource_id, object_type, object_path);
CREATE INDEX IF NOT EXISTS idx_favorites_datasource_id ON favorites(datasource_id);
)sql";

struct ColumnAdd {
  const char* table;
  const char* column;
  const char* definition;
};

Result<bool> has_column(Connection& c, std::string_view table, std::string_view column) {
  std::int64_t n =
      VN_TRY(c.fetch_one_int("SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2", {table, column}));
  return n > 0;
}

// Adds each column the table lacks. Table and column names are this file's constants.
Result<bool> add_missing_columns(Connection& c, std::initializer_list<ColumnAdd> columns) {
  bool added = false;
  for (const ColumnAdd& col : columns) {
    if (VN_TRY(has_column(c, col.table, col.column))) continue;
    VN_TRY(c.execute_batch(
        fmt::format("ALTER TABLE {} ADD COLUMN {} {};", col.table, col.column, col.definition)));
    added = true;
  }
  return added;
}

// A step either happens whole or not at all, so a crash inside one never leaves half of it.
template <class F>
Result<void> atomically(Connection& c, F&& body) {
  Transaction tx = VN_TRY(c.transaction());
  VN_TRY(body());
  return tx.commit();
}

Result<void> add_columns_step(Connection& c, std::initializer_list<ColumnAdd> columns) {
  return atomically(c, [&]() -> Result<void> {
    VN_TRY(add_missing_columns(c, columns));
    return ok();
  });
}

Result<void> rebuild_tables(Connection& c) {
  // Dropping the old tables must not cascade into the tables that refer to them, so
  // enforcement is off for the rebuild (it cannot change inside a transaction) and on again
  // afterwards whatever happened.
  VN_TRY(c.execute_batch("PRAGMA foreign_keys = OFF;"));
  Result<void> r = atomically(c, [&] { return c.execute_batch(kRebuild); });
  Result<void> back_on = c.execute_batch("PRAGMA foreign_keys = ON;");
  if (!r) return r;
  return back_on;
}

}  // namespace

Result<void> run_schema_step(Connection& c, int step) {
  const char* ds = "datasources";
  switch (step) {
    case 1:
      return atomically(c, [&] { return c.execute_batch(kBaseTables); });
    case 2:
      return add_columns_step(c, {{ds, "password", "TEXT"}});
    case 3:
      return add_columns_step(c, {{ds, "last_sync_message", "TEXT"}});
    case 4:
      return add_columns_step(c, {{ds, "auto_sync_enabled", "INTEGER NOT NULL DEFAULT 0"},
                                  {ds, "auto_sync_interval", "INTEGER NOT NULL DEFAULT 60"},
                                  {ds, "auto_sync_retry_count", "INTEGER NOT NULL DEFAULT 0"},
                                  {ds, "auto_sync_retry_attempt", "INTEGER NOT NULL DEFAULT 0"},
                                  {ds, "next_sync_time", "TEXT"}});
    case 5:
      return add_columns_step(c, {{ds, "sync_mode", "TEXT NOT NULL DEFAULT 'full'"},
                                  {ds, "full_sync_time", "TEXT DEFAULT '03:00'"},
                                  {ds, "incremental_interval", "INTEGER NOT NULL DEFAULT 240"},
                                  {ds, "last_full_sync_time", "TEXT"},
                                  {ds, "last_incremental_sync_time", "TEXT"}});
    case 6:
      return add_columns_step(c, {{ds, "full_sync_enabled", "INTEGER NOT NULL DEFAULT 0"},
                                  {ds, "incremental_sync_enabled", "INTEGER NOT NULL DEFAULT 0"}});
    case 7:
      return add_columns_step(c, {{ds, "last_sync_duration_ms", "INTEGER"}});
    case 8:
      return add_columns_step(
          c, {{"metadata_objects", "sync_batch_id", "TEXT"}, {"redis_keys", "sync_batch_id", "TEXT"}});
    case 9:
      return atomically(c, [&] { return c.execute_batch(kSyncQueue); });
    case 10:
      return atomically(c, [&] { return c.execute_batch(kEnvironments); });
    case 11:
      return add_columns_step(c, {{ds, "environment_id", "TEXT REFERENCES environments(id)"}});
    case 12:
      return atomically(c, [&] { return c.execute_batch(kPresetEnvironments); });
    case 13:
      return ok();  // the probe; run_schema_steps decides step 14 from it
    case 14: {
      log::info(kTarget, "Running MIGRATION_REMOVE_TYPE_CHECKS...");
      return rebuild_tables(c);
    }
    case 15:
      return add_columns_step(c, {{ds, "use_proxy", "INTEGER NOT NULL DEFAULT 0"}});
    case 16:
      return add_columns_step(c, {{ds, "last_health_check_time", "TEXT"}});
    case 17: {
      log::info(kTarget, "Running MIGRATION_ADD_FAVORITES...");
      return atomically(c, [&] { return c.execute_batch(kFavorites); });
    }
    case 18: {
      log::info(kTarget, "Running MIGRATION_ADD_FAVORITES_UPDATED_AT...");
      // Existing favourites take their creation time as last update, once, in the start
      // that adds the column.
      return atomically(c, [&]() -> Result<void> {
        bool added =
            VN_TRY(add_missing_columns(c, {{"favorites", "updated_at", "TEXT NOT NULL DEFAULT ''"}}));
        if (added)
          VN_TRY(c.execute_batch("UPDATE favorites SET updated_at = created_at WHERE updated_at = '';"));
        return ok();
      });
    }
    case 19:
      return add_columns_step(c, {{ds, "params", "TEXT"}});
    case 20:
      // Serves the deletion of a source's earlier batches after each sync (and of its own batch
      // after a failed one), which otherwise reads every row of the source from the table.
      return atomically(c, [&] {
        return c.execute_batch(
            "CREATE INDEX IF NOT EXISTS idx_metadata_datasource_batch ON metadata_objects(datasource_id, "
            "sync_batch_id);");
      });
    default:
      return errf("no schema step {}", step);
  }
}

namespace {

// Whether `datasources` already went through the rebuild; a failed probe counts as not.
bool rebuilt(Connection& c) {
  Result<std::int64_t> n =
      c.fetch_one_int("SELECT COUNT(*) FROM pragma_table_info('datasources') WHERE name = 'sync_batch_id'");
  return n && static_cast<std::int32_t>(*n) > 0;
}

// The layout mark: SQLite's `user_version` of the file, written once every step of a start
// succeeded. A file carrying the mark of this build's layout needs none of the steps; any
// other value (0 on a new file or on one written by a build that did not mark it, or another
// build's layout) runs every step once more.
std::optional<std::int64_t> layout_mark(Connection& c) {
  Result<std::int64_t> v = c.fetch_one_int("PRAGMA user_version");
  if (!v) return std::nullopt;
  return *v;
}

// A start on a current file still does what every start does: a preset group that has gone
// missing comes back (a failure is dropped, as in the full run), and the favourites steps'
// lines are logged.
void start_on_current_file(Connection& c) {
  // Only a start that has a group to put back takes the write lock for it, so a start beside
  // another process that holds the lock does not wait for nothing.
  Result<std::int64_t> missing = c.fetch_one_int(kMissingPresets);
  if (!missing || *missing > 0) (void)run_schema_step(c, 12);
  log::info(kTarget, "Running MIGRATION_ADD_FAVORITES...");
  log::info(kTarget, "Running MIGRATION_ADD_FAVORITES_UPDATED_AT...");
}

template <class GetConnection>
Result<void> run_steps(GetConnection&& get, int last_step) {
  const bool whole = last_step >= kSchemaStepCount;
  if (whole) {
    auto conn = VN_TRY(get());
    if (layout_mark(*conn) == kSchemaLayoutVersion) {
      start_on_current_file(*conn);
      return ok();
    }
  }
  bool all_done = true;
  for (int step = 1; step <= last_step && step <= kSchemaStepCount; ++step) {
    Result<void> r = [&]() -> Result<void> {
      auto conn = VN_TRY(get());
      Connection& c = *conn;
      if (step == 14) {
        if (rebuilt(c)) return ok();
      }
      return run_schema_step(c, step);
    }();
    if (!r && (step == 1 || step == 10)) return r;
    if (!r) all_done = false;
  }
  // A step that failed is tried again at the next start, so the mark waits for a start in
  // which all of them succeed. Failing to write it only costs the next start the steps.
  if (whole && all_done) {
    Result<void> marked = [&]() -> Result<void> {
      auto conn = VN_TRY(get());
      return (*conn).execute_batch(fmt::format("PRAGMA user_version = {};", kSchemaLayoutVersion));
    }();
    if (!marked) log::warn(kTarget, "Could not mark the database layout: {}", marked.error());
  }
  return ok();
}

}  // namespace

Result<void> run_schema_steps(Pool& pool, int last_step) {
  return run_steps([&]() { return pool.acquire_blocking(); }, last_step);
}

Result<void> run_schema_steps(Connection& conn, int last_step) {
  return run_steps([&]() -> Result<Connection*> { return &conn; }, last_step);
}

}  // namespace vn::database
