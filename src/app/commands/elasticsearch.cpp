/*
 * Decodes the arguments of the Elasticsearch commands and forwards them, with a fresh registry
 * context, to kinds::elasticsearch, whose replies are returned unchanged. Two forms of search are
 * offered: one takes a query string with optional paging, the other a complete request body as
 * JSON text. Only the latter does more than decode, since it parses the body first.
 */
#include "app/commands/elasticsearch.h"

#include "app/commands/connection.h"
#include "json/reader.h"
#include "kinds/elasticsearch/commands.h"

namespace vn::app::commands {

asio::awaitable<CommandResult> get_elasticsearch_indices(Invocation call) {
  // These commands read the data source id from "id", not from "datasourceId" as the Dameng ones
  // do.
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  co_return co_await kinds::elasticsearch::get_elasticsearch_indices(registry_context(*call.services),
                                                                     std::move(id));
}

asio::awaitable<CommandResult> get_elasticsearch_mapping(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto index = VN_CO_TRY(call.args.required<std::string>("index"));
  co_return co_await kinds::elasticsearch::get_elasticsearch_mapping(registry_context(*call.services),
                                                                     std::move(id), std::move(index));
}

asio::awaitable<CommandResult> search_elasticsearch_documents(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto index = VN_CO_TRY(call.args.required<std::string>("index"));
  auto query = VN_CO_TRY(call.args.required<std::string>("query"));
  // Paging values are optional and signed, and no range is checked here: an absent or negative
  // value reaches the search function as sent.
  auto from = VN_CO_TRY(call.args.optional<std::int64_t>("from"));
  auto size = VN_CO_TRY(call.args.optional<std::int64_t>("size"));
  co_return co_await kinds::elasticsearch::search_elasticsearch_documents(
      registry_context(*call.services), std::move(id), std::move(index), std::move(query), from, size);
}

asio::awaitable<CommandResult> search_elasticsearch_dsl(Invocation call) {
  auto id = VN_CO_TRY(call.args.required<std::string>("id"));
  auto index = VN_CO_TRY(call.args.required<std::string>("index"));
  auto text = VN_CO_TRY(call.args.required<std::string>("body"));
  // Parsed once, before the local database is touched; both attempts send this value.
  auto body = json::parse(text);
  // Malformed text ends the command here with the parser's message, before a registry context is
  // built. The test must also precede the dereference of body below.
  if (!body) co_return errf("Invalid JSON: {}", body.error());
  co_return co_await kinds::elasticsearch::search_elasticsearch_dsl(
      registry_context(*call.services), std::move(id), std::move(index), std::move(*body));
}

}  // namespace vn::app::commands
