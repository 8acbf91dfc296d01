/*
 * Turns a kind text into a connector by finding its constructor in a freshly built table and
 * awaiting it. One path is given the settings, the other loads them by id, and an unknown kind
 * ends both before that.
 */
#include "connect/connector.h"

#include <fmt/format.h>

#include "connect/saved_source.h"

namespace vn::connect {

std::string unsupported_kind_text(std::string_view kind) {
  return fmt::format("Unsupported datasource type: {}", kind);
}

asio::awaitable<Result<ConnectorBox>> ConnectorFactory::create_connector(std::string kind,
                                                                         ConnectionConfig settings) const {
  // Kept in a local because the iterator points into this table; a second call would build another
  // one, whose end() cannot be compared with it.
  auto registry = connector_registry();
  auto entry = registry.find(kind);
  if (entry == registry.end()) co_return err(unsupported_kind_text(kind));
  Constructor construct = entry->second;
  co_return co_await construct(std::move(settings));
}

asio::awaitable<Result<ConnectorBox>> ConnectorFactory::create_datasource_connector(registry::Context ctx,
                                                                                    database::Pool pool,
                                                                                    std::string kind,
                                                                                    std::string id) const {
  auto registry = connector_registry();
  auto entry = registry.find(kind);
  if (entry == registry.end()) co_return err(unsupported_kind_text(kind));
  Constructor construct = entry->second;
  // `kind` and `id` must name the same source, as the constructor comes from one and the settings
  // from the other.
  auto config = co_await load_connection_config(std::move(ctx), std::move(pool), std::move(id));
  if (!config) co_return Err{std::move(config).error()};
  co_return co_await construct(std::move(*config));
}

}  // namespace vn::connect
