#pragma once

// The Kafka connector: it holds no connection. Each operation builds its own client on the one
// bootstrap address, through the proxy when the settings name one (the test, the version and
// the sync alike), lists the topics to prove the cluster answers, and drops the client and its
// tunnels when it ends. The version is the empty text; the sync writes one `kafka_topic` per topic.

#include <asio/awaitable.hpp>

#include "connect/connector.h"
#include "kinds/kafka/client.h"

namespace vn::kinds::kafka {

inline constexpr std::string_view kConnectorLogTarget = "varnitude_lib::datasource::kafka";

// One bootstrap entry, "host:port" as stored (an IPv6 host is not bracketed), and the route of
// `socks5_proxy`.
KafkaConfig record_from(const connect::ConnectionConfig& config);

asio::awaitable<Result<connect::ConnectorBox>> new_kafka_connector(connect::ConnectionConfig config);
// The same with the client's timings (tests).
connect::ConnectorBox make_kafka_connector(const connect::ConnectionConfig& config, KafkaTimings timings);

}  // namespace vn::kinds::kafka
