#pragma once

// The Elasticsearch connector: a connection test and the version from the root path, the
// version rule, and the sync of the index names. The constructor connects nothing.

#include <asio/awaitable.hpp>

#include "connect/connector.h"
#include "kinds/elasticsearch/client.h"

namespace vn::kinds::elasticsearch {

// The saved settings' user name and password exactly as stored (no default account), the route
// of `socks5_proxy`.
ElasticsearchConfig record_from(const connect::ConnectionConfig& config);

asio::awaitable<Result<connect::ConnectorBox>> new_elasticsearch_connector(connect::ConnectionConfig config);

}  // namespace vn::kinds::elasticsearch
