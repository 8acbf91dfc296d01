/*
 * Builds the MySQL column record from raw description values and puts index lists into display
 * order. The three sort_indexes overloads share one comparison and differ only in the rank they
 * give an index.
 */
#include "records/columns.h"

#include <algorithm>
#include <utility>

namespace vn::records {

MySqlColumnInfo mysql_column_info(std::string name, std::string type,
                                  std::optional<std::string_view> null_flag, std::string_view key,
                                  std::optional<std::string_view> default_value, std::string_view extra) {
  MySqlColumnInfo c;
  c.name = std::move(name);
  c.data_type = std::move(type);
  // Type "int" with extra "auto_increment" becomes "int auto_increment"; the test avoids a
  // trailing space when there is no extra text.
  if (!extra.empty()) {
    c.data_type += ' ';
    c.data_type += extra;
  }
  c.nullable = !null_flag || *null_flag == "YES";
  if (!key.empty()) c.key = std::string(key);
  if (default_value && !default_value->empty() && *default_value != "NULL")
    c.default_value = std::string(*default_value);
  return c;
}

namespace {

template <class I, class Rank>
void sort_by_rank_then_name(std::vector<I>& indexes, Rank rank) {
  // Rank is compared before name. The stable sort leaves entries with equal rank and name in the
  // order they were gathered.
  std::stable_sort(indexes.begin(), indexes.end(), [&](const I& a, const I& b) {
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb) return ra < rb;
    return a.name < b.name;  // byte order; a prefix sorts first
  });
}

}  // namespace

void sort_indexes(std::vector<MySqlIndexInfo>& indexes) {
  sort_by_rank_then_name(indexes, [](const MySqlIndexInfo& i) {
    // Primary is tested first, so an index flagged both primary and unique gets rank 0.
    return i.is_primary ? 0 : i.is_unique ? 1 : 2;
  });
}

void sort_indexes(std::vector<SqlServerIndexInfo>& indexes) {
  sort_by_rank_then_name(indexes, [](const SqlServerIndexInfo& i) {
    return i.is_primary ? 0 : i.is_unique ? 1 : 2;
  });
}

void sort_indexes(std::vector<OracleIndexInfo>& indexes) {
  sort_by_rank_then_name(indexes, [](const OracleIndexInfo& i) { return i.is_unique ? 0 : 1; });
}

}  // namespace vn::records
