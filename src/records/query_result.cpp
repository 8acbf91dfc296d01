/*
 * Writes a query result as JSON text; in the optional form, no result gives `null`.
 */
#include "records/query_result.h"

namespace vn::records {

std::string query_result_json(const QueryResult& result) {
  return json::to_text(result);
}

std::string optional_query_result_json(const std::optional<QueryResult>& result) {
  return json::to_text(result);
}

}  // namespace vn::records
