/*
 * Answers connection tests and version queries for Elasticsearch by probing the server anew on
 * each call with the stored settings, and hands the connector out boxed behind the common data
 * source interface.
 */
#include "kinds/elasticsearch/elasticsearch_connector.h"

#include "json/reader.h"
#include "log/log.h"
#include "query/version_rules.h"

namespace vn::kinds::elasticsearch {
namespace {

class ElasticsearchConnector : public connect::DataSourceConnector {
 public:
  explicit ElasticsearchConnector(ElasticsearchConfig c) : config_(std::move(c)) {}

  // Passes as soon as the probe yields a response: body_error is not looked at here, so a server
  // whose body get_version would reject still tests as connected.
  asio::awaitable<Result<bool>> test_connection() const override {
    auto response = co_await probe_elasticsearch(config_);
    if (!response) co_return Err{std::move(response).error()};
    co_return true;
  }

  asio::awaitable<Result<std::string>> get_version() const override {
    auto response = co_await probe_elasticsearch(config_);
    if (!response) co_return Err{std::move(response).error()};
    if (response->body_error) co_return errf("Failed to parse response: {}", *response->body_error);
    auto doc = json::parse(response->body);
    if (!doc) co_return errf("Failed to parse response: {}", doc.error());
    // Points into doc, so it must not outlive it; the return below copies the string out.
    const nlohmann::json* number = nullptr;
    if (doc->is_object()) {
      auto version = doc->find("version");
      if (version != doc->end() && version->is_object()) {
        auto n = version->find("number");
        if (n != version->end()) number = &*n;
      }
    }
    // Valid JSON without a string at version.number is a success, not an error:
    // {"version":{"number":8}} gives "unknown", {"version":{"number":"8.1.0"}} gives "8.1.0".
    if (number == nullptr || !number->is_string()) co_return std::string("unknown");
    co_return number->get<std::string>();
  }

  records::VersionCompatibility check_version_compatibility(std::string_view version) const override {
    return query::check_elasticsearch_version(version);
  }

  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun&) const override {
    co_return err("Elasticsearch metadata sync is not available in this build");
  }

 private:
  ElasticsearchConfig config_;
};

}  // namespace

ElasticsearchConfig config_from_connection(const connect::ConnectionConfig& c) {
  // Values are matched by position, so this order must follow that of ElasticsearchConfig.
  return ElasticsearchConfig{c.host, c.port, c.username, c.password, c.socks5_proxy, c.params};
}

// Takes config by value because the coroutine body runs only once awaited, when a referenced
// argument could be gone.
asio::awaitable<Result<connect::ConnectorBox>> new_elasticsearch_connector(connect::ConnectionConfig config) {
  co_return std::make_unique<ElasticsearchConnector>(config_from_connection(config));
}

}  // namespace vn::kinds::elasticsearch
