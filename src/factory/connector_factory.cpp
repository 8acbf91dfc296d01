/*
 * Maps each kind text to the function that builds its connector and serves the table through one
 * shared ConnectorFactory. Both create functions go through connector_factory(), so they look
 * kinds up in the same table, and each passes on the awaited result unchanged.
 */
#include "factory/connector_factory.h"

#include "kinds/dameng/connector.h"
#include "kinds/elasticsearch/connector.h"
#include "kinds/kafka/connector.h"
#include "kinds/mysql/connector.h"
#include "kinds/oracle/connector.h"
#include "kinds/postgresql/connector.h"
#include "kinds/rabbitmq/connector.h"
#include "kinds/redis/connector.h"
#include "kinds/rocketmq/connector.h"
#include "kinds/sqlserver/connector.h"

namespace vn::factory {

using connect::ConnectionConfig;
using connect::ConnectorBox;
// A new kind becomes reachable by an entry here. The key is the exact text callers pass as kind.
connect::ConnectorRegistry connector_registry() {
  connect::ConnectorRegistry r;
  r.emplace("mysql", kinds::mysql::new_mysql_connector);
  r.emplace("redis", [](ConnectionConfig config) { return redis::new_redis_connector(std::move(config)); });
  r.emplace("kafka", kinds::kafka::new_kafka_connector);
  r.emplace("postgresql", postgresql::new_postgres_connector);
  // Its own constructor, though it comes from the MySQL connector's namespace.
  r.emplace("oceanbase", kinds::mysql::new_oceanbase_connector);
  r.emplace("rocketmq", kinds::rocketmq::new_rocketmq_connector);
  r.emplace("rabbitmq", kinds::rabbitmq::new_rabbitmq_connector);
  r.emplace("oracle", [](ConnectionConfig c) { return kinds::oracle::new_oracle_connector(std::move(c)); });
  r.emplace("sqlserver",
            [](ConnectionConfig c) { return kinds::sqlserver::new_sqlserver_connector(std::move(c)); });
  r.emplace("elasticsearch", kinds::elasticsearch::new_elasticsearch_connector);
  r.emplace("dameng", [](ConnectionConfig c) { return kinds::dameng::new_dameng_connector(std::move(c)); });
  return r;
}

std::shared_ptr<const connect::ConnectorFactory> connector_factory() {
  // Built on the first call, and the language makes that initialisation safe between threads. The
  // factory receives the function itself, not a finished table.
  static const auto factory = std::make_shared<const connect::ConnectorFactory>(connector_registry);
  return factory;
}

// The arguments are taken by value because a coroutine can outlive the caller's full expression; a
// reference could dangle after a suspension.
asio::awaitable<Result<ConnectorBox>> create_connector(std::string kind, ConnectionConfig settings) {
  co_return co_await connector_factory()->create_connector(std::move(kind), std::move(settings));
}

asio::awaitable<Result<ConnectorBox>> create_datasource_connector(registry::Context ctx, database::Pool pool,
                                                                  std::string kind, std::string id) {
  co_return co_await connector_factory()->create_datasource_connector(std::move(ctx), std::move(pool),
                                                                      std::move(kind), std::move(id));
}

}  // namespace vn::factory
