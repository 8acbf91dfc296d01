#pragma once

// The Oracle connector: connection tests, version reads, health checks and metadata syncs of
// Oracle sources. It keeps no session: every operation logs in on its own, through the tunnel
// the constructor opened when the source is in proxy mode.
//
// The Oracle metadata sync: schemas (stored as "database" rows), then each schema's tables and
// views, through the listers of this kind.

#include <chrono>

#include <asio/awaitable.hpp>

#include "connect/connector.h"
#include "kinds/oracle/connection.h"

namespace vn::kinds::oracle {

inline constexpr std::chrono::milliseconds kOracleConnectDeadline{15000};

// Probes the server (through a new tunnel in proxy mode) under `deadline`:
// "Oracle connection timed out after 15 seconds", "Failed to connect to Oracle: {}".
asio::awaitable<Result<connect::ConnectorBox>> new_oracle_connector(
    connect::ConnectionConfig config, std::chrono::milliseconds deadline = kOracleConnectDeadline);

asio::awaitable<Result<connect::SyncSummary>> sync_oracle_metadata(const OracleConnector& record,
                                                                   const connect::SyncRun& run);

}  // namespace vn::kinds::oracle
