#pragma once

// The RabbitMQ connector over the management API: a connection test and the version from
// /api/overview, the version rule, and the sync of one virtual host's queue names. The
// constructor connects nothing.

#include <asio/awaitable.hpp>

#include "connect/connector.h"
#include "kinds/rabbitmq/client.h"

namespace vn::kinds::rabbitmq {

// `database` names the virtual host (`vhost_from_database`); the route of `socks5_proxy`.
RabbitMQConfig record_from(const connect::ConnectionConfig& config);

asio::awaitable<Result<connect::ConnectorBox>> new_rabbitmq_connector(connect::ConnectionConfig config);

}  // namespace vn::kinds::rabbitmq
