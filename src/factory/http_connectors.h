#pragma once

// The two HTTP-based connectors (Elasticsearch, the RabbitMQ management API). Their
// constructors connect nothing: every operation sends its own request.

#include <asio/awaitable.hpp>

#include "connect/connector.h"
#include "net/http_client.h"

namespace vn::factory {

asio::awaitable<Result<connect::ConnectorBox>> new_elasticsearch_connector(connect::ConnectionConfig config);
asio::awaitable<Result<connect::ConnectorBox>> new_rabbitmq_connector(connect::ConnectionConfig config);

// The failure text of a non-2xx Elasticsearch answer, from its status and JSON error body.
std::string elasticsearch_error_text(long status, std::string_view body);
// The same for a RabbitMQ management answer, from the status alone.
std::string rabbitmq_status_text(long status);

}  // namespace vn::factory
