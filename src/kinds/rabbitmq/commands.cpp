#include "kinds/rabbitmq/commands.h"

#include "connect/source_frame.h"
#include "json/record.h"
#include "kinds/rabbitmq/client.h"

namespace vn::kinds::rabbitmq {
namespace {

constexpr connect::SourceKind kKind{records::DataSourceKind::rabbitmq, "varnitude_lib::commands::rabbitmq"};

RabbitMQConfig config_from_row(const connect::SourceRow& row, std::optional<std::string> proxy) {
  RabbitMQConfig c;
  c.host = row.host;
  c.port = row.port;
  c.username = username_or_default(row.username);
  c.password = password_or_default(row.password);
  c.vhost = vhost_from_database(row.database);
  c.proxy = std::move(proxy);
  c.params = row.params;
  return c;
}

}  // namespace

asio::awaitable<Result<std::string>> get_rabbitmq_queues(registry::Context ctx, std::string id) {
  connect::SourceOperation<std::vector<records::RabbitMQQueue>> op = [](connect::SourceRow row,
                                                                        std::optional<std::string> proxy) {
    return list_rabbitmq_queues(config_from_row(row, std::move(proxy)));
  };
  co_return co_await connect::run_source_command_json(std::move(ctx), kKind, std::move(id), std::move(op));
}

asio::awaitable<Result<std::string>> get_rabbitmq_exchanges(registry::Context ctx, std::string id) {
  connect::SourceOperation<std::vector<records::RabbitMQExchange>> op = [](connect::SourceRow row,
                                                                           std::optional<std::string> proxy) {
    return list_rabbitmq_exchanges(config_from_row(row, std::move(proxy)));
  };
  co_return co_await connect::run_source_command_json(std::move(ctx), kKind, std::move(id), std::move(op));
}

asio::awaitable<Result<std::string>> get_rabbitmq_queue_messages(registry::Context ctx, std::string id,
                                                                 std::string queue,
                                                                 std::optional<std::int32_t> count) {
  connect::SourceOperation<std::vector<records::RabbitMQMessage>> op =
      [queue = std::move(queue), count](connect::SourceRow row, std::optional<std::string> proxy) {
        return peek_rabbitmq_messages(config_from_row(row, std::move(proxy)), queue, count);
      };
  co_return co_await connect::run_source_command_json(std::move(ctx), kKind, std::move(id), std::move(op));
}

}  // namespace vn::kinds::rabbitmq
