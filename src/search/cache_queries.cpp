/*
 * Builds the two cache look-ups as SQL text, runs them and turns the rows into hits. Each starts
 * from a fixed select and adds a match condition, optional IN lists, an order and a limit.
 * Question marks and the parameter list must grow in the same order, as values are matched to
 * marks by position. The row readers fetch columns by the names given in the selects, so both have
 * to change together.
 */
#include "search/cache_queries.h"

#include <fmt/format.h>

#include "search/visible_rows.h"

namespace vn::search {

// The inner join drops objects whose datasource row is missing, while the left join keeps those
// without an environment. The closing line break lets a WHERE follow directly.
const char* const kObjectSelect =
    "SELECT mo.id, mo.name, mo.type, mo.datasource_id, ds.type as ds_type, ds.name as ds_name,\n"
    "  ds.version as ds_version, ds.environment_id, env.name as env_name, env.color as env_color, mo.path\n"
    "FROM metadata_objects mo\n"
    "JOIN datasources ds ON mo.datasource_id = ds.id\n"
    "LEFT JOIN environments env ON ds.environment_id = env.id\n";

const char* const kKeySelect =
    "SELECT rk.id, rk.datasource_id, rk.db_index, rk.key_name, rk.key_type, rk.ttl, rk.synced_at,\n"
    "  ds.name as ds_name, ds.version as ds_version, ds.environment_id, env.name as env_name,\n"
    "  env.color as env_color\n"
    "FROM redis_keys rk\n"
    "JOIN datasources ds ON rk.datasource_id = ds.id\n"
    "LEFT JOIN environments env ON ds.environment_id = env.id\n";

std::string placeholders(std::size_t n, std::string_view separator) {
  std::string out;
  // For n = 3 and ", " this reserves 9 characters for the 7 written. Counting one separator per
  // mark avoids n - 1, which would wrap around at n = 0.
  out.reserve(n * (1 + separator.size()));
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += separator;
    out += '?';
  }
  return out;
}

namespace {

Result<std::vector<database::Row>> run(database::Connection& c, const std::string& sql,
                                       const std::vector<database::Param>& params) {
  auto stmt = VN_TRY(c.prepare(sql));
  VN_TRY(stmt.bind_all(params));
  return stmt.fetch_all();
}

// An empty list means no restriction. Two values for ds.type add " AND ds.type IN (?, ?)" and two
// parameters. The column goes into the text as it is, so it has to be a fixed name and never a
// value from the query.
void add_list(std::string& sql, std::vector<database::Param>& params, std::string_view column,
              const std::vector<std::string>& values) {
  if (values.empty()) return;
  sql += fmt::format(" AND {} IN ({})", column, placeholders(values.size()));
  for (const auto& v : values) params.emplace_back(v);
}

}  // namespace

Result<ObjectHit> object_hit_from_row(const database::Row& row) {
  ObjectHit h;
  h.id = VN_TRY(row.text("id"));
  h.name = VN_TRY(row.text("name"));
  h.type = VN_TRY(row.text("type"));
  h.datasource_id = VN_TRY(row.text("datasource_id"));
  h.datasource_type = VN_TRY(row.text("ds_type"));
  h.datasource_name = VN_TRY(row.text("ds_name"));
  h.datasource_version = VN_TRY(row.text("ds_version"));
  // Environment columns are null when the left join finds no match, hence the optional reads.
  h.environment_id = VN_TRY(row.optional_text("environment_id"));
  h.environment_name = VN_TRY(row.optional_text("env_name"));
  h.environment_color = VN_TRY(row.optional_text("env_color"));
  h.path = VN_TRY(row.text("path"));
  return h;
}

Result<KeyHit> key_hit_from_row(const database::Row& row) {
  KeyHit h;
  h.id = VN_TRY(row.text("id"));
  h.datasource_id = VN_TRY(row.text("datasource_id"));
  h.db_index = VN_TRY(row.int32("db_index"));
  h.key_name = VN_TRY(row.text("key_name"));
  h.key_type = VN_TRY(row.text("key_type"));
  h.ttl = VN_TRY(row.int64("ttl"));
  h.synced_at = VN_TRY(row.text("synced_at"));
  h.datasource_name = VN_TRY(row.text("ds_name"));
  h.datasource_version = VN_TRY(row.text("ds_version"));
  h.environment_id = VN_TRY(row.optional_text("environment_id"));
  h.environment_name = VN_TRY(row.optional_text("env_name"));
  h.environment_color = VN_TRY(row.optional_text("env_color"));
  return h;
}

Result<std::vector<ObjectHit>> find_objects_by_statement(database::Connection& c, const CacheQuery& q,
                                                         std::string_view also) {
  std::string sql = kObjectSelect;
  // The parentheses matter: AND binds tighter than OR, so without them the later filters would
  // apply to the path match alone.
  sql += q.exact ? "WHERE (mo.name = ? OR mo.path = ?)" : "WHERE (mo.name LIKE ? OR mo.path LIKE ?)";
  sql += fmt::format(" AND {}", kCurrentBatch);
  // Pasted in with nothing bound for it, so it must hold no question mark, and needs its own
  // parentheses if it contains an OR.
  if (!also.empty()) sql += fmt::format(" AND {}", also);
  // The value is there twice, for name and for path, ahead of the list values, which start at the
  // third mark.
  std::vector<database::Param> params{q.value, q.value};
  add_list(sql, params, "ds.type", q.datasource_types);
  add_list(sql, params, "mo.type", q.object_types);
  add_list(sql, params, "mo.datasource_id", q.datasource_ids);
  // The limit is an unsigned number, so its text can only be digits and needs no binding.
  sql += fmt::format("\nORDER BY mo.name, mo.path, mo.id LIMIT {}", q.limit);
  auto rows = VN_TRY(run(c, sql, params));
  std::vector<ObjectHit> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(VN_TRY(object_hit_from_row(row)));
  return out;
}

Result<std::vector<KeyHit>> find_keys_by_statement(database::Connection& c, const CacheQuery& q) {
  std::string sql = kKeySelect;
  sql += q.exact ? "WHERE rk.key_name = ?" : "WHERE rk.key_name LIKE ?";
  // Keys match on the name alone, so one value is enough and the lists start at the second mark.
  std::vector<database::Param> params{q.value};
  add_list(sql, params, "ds.type", q.datasource_types);
  add_list(sql, params, "rk.datasource_id", q.datasource_ids);
  sql += fmt::format("\nORDER BY rk.key_name, rk.id LIMIT {}", q.limit);
  auto rows = VN_TRY(run(c, sql, params));
  // Hits are appended in row order, which keeps the sorting done by the statement.
  std::vector<KeyHit> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(VN_TRY(key_hit_from_row(row)));
  return out;
}

}  // namespace vn::search
