#pragma once

// The one place that names every data-source kind: kind text -> constructor, and the three
// ways the rest of the system gets a connector.

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "connect/connector.h"

namespace vn::factory {

// Eleven entries, built afresh for every lookup.
connect::ConnectorRegistry connector_registry();

// "Unsupported datasource type: {}" for a kind text outside the table (exact, case-sensitive).
asio::awaitable<Result<connect::ConnectorBox>> create_connector(std::string kind,
                                                                connect::ConnectionConfig settings);

// The connector of a saved data source, its settings loaded from the local database.
asio::awaitable<Result<connect::ConnectorBox>> create_datasource_connector(registry::Context ctx,
                                                                           database::Pool pool,
                                                                           std::string kind, std::string id);

// The factory over connector_registry(), for registry::Context::connectors.
std::shared_ptr<const connect::ConnectorFactory> connector_factory();

}  // namespace vn::factory
