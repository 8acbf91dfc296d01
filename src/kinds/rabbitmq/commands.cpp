/*
 * Joins the management API calls to the shared source command frame. Each command wraps its client
 * call in an operation that takes the source's settings, and the frame runs it for the given id
 * and returns the result as JSON text. The settings become a connection record through
 * record_from, which fills in the default account and virtual host.
 */
#include "kinds/rabbitmq/commands.h"

#include "connect/source_frame.h"
#include "json/record.h"
#include "kinds/rabbitmq/client.h"
#include "kinds/rabbitmq/connector.h"

namespace vn::kinds::rabbitmq {
namespace {

constexpr connect::SourceKind kKind{records::DataSourceKind::rabbitmq, "varnitude_lib::commands::rabbitmq"};

}  // namespace

asio::awaitable<Result<std::string>> get_rabbitmq_queues(registry::Context ctx, std::string id) {
  // The lambda returns the client's coroutine without awaiting it; the record is passed by value,
  // so nothing in it refers to `settings` once the lambda has returned.
  connect::SourceOperation<std::vector<records::RabbitMQQueue>> op = [](registry::ConnectionConfig settings) {
    return list_rabbitmq_queues(record_from(settings));
  };
  co_return co_await connect::run_source_command_json(std::move(ctx), kKind, std::move(id), std::move(op));
}

asio::awaitable<Result<std::string>> get_rabbitmq_exchanges(registry::Context ctx, std::string id) {
  connect::SourceOperation<std::vector<records::RabbitMQExchange>> op = [](registry::ConnectionConfig settings) {
    return list_rabbitmq_exchanges(record_from(settings));
  };
  co_return co_await connect::run_source_command_json(std::move(ctx), kKind, std::move(id), std::move(op));
}

asio::awaitable<Result<std::string>> get_rabbitmq_queue_messages(registry::Context ctx, std::string id,
                                                                 std::string queue,
                                                                 std::optional<std::int32_t> count) {
  // `queue` is copied out of the capture on each call, so the operation stays usable if it is run
  // again. An absent count is passed on and becomes 10 in the client.
  connect::SourceOperation<std::vector<records::RabbitMQMessage>> op =
      [queue = std::move(queue), count](registry::ConnectionConfig settings) {
        return peek_rabbitmq_messages(record_from(settings), queue, count);
      };
  co_return co_await connect::run_source_command_json(std::move(ctx), kKind, std::move(id), std::move(op));
}

}  // namespace vn::kinds::rabbitmq
