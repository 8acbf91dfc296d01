#pragma once

// The SQL Server connector: made only once a login to "master" and "SELECT 1" went through
// (within its deadline), it then holds its settings and, behind a proxy, the tunnel that every
// one of its connections uses. No connection stays open between operations.

#include <chrono>

#include <asio/awaitable.hpp>

#include "connect/connector.h"

namespace vn::kinds::sqlserver {

struct SqlServerConnectorOptions {
  std::chrono::milliseconds deadline{15'000};
};

asio::awaitable<Result<connect::ConnectorBox>> new_sqlserver_connector(
    connect::ConnectionConfig config, SqlServerConnectorOptions options = {});

}  // namespace vn::kinds::sqlserver
