/*
 * Serves the general connector interface for Kafka from a single client call, list_kafka_topics.
 * The connection test and the version read look only at whether the listing succeeded, while the
 * sync hands the names to the flat catalogue walk. Config and timings are set at construction and
 * the methods are const, so calls share no changing state.
 */
#include "kinds/kafka/connector.h"

#include <fmt/format.h>

#include "query/version_rules.h"
#include "sync/walk.h"

namespace vn::kinds::kafka {
namespace {

class KafkaConnector : public connect::DataSourceConnector {
 public:
  KafkaConnector(KafkaConfig config, KafkaTimings timings) : config_(std::move(config)), timings_(timings) {}

  asio::awaitable<Result<bool>> test_connection() const override {
    auto topics = co_await list_kafka_topics(config_, timings_);
    if (!topics) co_return Err{std::move(topics).error()};
    co_return true;
  }

  asio::awaitable<Result<std::string>> get_version() const override {
    // The listing stands in for a version query: a cluster that cannot be listed gives an error,
    // not an empty version.
    auto topics = co_await list_kafka_topics(config_, timings_);
    if (!topics) co_return Err{std::move(topics).error()};
    co_return std::string();
  }

  records::VersionCompatibility check_version_compatibility(std::string_view version) const override {
    return query::check_kafka_version(version);
  }

  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun& run) const override {
    sync::FlatCatalogueWalk walk;
    walk.log_target = std::string(kConnectorLogTarget);
    walk.start_log = fmt::format("Kafka sync_metadata: datasource_id={}", run.datasource_id);
    // The lister has its own copies of config and timings. Its coroutine reads them through the
    // lambda object, so the walk must keep list_objects alive until the listing ends.
    walk.list_objects = [config = config_,
                         timings = timings_]() -> asio::awaitable<Result<std::vector<sync::CatalogueObject>>> {
      auto names = co_await list_kafka_topics(config, timings);
      if (!names) co_return Err{std::move(names).error()};
      std::vector<sync::CatalogueObject> out;
      out.reserve(names->size());
      for (auto& name : *names) out.push_back(sync::CatalogueObject{std::move(name), "kafka_topic", ""});
      co_return out;
    };
    walk.batch_size = 100;
    walk.completion_log = [](const sync::WalkCounts& c) {
      return fmt::format("Kafka sync completed, total topics: {}", c.objects);
    };
    walk.completion_message = [](const sync::WalkCounts& c) { return fmt::format("同步完成：{} 个 Topic", c.objects); };
    co_return co_await sync::walk_flat_catalogue(run, std::move(walk));
  }

 private:
  KafkaConfig config_;
  KafkaTimings timings_;
};

}  // namespace

KafkaConfig record_from(const connect::ConnectionConfig& c) {
  // Host k1 with port 9092 gives the single broker entry k1:9092.
  return KafkaConfig{{fmt::format("{}:{}", c.host, c.port)}, c.socks5_proxy};
}

connect::ConnectorBox make_kafka_connector(const connect::ConnectionConfig& config, KafkaTimings timings) {
  return std::make_unique<KafkaConnector>(record_from(config), timings);
}

// Nothing is connected here, so a wrong address shows only when the first operation runs.
asio::awaitable<Result<connect::ConnectorBox>> new_kafka_connector(connect::ConnectionConfig config) {
  co_return make_kafka_connector(config, KafkaTimings{});
}

}  // namespace vn::kinds::kafka
