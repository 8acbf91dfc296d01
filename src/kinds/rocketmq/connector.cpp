/*
 * Adapts a RocketMQ cluster to the generic data source connector. A saved connection config is
 * turned into RocketMQSettings once, and the connector keeps that copy for its lifetime, handing
 * it by value to the client functions. The connection test asks only the name server, while
 * version and sync read the brokers' data. Sync supplies the topic list and its texts to the
 * shared flat catalogue walk, which does the rest.
 */
#include "kinds/rocketmq/connector.h"

#include <fmt/format.h>

#include "query/version_rules.h"
#include "sync/walk.h"

namespace vn::kinds::rocketmq {
namespace {

class RocketMQConnector : public connect::DataSourceConnector {
 public:
  explicit RocketMQConnector(RocketMQSettings s) : settings_(std::move(s)) {}

  asio::awaitable<Result<bool>> test_connection() const override {
    co_return co_await probe_rocketmq_name_server(settings_);
  }

  asio::awaitable<Result<std::string>> get_version() const override {
    auto brokers = co_await list_rocketmq_brokers(settings_);
    if (!brokers) co_return Err{std::move(brokers).error()};
    // The broker list fails with an error when the cluster has none, so front() has an element;
    // the reported version is that broker's name.
    co_return brokers->front().name;
  }

  records::VersionCompatibility check_version_compatibility(std::string_view version) const override {
    return query::check_rocketmq_version(version);
  }

  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun& run) const override {
    sync::FlatCatalogueWalk walk;
    walk.log_target = "varnitude_lib::datasource::rocketmq";
    walk.start_log = fmt::format("RocketMQ sync_metadata: datasource_id={}", run.datasource_id);
    // The closure owns its settings, so the listing does not depend on this connector's member.
    walk.list_objects = [settings = settings_]() -> asio::awaitable<Result<std::vector<sync::CatalogueObject>>> {
      // One strand for the whole listing, as the browse commands do.
      auto topics = co_await wire::rocketmq::on_strand(list_rocketmq_topics(settings));
      if (!topics) co_return Err{std::move(topics).error()};
      std::vector<sync::CatalogueObject> out;
      out.reserve(topics->size());
      for (auto& t : *topics) out.push_back(sync::CatalogueObject{std::move(t.topic_name), "rocketmq_topic", ""});
      co_return out;
    };
    walk.batch_size = 100;
    walk.completion_log = [](const sync::WalkCounts& c) {
      return fmt::format("RocketMQ sync completed, topics={}", c.objects);
    };
    walk.completion_message = [](const sync::WalkCounts& c) { return fmt::format("同步完成：{} 个 Topic", c.objects); };
    co_return co_await sync::walk_flat_catalogue(run, std::move(walk));
  }

 private:
  RocketMQSettings settings_;
};

}  // namespace

RocketMQSettings record_from(const connect::ConnectionConfig& c) {
  // Positional initialisation: the order must follow the struct's fields. Host "mq" and port 9876
  // give "mq:9876"; the pull and progress deadlines keep their defaults.
  return RocketMQSettings{fmt::format("{}:{}", c.host, c.port), c.socks5_proxy, c.params, {}};
}

asio::awaitable<Result<bool>> probe_rocketmq_name_server(RocketMQSettings s) {
  auto names = wire::rocketmq::parse_namesrv_addr(s.name_server_address);
  auto r = co_await wire::rocketmq::rocketmq_remoting_call(s.proxy, std::move(names.first), names.second,
                                                           wire::rocketmq::RemotingRequest{106, 1},
                                                           s.deadlines);
  if (!r) co_return Err{std::move(r).error()};
  // A non-zero answer code yields false, not an error; errors are left for calls that failed.
  co_return r->code == 0;
}

asio::awaitable<Result<connect::ConnectorBox>> new_rocketmq_connector(connect::ConnectionConfig config) {
  co_return std::make_unique<RocketMQConnector>(record_from(config));
}

}  // namespace vn::kinds::rocketmq
