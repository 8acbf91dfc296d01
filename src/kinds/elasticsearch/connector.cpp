/*
 * Adapts the Elasticsearch client to the connector interface. The connection test and the version
 * both probe the root path but ask for different amounts of the answer, and the sync hands a flat
 * walk the index listing, since indices have no schema level above them. The connector holds only
 * its settings, and each method passes a copy of them to the client.
 */
#include "kinds/elasticsearch/connector.h"

#include <fmt/format.h>

#include "log/log.h"
#include "query/version_rules.h"
#include "sync/walk.h"

namespace vn::kinds::elasticsearch {
namespace {

class ElasticsearchConnector : public connect::DataSourceConnector {
 public:
  explicit ElasticsearchConnector(ElasticsearchConfig c) : config_(std::move(c)) {}

  // The status is the test's answer: the body of a 2xx answer is not read.
  asio::awaitable<Result<bool>> test_connection() const override {
    auto response = co_await probe_elasticsearch(config_, net::ProbeRead::head);
    if (!response) co_return Err{std::move(response).error()};
    co_return true;
  }

  asio::awaitable<Result<std::string>> get_version() const override {
    auto response = co_await probe_elasticsearch(config_, net::ProbeRead::version);
    if (!response) co_return Err{std::move(response).error()};
    // The probe checks the status only, so a body that did not arrive whole is caught here, before
    // it is parsed. Both failures get the same prefix.
    if (response->body_error) co_return errf("Failed to parse response: {}", *response->body_error);
    auto version = elasticsearch_version_of(response->body);
    if (!version) co_return errf("Failed to parse response: {}", version.error());
    co_return std::move(*version);
  }

  records::VersionCompatibility check_version_compatibility(std::string_view version) const override {
    return query::check_elasticsearch_version(version);
  }

  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun& run) const override {
    sync::FlatCatalogueWalk walk;
    walk.log_target = std::string(kOperationLogTarget);
    walk.start_log = fmt::format("Elasticsearch sync_metadata: datasource_id={}", run.datasource_id);
    // The configuration is captured by copy, so the listing does not depend on the connector. The
    // lambda is itself a coroutine and reads its captures through the lambda object, which must
    // stay alive in the walk until the listing ends.
    walk.list_objects = [config = config_]() -> asio::awaitable<Result<std::vector<sync::CatalogueObject>>> {
      auto indices = co_await list_elasticsearch_indices(config);
      if (!indices) co_return Err{std::move(indices).error()};
      std::vector<sync::CatalogueObject> out;
      out.reserve(indices->size());
      for (auto& index : *indices)
        out.push_back(sync::CatalogueObject{std::move(index.name), "elasticsearch_index", ""});
      co_return out;
    };
    walk.completion_log = [](const sync::WalkCounts& c) {
      return fmt::format("Elasticsearch sync completed, total indices: {}", c.objects);
    };
    walk.completion_message = [](const sync::WalkCounts& c) {
      return fmt::format("同步完成：{} 个索引", c.objects);
    };
    co_return co_await sync::walk_flat_catalogue(run, std::move(walk));
  }

 private:
  ElasticsearchConfig config_;
};

}  // namespace

ElasticsearchConfig record_from(const connect::ConnectionConfig& c) {
  // Filled by position, so the order must follow the struct's fields: the proxy fifth, the params
  // sixth. User name, password, proxy and params share one type there, so a swap could compile
  // unnoticed.
  return ElasticsearchConfig{c.host, c.port, c.username, c.password, c.socks5_proxy, c.params};
}

asio::awaitable<Result<connect::ConnectorBox>> new_elasticsearch_connector(connect::ConnectionConfig config) {
  // Awaits nothing, so a wrong host or password does not show here but in the first probe or
  // listing.
  co_return std::make_unique<ElasticsearchConnector>(record_from(config));
}

}  // namespace vn::kinds::elasticsearch
