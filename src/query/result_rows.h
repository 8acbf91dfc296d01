#pragma once

// Turning the rows of a read statement into the `results` of a reply. Cells are written straight
// from the driver's values into the reply text; the order of a row object's keys (ascending
// bytes) is computed once per result. At most 5,000 rows are kept, and fetching stops at the
// row after them: that row only tells that the result was truncated.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/writer.h"

namespace vn::query {

inline constexpr std::size_t kMaxResultRows = 5000;

struct ColumnDescriptor {
  std::string name;  // as the server reports it (the alias when the statement gives one)
  std::string type_name;
};

// The rows of one result as a kind's driver delivers them, one at a time.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Fetches the next row: true when there is one, false at the end, or the fetch error.
  virtual Result<bool> next_row() = 0;
  // The result's columns, asked once, after the first row arrived.
  virtual std::vector<ColumnDescriptor> columns() = 0;
  // Cells of the current row; a row with fewer cells than columns leaves the rest out of its
  // object, surplus cells are not written.
  virtual std::size_t cell_count() const = 0;
  // Writes cell `column` of the current row as one JSON value (null for SQL NULL and for a
  // value no rule converts).
  virtual void write_cell(std::size_t column, json::Writer& out) = 0;
};

// The assembled rows of a read statement.
struct ResultRows {
  std::vector<std::string> columns;       // distinct names: a repeated name gets "_2", "_3", ...
  std::vector<std::string> source_names;  // the names as the server reported them
  std::vector<std::string> column_types;
  json::Writer rows;  // the JSON array of row objects, kept in its buffer until the reply is made
  std::size_t row_count = 0;
  bool truncated = false;

  std::string_view rows_json() const { return rows.text(); }

  // A result without rows: every list empty (also what a statement without a result set gives).
  static ResultRows none();
};

// Reads at most max_rows + 1 rows. No rows: every list empty. After truncation the caller
// discards what the driver still holds (closes the cursor, or cancels the statement).
Result<ResultRows> assemble_rows(RowSource& source, std::size_t max_rows = kMaxResultRows);

// Names that keep every column's value in a row object: the first of a name keeps it, a later
// one gets the first of "_2", "_3", ... appended that no column of the result holds.
std::vector<std::string> distinct_column_names(const std::vector<std::string>& names);

// One comment per column: the map's entry under the column's name lower-cased by the full
// Unicode mapping, or null. The map's keys are lower-cased names.
std::vector<std::optional<std::string>> collect_column_comments(
    const std::vector<std::string>& source_names,
    const std::map<std::string, std::optional<std::string>>& comments);

// The QueryResult object of a read statement; empty `comments` writes nulls. Rows that are not
// one whole value of the writer write null in its place.
void write_query_result(json::Writer& out, const ResultRows& rows,
                        const std::vector<std::optional<std::string>>& comments = {});
// {"success":true,"results":<QueryResult>,"error":null}. Rows whose text is not one whole value
// of the writer are never put into a reply: the reply is then
// {"success":false,"results":null,"error":"Failed to write query result: the rows are incomplete"}.
std::string query_response_json(const ResultRows& rows,
                                const std::vector<std::optional<std::string>>& comments = {});

}  // namespace vn::query
