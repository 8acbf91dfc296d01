#pragma once

// The user's ad-hoc statement on a connected MySQL or OceanBase data source: the guards, the
// statement on a connection of the source's pool behind the call's gate, and its stop.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/mysql/client.h"
#include "kinds/mysql/connection.h"
#include "query/commit_gate.h"

namespace vn::kinds::mysql {

// Guards, then the statement (raced against cancellation by the caller), behind `gate` (none: a
// gate of its own). Failures: the guards' texts, "Not connected to database", "Query execution
// failed: {}".
asio::awaitable<Result<StatementOutcome>> run_query(MySqlDataSource source, Kind kind, std::string statement,
                                                    std::shared_ptr<query::CommitGate> gate = {});

}  // namespace vn::kinds::mysql
