#pragma once

// The result of one ad-hoc statement and the reply envelope of the SQL browse and query
// commands: {"success":..., "<payload key>":..., "error":...}, always these three members.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "json/writer.h"

namespace vn::records {

struct QueryResult {
  std::vector<std::string> columns;  // result order; a name may repeat
  std::vector<std::string> column_types;
  std::vector<std::optional<std::string>> column_comments;  // one per column
  std::vector<nlohmann::json> rows;  // objects keyed by column name, written in ascending key order
  bool truncated = false;
  std::optional<std::uint64_t> rows_affected;
};

// Payload keys of the envelope.
inline constexpr std::string_view kResultsKey = "results";
inline constexpr std::string_view kDatabasesKey = "databases";
inline constexpr std::string_view kSchemasKey = "schemas";
inline constexpr std::string_view kTablesKey = "tables";
inline constexpr std::string_view kViewsKey = "views";
inline constexpr std::string_view kMaterializedViewsKey = "materialized_views";
inline constexpr std::string_view kDdlKey = "ddl";
inline constexpr std::string_view kIndexesKey = "indexes";
inline constexpr std::string_view kColumnsKey = "columns";

// T is the payload: std::optional<QueryResult> or std::optional<std::string> (null when empty)
// or a std::vector of names, columns or indexes (`[]` when empty).
template <class T>
struct CommandResponse {
  bool success = false;
  T payload{};
  std::optional<std::string> error;

  static CommandResponse ok(T payload) { return {true, std::move(payload), std::nullopt}; }
  // The payload's empty form and the text.
  static CommandResponse failure(std::string error) { return {false, T{}, std::move(error)}; }
};

using QueryResponse = CommandResponse<std::optional<QueryResult>>;
using NamesResponse = CommandResponse<std::vector<std::string>>;
using DdlResponse = CommandResponse<std::optional<std::string>>;

template <class T>
std::string response_json(std::string_view payload_key, const CommandResponse<T>& response) {
  json::Writer w;
  w.begin_object();
  w.key("success");
  w.write_bool(response.success);
  w.key(payload_key);
  json::write(w, response.payload);
  w.key("error");
  json::write(w, response.error);
  w.end_object();
  return w.take();
}

std::string query_result_json(const QueryResult& result);
std::string optional_query_result_json(const std::optional<QueryResult>& result);

}  // namespace vn::records

template <>
struct vn::json::Record<vn::records::QueryResult> {
  using Q = vn::records::QueryResult;
  static constexpr std::string_view name = "QueryResult";
  static constexpr auto fields = std::tuple{field("columns", &Q::columns),
                                            field("column_types", &Q::column_types),
                                            field("column_comments", &Q::column_comments),
                                            field("rows", &Q::rows),
                                            field("truncated", &Q::truncated),
                                            field("rows_affected", &Q::rows_affected)};
};
