#pragma once

// One ad-hoc statement on a connected record: the read-only guard, the session's read-only
// flag and search path, the statement streamed row by row with at most 5,000 rows kept.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/execute_flow.h"
#include "kinds/postgresql/connector.h"
#include "query/commit_gate.h"

namespace vn::postgresql {

// Where a running statement can be stopped from: the server-side cancel of the connection in
// use, sent on a blocking lane (the connection's route, a tunnel, is kept alive for it).
class StatementStop {
 public:
  void arm(std::shared_ptr<PgCancelKey> key, std::shared_ptr<net::Socks5Tunnel> route);
  // Sends the cancel in a task of its own; never blocks the caller.
  void fire();

 private:
  std::mutex mutex_;
  std::shared_ptr<PgCancelKey> key_;
  std::shared_ptr<net::Socks5Tunnel> route_;
};

// The rows of a read, or the count of a write.
asio::awaitable<Result<kinds::QueryOutput>> run_postgresql_query(std::shared_ptr<const PostgresConnector> record,
                                                                 std::string statement,
                                                                 std::optional<std::string> schema,
                                                                 std::shared_ptr<StatementStop> stop = {},
                                                                 std::shared_ptr<query::CommitGate> gate = {});

// The same behind the call's gate (the statement frame's runner): a stop the gate takes before
// the commit sends the server's cancel and closes the connection; one that comes once the COMMIT
// is out lets it finish, and its answer is the reply.
asio::awaitable<Result<kinds::QueryOutput>> run_gated_postgresql_query(
    std::shared_ptr<const PostgresConnector> record, kinds::StatementRun what,
    std::shared_ptr<query::CommitGate> gate);

// "\"" + name with every double quote doubled + "\"".
std::string quote_identifier(std::string_view name);

}  // namespace vn::postgresql
