#pragma once

// The Dameng connector: connection tests, version reads, health checks and metadata syncs of
// Dameng sources. It keeps no session: every operation logs in on its own, through the tunnel
// the constructor opened when the source is in proxy mode.
//
// The Dameng metadata sync: schemas (stored as "database" rows), then each schema's tables and
// views, through the listers of this kind.

#include <chrono>

#include <asio/awaitable.hpp>

#include "connect/connector.h"
#include "kinds/dameng/connection.h"

namespace vn::kinds::dameng {

inline constexpr std::chrono::milliseconds kDamengConnectDeadline{15000};

// Probes the server (through a new tunnel in proxy mode) under `deadline`:
// "达梦连接超时（15秒）", "连接达梦失败: {}".
asio::awaitable<Result<connect::ConnectorBox>> new_dameng_connector(
    connect::ConnectionConfig config, std::chrono::milliseconds deadline = kDamengConnectDeadline);

asio::awaitable<Result<connect::SyncSummary>> sync_dameng_metadata(const DamengConnector& record,
                                                                   const connect::SyncRun& run);

}  // namespace vn::kinds::dameng
