#include "query/result_rows.h"

#include <algorithm>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "text/case.h"

namespace vn::query {

std::vector<std::string> distinct_column_names(const std::vector<std::string>& names) {
  std::set<std::string> taken(names.begin(), names.end());  // every name of the result, and those made
  std::set<std::string_view> kept;
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    if (kept.insert(name).second) {
      out.push_back(name);
      continue;
    }
    for (std::size_t n = 2;; ++n) {
      std::string candidate = fmt::format("{}_{}", name, n);
      if (taken.insert(candidate).second) {
        out.push_back(std::move(candidate));
        break;
      }
    }
  }
  return out;
}

ResultRows ResultRows::none() {
  ResultRows result;
  result.rows.begin_array();
  result.rows.end_array();
  return result;
}

Result<ResultRows> assemble_rows(RowSource& source, std::size_t max_rows) {
  bool has_row = VN_TRY(source.next_row());
  if (!has_row) return ResultRows::none();
  ResultRows result;
  auto descriptors = source.columns();
  result.source_names.reserve(descriptors.size());
  result.column_types.reserve(descriptors.size());
  for (auto& d : descriptors) {
    result.source_names.push_back(std::move(d.name));
    result.column_types.push_back(std::move(d.type_name));
  }
  result.columns = distinct_column_names(result.source_names);

  // Keys in ascending byte order; the names are distinct, so no key is written twice.
  std::vector<std::size_t> order(result.columns.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return result.columns[a] < result.columns[b]; });

  // Each key as it stands in every row: quoted, escaped and followed by its colon.
  std::vector<std::string> quoted(result.columns.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    json::Writer key;
    key.write_string(result.columns[i]);
    quoted[i] = key.take();
    quoted[i] += ':';
  }

  json::Writer& out = result.rows;
  out.begin_array();
  while (has_row) {
    if (result.row_count == max_rows) {
      result.truncated = true;
      break;
    }
    const std::size_t cells = source.cell_count();
    out.begin_object();
    for (std::size_t column : order) {
      if (column >= cells) continue;
      out.key_text_colon(quoted[column]);
      source.write_cell(column, out);
    }
    out.end_object();
    ++result.row_count;
    has_row = VN_TRY(source.next_row());
  }
  out.end_array();
  return result;
}

std::vector<std::optional<std::string>> collect_column_comments(
    const std::vector<std::string>& source_names,
    const std::map<std::string, std::optional<std::string>>& comments) {
  std::vector<std::optional<std::string>> out;
  out.reserve(source_names.size());
  for (const std::string& name : source_names) {
    auto it = comments.find(text::to_lower(name));
    out.push_back(it == comments.end() ? std::nullopt : it->second);
  }
  return out;
}

namespace {

constexpr std::string_view kIncompleteRows = "Failed to write query result: the rows are incomplete";

// The rows text as it goes into a reply: only a whole value of the writer. Rows never written
// stand for a result without rows when nothing else of the result was filled in.
std::optional<std::string_view> spliced_rows(const ResultRows& rows) {
  if (rows.rows.complete()) return rows.rows_json();
  if (rows.rows_json().empty() && rows.row_count == 0 && rows.columns.empty()) return std::string_view("[]");
  return std::nullopt;
}

// The QueryResult object up to its rows: `out` then stands where the rows array goes.
void write_result_head(json::Writer& out, const ResultRows& rows,
                       const std::vector<std::optional<std::string>>& comments) {
  out.begin_object();
  out.key("columns");
  out.begin_array();
  for (const auto& c : rows.columns) out.write_string(c);
  out.end_array();
  out.key("column_types");
  out.begin_array();
  for (const auto& t : rows.column_types) out.write_string(t);
  out.end_array();
  out.key("column_comments");
  out.begin_array();
  for (std::size_t i = 0; i < rows.columns.size(); ++i) {
    if (i < comments.size() && comments[i]) {
      out.write_string(*comments[i]);
    } else {
      out.write_null();
    }
  }
  out.end_array();
  out.key("rows");
}

void write_result_tail(json::Writer& out, const ResultRows& rows) {
  out.key("truncated");
  out.write_bool(rows.truncated);
  out.key("rows_affected");
  out.write_null();
  out.end_object();
}

}  // namespace

void write_query_result(json::Writer& out, const ResultRows& rows,
                        const std::vector<std::optional<std::string>>& comments) {
  const std::optional<std::string_view> body = spliced_rows(rows);
  if (!body) {
    out.write_null();  // as a failed statement's results
    return;
  }
  write_result_head(out, rows, comments);
  out.write_raw(*body);
  write_result_tail(out, rows);
}

std::string query_response_json(const ResultRows& rows,
                                const std::vector<std::optional<std::string>>& comments) {
  // The envelope is written around an empty rows value and the rows text is copied into its
  // place once, so a large result is not copied from buffer to buffer.
  const std::optional<std::string_view> body = spliced_rows(rows);
  if (!body) {
    json::Writer failed;
    failed.begin_object();
    failed.key("success");
    failed.write_bool(false);
    failed.key("results");
    failed.write_null();
    failed.key("error");
    failed.write_string(kIncompleteRows);
    failed.end_object();
    return failed.take();
  }
  json::Writer out;
  out.begin_object();
  out.key("success");
  out.write_bool(true);
  out.key("results");
  write_result_head(out, rows, comments);
  out.write_raw(std::string_view(""));  // a view with a data pointer: the writer copies from it
  const std::size_t rows_at = out.text().size();
  write_result_tail(out, rows);
  out.key("error");
  out.write_null();
  out.end_object();
  const std::string_view envelope = out.text();
  std::string reply;
  reply.reserve(envelope.size() + body->size());
  reply.append(envelope.substr(0, rows_at));
  reply.append(*body);
  reply.append(envelope.substr(rows_at));
  return reply;
}

}  // namespace vn::query
