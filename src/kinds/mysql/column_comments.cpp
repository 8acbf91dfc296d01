/*
 * Finds the table comment for each column of a prepared statement's result. The statement's
 * metadata gives each column's origin, one query asks for the comments of the tables named there,
 * and the reply's rows are matched back to the origins. The same list of sources must serve both
 * the query and the matching, since the answer is aligned with it by position.
 */
#include "kinds/mysql/column_comments.h"

#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "kinds/mysql/text_result.h"
#include "text/case.h"
#include "text/utf8.h"

namespace vn::kinds::mysql {
namespace {

using TableKey = std::pair<std::string, std::string>;
using Comments = std::map<std::string, std::optional<std::string>>;  // lower-cased column -> comment

TableKey folded(const TableKey& key) {
  return {text::to_lower(key.first), text::to_lower(key.second)};
}

}  // namespace

std::vector<ColumnSource> column_sources(MYSQL_STMT* stmt) {
  std::vector<ColumnSource> out;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  // Null when the statement yields no result set: the list is then empty.
  if (meta == nullptr) return out;
  const unsigned n = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    ColumnSource s;
    if (f.db != nullptr) s.database.assign(f.db, f.db_length);
    // The original names, not the aliases: `SELECT c AS x FROM t AS y` gives table t, column c.
    if (f.org_table != nullptr) s.table.assign(f.org_table, f.org_table_length);
    if (f.org_name != nullptr) s.column.assign(f.org_name, f.org_name_length);
    // A column whose database is not named (a derived table's) is looked up nowhere.
    if (s.database.empty()) s.table.clear();
    out.push_back(std::move(s));
  }
  // The field array belongs to `meta`; the names were copied out above, so it can go now.
  mysql_free_result(meta);
  return out;
}

std::string comments_lookup(const std::vector<ColumnSource>& sources) {
  std::set<TableKey> tables;
  std::string sql;
  for (const ColumnSource& s : sources) {
    // A table is asked for once: sources t.a, t.b, u.c give two SELECTs. With no table named, the
    // text stays empty.
    if (s.table.empty() || !tables.insert({s.database, s.table}).second) continue;
    if (!sql.empty()) sql += " UNION ALL ";
    sql +=
        "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, COLUMN_COMMENT FROM INFORMATION_SCHEMA.COLUMNS WHERE "
        "TABLE_SCHEMA = ";
    sql += text_literal(s.database);
    sql += " AND TABLE_NAME = ";
    sql += text_literal(s.table);
  }
  return sql;
}

std::vector<std::optional<std::string>> comments_of(const std::vector<ColumnSource>& sources,
                                                    const TextResult& rows) {
  std::map<TableKey, Comments> exact;
  // Used only when the exact names miss, as when the reply spells a table in another case. Tables
  // differing only in case share an entry here, and the first row for a column wins.
  std::map<TableKey, Comments> any_case;
  for (const auto& row : rows.rows) {
    if (row.size() < 4 || !row[0] || !row[1] || !row[2]) continue;
    TableKey key{*row[0], *row[1]};
    std::string column = text::to_lower(text::to_utf8_lossy(*row[2]));
    std::optional<std::string> comment;
    if (row[3]) comment = text::to_utf8_lossy(*row[3]);
    // Must copy before the next line moves `key`, `column` and `comment` away.
    any_case[folded(key)].emplace(column, comment);
    exact[std::move(key)].emplace(std::move(column), std::move(comment));
  }
  std::vector<std::optional<std::string>> out;
  out.reserve(sources.size());
  for (const ColumnSource& s : sources) {
    const Comments* of_table = nullptr;
    if (!s.table.empty()) {
      TableKey key{s.database, s.table};
      if (auto it = exact.find(key); it != exact.end()) {
        of_table = &it->second;
      } else if (auto folded_it = any_case.find(folded(key)); folded_it != any_case.end()) {
        of_table = &folded_it->second;
      }
    }
    std::optional<std::string> comment;
    if (of_table != nullptr) {
      if (auto it = of_table->find(text::to_lower(s.column)); it != of_table->end()) comment = it->second;
    }
    // Pushed even when nothing matched, to keep one entry per source.
    out.push_back(std::move(comment));
  }
  return out;
}

}  // namespace vn::kinds::mysql
