#include "kinds/rabbitmq/connector.h"

#include <fmt/format.h>

#include "log/log.h"
#include "query/version_rules.h"
#include "sync/walk.h"

namespace vn::kinds::rabbitmq {
namespace {

class RabbitMQConnector : public connect::DataSourceConnector {
 public:
  explicit RabbitMQConnector(RabbitMQConfig c) : config_(std::move(c)) {}

  // The status is the test's answer: the body of a 2xx answer is not read.
  asio::awaitable<Result<bool>> test_connection() const override {
    auto response = co_await rabbitmq_overview(config_, net::ProbeRead::head);
    if (!response) co_return Err{std::move(response).error()};
    if (response->status >= 200 && response->status <= 299) co_return true;
    // A refused login, or a user who may not use the management API, is said as such.
    std::string refused = *rabbitmq_status_error(response->status, response->body, config_.vhost);
    if (response->status == 401 || refused.rfind("Access refused: ", 0) == 0) co_return Err{std::move(refused)};
    co_return errf("Connection failed: HTTP {}", net::http_status_text(response->status));
  }

  asio::awaitable<Result<std::string>> get_version() const override {
    auto response = co_await rabbitmq_overview(config_, net::ProbeRead::version);
    if (!response) co_return Err{std::move(response).error()};
    if (auto refused = rabbitmq_status_error(response->status, response->body, config_.vhost))
      co_return Err{std::move(*refused)};
    if (response->body_error) co_return errf("Failed to parse response: {}", *response->body_error);
    auto version = rabbitmq_version_of(response->body);
    if (!version) co_return errf("Failed to parse response: {}", version.error());
    co_return std::move(*version);
  }

  records::VersionCompatibility check_version_compatibility(std::string_view version) const override {
    return query::check_rabbitmq_version(version);
  }

  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun& run) const override {
    sync::FlatCatalogueWalk walk;
    walk.log_target = "varnitude_lib::datasource::rabbitmq";
    walk.start_log = fmt::format("RabbitMQ sync_metadata: datasource_id={}", run.datasource_id);
    // Both listings under the one cancel race; the exchanges only have to be readable. The queues
    // are down to their names, and the exchanges dropped once read, so no more than one answer
    // is held at a time.
    walk.list_objects = [config = config_]() -> asio::awaitable<Result<std::vector<sync::CatalogueObject>>> {
      std::vector<sync::CatalogueObject> out;
      {
        auto queues = co_await list_rabbitmq_queues(config);
        if (!queues) co_return Err{std::move(queues).error()};
        out.reserve(queues->size());
        for (auto& queue : *queues)
          out.push_back(sync::CatalogueObject{std::move(queue.name), "rabbitmq_queue", ""});
      }
      if (auto exchanges = co_await list_rabbitmq_exchanges(config); !exchanges)
        co_return Err{std::move(exchanges).error()};
      co_return out;
    };
    walk.completion_log = [](const sync::WalkCounts& c) {
      return fmt::format("RabbitMQ sync completed, queues={}", c.objects);
    };
    walk.completion_message = [](const sync::WalkCounts& c) {
      return fmt::format("同步完成：{} 个队列", c.objects);
    };
    co_return co_await sync::walk_flat_catalogue(run, std::move(walk));
  }

 private:
  RabbitMQConfig config_;
};

}  // namespace

RabbitMQConfig record_from(const connect::ConnectionConfig& c) {
  RabbitMQConfig out;
  out.host = c.host;
  out.port = c.port;
  out.username = username_or_default(c.username);
  out.password = password_or_default(c.password);
  out.vhost = vhost_from_database(c.database);
  out.proxy = c.socks5_proxy;
  out.params = c.params;
  return out;
}

asio::awaitable<Result<connect::ConnectorBox>> new_rabbitmq_connector(connect::ConnectionConfig config) {
  co_return std::make_unique<RabbitMQConnector>(record_from(config));
}

}  // namespace vn::kinds::rabbitmq
