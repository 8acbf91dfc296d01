/*
 * Reads what a metadata sync needs from the PostgreSQL system catalogues. Databases come over the
 * pool passed in; the objects of one database come over a short-lived pool opened on that
 * database, because pg_tables, pg_views and pg_matviews show the connected database alone. The
 * three object queries share pairs(), which turns rows into schema and name.
 */
#include "kinds/postgresql/catalogue.h"

#include <fmt/format.h>

#include "kinds/postgresql/values.h"

namespace vn::postgresql {

namespace {

// Leaves out template databases such as template0 and template1.
constexpr std::string_view kDatabasesSql = "SELECT datname FROM pg_database WHERE datistemplate = false";
// Drops the system schemas by exact name and the per-session ones by pattern: pg_temp_3 and
// pg_toast_temp_3 are both left out. The two queries below use the same filter.
constexpr std::string_view kTablesSql =
    "SELECT schemaname, tablename FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', "
    "'information_schema', "
    "'pg_toast') AND schemaname NOT LIKE 'pg_temp_%' AND schemaname NOT LIKE 'pg_toast_temp_%' ORDER BY "
    "schemaname, tablename";
constexpr std::string_view kViewsSql =
    "SELECT schemaname, viewname FROM pg_views WHERE schemaname NOT IN ('pg_catalog', 'information_schema', "
    "'pg_toast') AND schemaname NOT LIKE 'pg_temp_%' AND schemaname NOT LIKE 'pg_toast_temp_%' ORDER BY "
    "schemaname, viewname";
constexpr std::string_view kMatviewsSql =
    "SELECT schemaname, matviewname FROM pg_matviews WHERE schemaname NOT IN ('pg_catalog', "
    "'information_schema', 'pg_toast') AND schemaname NOT LIKE 'pg_temp_%' AND schemaname NOT LIKE "
    "'pg_toast_temp_%' ORDER BY schemaname, matviewname";

// Expects the schema in column 0 and the name in column 1. A row with either one unreadable is
// skipped, so the result can be shorter than the row set.
asio::awaitable<Result<std::vector<ObjectPair>>> pairs(const PgPool& pool, std::string_view sql) {
  auto rows = co_await pool.fetch_within(pool.options().catalogue_deadline, sql);
  if (!rows) co_return Err{std::move(rows).error()};
  std::vector<ObjectPair> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto schema = read_text(row, 0);
    auto name = read_text(row, 1);
    if (schema && name) out.emplace_back(std::move(*schema), std::move(*name));
  }
  co_return out;
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> list_postgresql_databases(const PgPool& pool) {
  auto fail = [](const std::string& e) { return errf("Failed to get databases: {}", e); };
  auto rows = co_await pool.fetch_within(pool.options().catalogue_deadline, kDatabasesSql);
  if (!rows) co_return fail(rows.error());
  std::vector<std::string> names;
  for (const auto& row : *rows) {
    if (auto name = read_text(row, 0)) names.push_back(std::move(*name));
  }
  co_return names;
}

// All or nothing: the first failing query ends the call with its own message, and lists already
// read are dropped.
asio::awaitable<Result<DatabaseObjects>> list_postgresql_database_objects(PgLogin route, std::string database,
                                                                          PgPoolOptions options) {
  route.dbname = database;
  // One connection is enough, as the three queries run one after another.
  options.max_connections = 1;
  auto opened = co_await PgPool::open(std::move(route), options);
  if (!opened.pool) co_return errf("Failed to connect to database {}: {}", database, opened.error->text);
  DatabaseObjects out;
  auto tables = co_await pairs(*opened.pool, kTablesSql);
  if (!tables) co_return errf("Failed to get tables for {}: {}", database, tables.error());
  auto views = co_await pairs(*opened.pool, kViewsSql);
  if (!views) co_return errf("Failed to get views for {}: {}", database, views.error());
  auto matviews = co_await pairs(*opened.pool, kMatviewsSql);
  if (!matviews) co_return errf("Failed to get materialized views for {}: {}", database, matviews.error());
  out.tables = std::move(*tables);
  out.views = std::move(*views);
  out.materialized_views = std::move(*matviews);
  co_return out;
}

}  // namespace vn::postgresql
