/*
 * Wraps the client's operations as commands. Each builds an operation that takes the source's
 * settings, turns them into a client record and starts the request; run_source_command_json gets
 * that operation with the source id and returns its result as JSON text. The two searches also go
 * through run_cancellable under the source id, which the listing and the mapping do not.
 */
#include "kinds/elasticsearch/commands.h"

#include "connect/source_frame.h"
#include "json/record.h"
#include "kinds/elasticsearch/client.h"
#include "kinds/elasticsearch/connector.h"
#include "query/cancellation.h"

namespace vn::kinds::elasticsearch {
namespace {

constexpr connect::SourceKind kKind{records::DataSourceKind::elasticsearch,
                                    "varnitude_lib::commands::elasticsearch"};

}  // namespace

asio::awaitable<Result<std::string>> get_elasticsearch_indices(registry::Context ctx, std::string id) {
  // The lambda is a plain function that returns the awaitable, not a coroutine. The listing takes
  // its record by value, so nothing refers to `settings` once the lambda has returned.
  connect::SourceOperation<std::vector<records::ElasticsearchIndex>> op =
      [](registry::ConnectionConfig settings) {
        return list_elasticsearch_indices(record_from(settings));
      };
  co_return co_await connect::run_source_command_json(std::move(ctx), kKind, std::move(id), std::move(op));
}

asio::awaitable<Result<std::string>> get_elasticsearch_mapping(registry::Context ctx, std::string id,
                                                               std::string index) {
  // The lambda is not mutable, so each call copies `index` into the new coroutine and leaves the
  // captured one intact; the operation can be called again with the same input.
  connect::SourceOperation<records::ElasticsearchMapping> op =
      [index = std::move(index)](registry::ConnectionConfig settings) {
        return get_elasticsearch_index_mapping(record_from(settings), index);
      };
  co_return co_await connect::run_source_command_json(std::move(ctx), kKind, std::move(id), std::move(op));
}

asio::awaitable<Result<std::string>> search_elasticsearch_documents(registry::Context ctx, std::string id,
                                                                    std::string index, std::string query,
                                                                    std::optional<std::int64_t> from,
                                                                    std::optional<std::int64_t> size) {
  // Every attempt is a cancellable run of its own: a cancel between the two finds none.
  connect::SourceOperation<records::ElasticsearchSearchResult> op =
      [id, index = std::move(index), query = std::move(query), from, size](registry::ConnectionConfig settings) {
        // The run wraps the whole search, so the query_string attempt and its simple_query_string
        // fallback belong to one cancellable run.
        return query::run_cancellable(
            id, search_elasticsearch_query(from, size, record_from(settings), index, query));
      };
  co_return co_await connect::run_source_command_json(std::move(ctx), kKind, id, std::move(op));
}

asio::awaitable<Result<std::string>> search_elasticsearch_dsl(registry::Context ctx, std::string id,
                                                              std::string index, nlohmann::json body) {
  // The parsed body is moved into the lambda once, then copied for each call, because the
  // operation takes it by value. No timings are passed, so the raw query's 30 seconds apply and
  // not the 10 of the other commands.
  connect::SourceOperation<records::ElasticsearchSearchResult> op =
      [id, index = std::move(index), body = std::move(body)](registry::ConnectionConfig settings) {
        return query::run_cancellable(
            id, run_elasticsearch_dsl(index, record_from(settings), body));
      };
  co_return co_await connect::run_source_command_json(std::move(ctx), kKind, id, std::move(op));
}

}  // namespace vn::kinds::elasticsearch
