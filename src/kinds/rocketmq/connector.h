#pragma once

// The RocketMQ connector: a probe of the name server, the first broker's name as the version,
// the version rule, and the sync of the topic names of every broker. It holds the name-server
// address, the proxy address and the params; no credentials. The constructor connects nothing.

#include <asio/awaitable.hpp>

#include "connect/connector.h"
#include "kinds/rocketmq/client.h"

namespace vn::kinds::rocketmq {

// The name-server address "host:port" as stored, the route of `socks5_proxy` and the params; the
// password is not carried (the remoting requests send no credentials).
RocketMQSettings record_from(const connect::ConnectionConfig& config);

// True when the name server answers the cluster request with code 0, false for any other code.
asio::awaitable<Result<bool>> probe_rocketmq_name_server(RocketMQSettings s);

asio::awaitable<Result<connect::ConnectorBox>> new_rocketmq_connector(connect::ConnectionConfig config);

}  // namespace vn::kinds::rocketmq
