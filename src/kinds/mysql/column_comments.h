#pragma once

// The comments of a result's columns, found by the database, table and column that the result's
// own metadata names for each (a column of an expression names none).

#include <mariadb/mysql.h>

#include <optional>
#include <string>
#include <vector>

#include "kinds/mysql/client.h"

namespace vn::kinds::mysql {

// Where one column of a result comes from; `table` is empty for a column that comes from no table.
struct ColumnSource {
  std::string database;
  std::string table;
  std::string column;
};

// The sources of the columns of a prepared statement's result, in their order.
std::vector<ColumnSource> column_sources(MYSQL_STMT* stmt);

// One statement that reads the comments of every table the columns come from: each table asked
// for by plain equalities of its database and name (the server then reads that one table's
// definition, never every table it holds), its values as hexadecimal literals. Empty when no
// column comes from a table.
std::string comments_lookup(const std::vector<ColumnSource>& sources);

// Each column's comment from the lookup's rows (database, table, column, comment): none where the
// column comes from no table or the lookup did not list it. A table is matched by its names as
// the metadata gives them, or, when the lookup listed no table of those very names, compared
// without regard to case (a server that folds the case of names may report either).
std::vector<std::optional<std::string>> comments_of(const std::vector<ColumnSource>& sources,
                                                    const TextResult& rows);

}  // namespace vn::kinds::mysql
