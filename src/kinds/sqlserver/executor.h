#pragma once

// One ad-hoc statement on a SQL Server data source: the read-only guard, its own connection on
// the chosen database, and the reply's `results`.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/execute_flow.h"
#include "kinds/sqlserver/connection.h"
#include "query/commit_gate.h"

namespace vn::kinds::sqlserver {

// The answer of a held statement whose transaction the server rolled back without an error (its
// own ROLLBACK): nothing of it was committed.
inline constexpr std::string_view kSqlServerRolledBackText =
    "The server rolled back the transaction: nothing the statement wrote in it was committed";

struct SqlServerQueryResult {
  // The whole success reply, {"success":true,"results":<the QueryResult>,"error":null}: a read's
  // rows are copied once, into their place in it.
  std::string reply_json;
  std::size_t row_count = 0;  // row objects in it
};

struct SqlServerQueryFailure {
  std::string text;
  bool at_connect = false;  // the executor's own login failed
};

// A write sums the statements' counts; a read keeps the last result set with rows, its first
// 5,000 rows (a read without rows answers as a count of none). With `cancel`, a cancel while
// connecting closes the connection, one during the statement sends an attention first; either
// fails with "查询已取消". With `gate`, the COMMIT of a write goes only when no stop came first;
// a statement that ends the transaction itself (its own COMMIT or ROLLBACK) is answered by what
// the server said of that end, without a COMMIT of the frame's: committed, its count (once it has
// committed a cancel no longer undoes it); rolled back, kSqlServerRolledBackText; ended without
// saying which, kCommitUnknownText.
asio::awaitable<kinds::RunResult> run_sqlserver_statement(const SqlServerConfig& config, std::string statement,
                                                          std::string database, bool readonly,
                                                          std::optional<runtime::CancellationToken> cancel = {},
                                                          std::shared_ptr<query::CommitGate> gate = {});

// The same with its success reply made.
asio::awaitable<std::variant<SqlServerQueryResult, SqlServerQueryFailure>> run_sqlserver_query(
    const SqlServerConfig& config, std::string statement, std::string database, bool readonly,
    std::optional<runtime::CancellationToken> cancel = {});

}  // namespace vn::kinds::sqlserver
