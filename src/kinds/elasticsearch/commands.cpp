#include "kinds/elasticsearch/commands.h"

#include "connect/source_frame.h"
#include "json/record.h"
#include "kinds/elasticsearch/client.h"
#include "query/cancellation.h"

namespace vn::kinds::elasticsearch {
namespace {

constexpr connect::SourceKind kKind{records::DataSourceKind::elasticsearch,
                                    "varnitude_lib::commands::elasticsearch"};

// The row's user name and password exactly as stored: no default account.
ElasticsearchConfig config_from_row(const connect::SourceRow& row, std::optional<std::string> proxy) {
  return ElasticsearchConfig{row.host, row.port, row.username, row.password, std::move(proxy), row.params};
}

}  // namespace

asio::awaitable<Result<std::string>> get_elasticsearch_indices(registry::Context ctx, std::string id) {
  connect::SourceOperation<std::vector<records::ElasticsearchIndex>> op =
      [](connect::SourceRow row, std::optional<std::string> proxy) {
        return list_elasticsearch_indices(config_from_row(row, std::move(proxy)));
      };
  co_return co_await connect::run_source_command_json(std::move(ctx), kKind, std::move(id), std::move(op));
}

asio::awaitable<Result<std::string>> get_elasticsearch_mapping(registry::Context ctx, std::string id,
                                                               std::string index) {
  connect::SourceOperation<records::ElasticsearchMapping> op =
      [index = std::move(index)](connect::SourceRow row, std::optional<std::string> proxy) {
        return get_elasticsearch_index_mapping(config_from_row(row, std::move(proxy)), index);
      };
  co_return co_await connect::run_source_command_json(std::move(ctx), kKind, std::move(id), std::move(op));
}

asio::awaitable<Result<std::string>> search_elasticsearch_documents(registry::Context ctx, std::string id,
                                                                    std::string index, std::string query,
                                                                    std::optional<std::int64_t> from,
                                                                    std::optional<std::int64_t> size) {
  // Every attempt is a cancellable run of its own: a cancel between the two finds none.
  connect::SourceOperation<records::ElasticsearchSearchResult> op =
      [id, index = std::move(index), query = std::move(query), from, size](connect::SourceRow row,
                                                                           std::optional<std::string> proxy) {
        return query::run_cancellable(
            id, search_elasticsearch_query(from, size, config_from_row(row, std::move(proxy)), index, query));
      };
  co_return co_await connect::run_source_command_json(std::move(ctx), kKind, id, std::move(op));
}

asio::awaitable<Result<std::string>> search_elasticsearch_dsl(registry::Context ctx, std::string id,
                                                              std::string index, nlohmann::json body) {
  connect::SourceOperation<records::ElasticsearchSearchResult> op =
      [id, index = std::move(index), body = std::move(body)](connect::SourceRow row,
                                                             std::optional<std::string> proxy) {
        return query::run_cancellable(
            id, run_elasticsearch_dsl(index, config_from_row(row, std::move(proxy)), body));
      };
  co_return co_await connect::run_source_command_json(std::move(ctx), kKind, id, std::move(op));
}

}  // namespace vn::kinds::elasticsearch
