#include "kinds/rocketmq/commands.h"

#include <fmt/format.h>

#include "connect/saved_source.h"
#include "connect/source_frame.h"
#include "json/record.h"
#include "kinds/rocketmq/operations.h"

namespace vn::kinds::rocketmq {
namespace {

constexpr connect::SourceKind kKind{"rocketmq", "RocketMQ", "varnitude_lib::commands::rocketmq",
                                    /*reads_credentials=*/false, connect::kInvalidPortText};

RocketMQSettings settings_from_row(const connect::SourceRow& row, std::optional<std::string> proxy) {
  return RocketMQSettings{fmt::format("{}:{}", row.host, row.port), std::move(proxy), std::nullopt, {}};
}

// An attempt's outcome as the fallback sees it: a server's refusal is an answer (no switch, no
// retry), only a failure on the way there is the attempt's failure.
template <class T>
struct Answered {
  Result<T> value;
};

template <class T>
using Operation = std::function<asio::awaitable<Result<T>>(RocketMQSettings)>;

template <class T>
asio::awaitable<Result<Answered<T>>> attempt(Operation<T> operation, RocketMQSettings settings) {
  auto r = co_await operation(std::move(settings));
  if (!r && wire::rocketmq::is_remoting_transport_error(r.error())) co_return Err{std::move(r).error()};
  co_return Answered<T>{std::move(r)};
}

template <class T>
asio::awaitable<Result<std::string>> run(registry::Context ctx, std::string id, Operation<T> operation) {
  connect::SourceOperation<Answered<T>> op = [operation = std::move(operation)](connect::SourceRow row,
                                                                               std::optional<std::string> proxy) {
    return attempt<T>(operation, settings_from_row(row, std::move(proxy)));
  };
  auto answered = co_await connect::run_source_command<Answered<T>>(std::move(ctx), kKind, std::move(id), std::move(op));
  if (!answered) co_return Err{std::move(answered).error()};
  if (!answered->value) co_return Err{std::move(answered->value).error()};
  co_return json::to_text(*answered->value);
}

}  // namespace

asio::awaitable<Result<std::string>> get_rocketmq_topics(registry::Context ctx, std::string id) {
  Operation<std::vector<records::RocketMQTopic>> op = [](RocketMQSettings s) { return list_rocketmq_topics(std::move(s)); };
  co_return co_await run(std::move(ctx), std::move(id), std::move(op));
}

asio::awaitable<Result<std::string>> get_rocketmq_topic_queues(registry::Context ctx, std::string id,
                                                               std::string topic) {
  Operation<std::vector<std::int32_t>> op = [topic = std::move(topic)](RocketMQSettings s) {
    return get_rocketmq_topic_route(std::move(s), topic);
  };
  co_return co_await run(std::move(ctx), std::move(id), std::move(op));
}

asio::awaitable<Result<std::string>> get_rocketmq_messages(registry::Context ctx, std::string id, std::string topic,
                                                           std::int32_t queue_id,
                                                           std::optional<std::int64_t> start_offset,
                                                           std::optional<std::uint64_t> limit) {
  Operation<std::vector<records::RocketMQMessage>> op = [topic = std::move(topic), queue_id, start_offset,
                                                         limit](RocketMQSettings s) {
    return pull_rocketmq_messages(std::move(s), topic, queue_id, start_offset, limit);
  };
  co_return co_await run(std::move(ctx), std::move(id), std::move(op));
}

asio::awaitable<Result<std::string>> get_rocketmq_consumer_groups(registry::Context ctx, std::string id) {
  Operation<std::vector<records::RocketMQConsumerGroup>> op = [](RocketMQSettings s) {
    return fetch_rocketmq_consumer_groups(std::move(s));
  };
  co_return co_await run(std::move(ctx), std::move(id), std::move(op));
}

asio::awaitable<Result<std::string>> get_rocketmq_consumer_group_progress(registry::Context ctx, std::string id,
                                                                          std::string group, std::string topic) {
  Operation<std::vector<records::RocketMQQueueProgress>> op = [group = std::move(group),
                                                               topic = std::move(topic)](RocketMQSettings s) {
    return fetch_rocketmq_group_progress(std::move(s), topic, group);
  };
  co_return co_await run(std::move(ctx), std::move(id), std::move(op));
}

}  // namespace vn::kinds::rocketmq
