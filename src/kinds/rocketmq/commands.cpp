#include "kinds/rocketmq/commands.h"

#include "connect/proxy_mode.h"
#include "connect/saved_source.h"
#include "json/record.h"
#include "kinds/rocketmq/client.h"
#include "kinds/rocketmq/connector.h"
#include "log/log.h"
#include "query/cancellation.h"

namespace vn::kinds::rocketmq {
namespace {

constexpr std::string_view kLogTarget = "varnitude_lib::commands::rocketmq";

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
  // On one strand, every request of the operation keeps its deadlines without a thread hop.
  auto r = co_await wire::rocketmq::on_strand(operation(std::move(settings)));
  if (!r && wire::rocketmq::is_remoting_transport_error(r.error())) co_return Err{std::move(r).error()};
  co_return Answered<T>{std::move(r)};
}

// Local pool, saved row, the operation in the stored proxy mode and one switch of mode after a
// network-type failure on the way (stored once the retry works).
template <class T>
asio::awaitable<Result<std::string>> run(registry::Context ctx, std::string id, Operation<T> operation) {
  auto pool = co_await registry::pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  // The saved row's password is never opened: the commands send no credentials. A port outside
  // 1..65535 is refused before anything connects.
  auto saved = co_await connect::load_saved_source(ctx, records::DataSourceKind::rocketmq, id);
  if (!saved) co_return Err{std::move(saved).error()};
  std::function<asio::awaitable<Result<Answered<T>>>(std::optional<std::string>)> one =
      [base = record_from(*saved), operation = std::move(operation)](std::optional<std::string> proxy) {
        RocketMQSettings settings = base;
        settings.proxy = std::move(proxy);
        return attempt<T>(operation, std::move(settings));
      };
  std::function<void(const connect::FallbackSwitch&)> warn = [](const connect::FallbackSwitch&) {
    log::warn(kLogTarget, "RocketMQ connection failed, retrying with proxy fallback");
  };
  auto answered = co_await connect::proxy_fallback<Answered<T>>(*pool, std::move(id), std::move(one), std::move(warn));
  if (!answered) co_return Err{std::move(answered).error()};
  if (!answered->value) co_return Err{std::move(answered->value).error()};
  co_return vn::json::to_text(*answered->value);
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
  // The messages go into the reply straight from the pulled bytes. Each attempt is a run that
  // cancel_datasource_query can stop; dropping the pull closes its connections.
  Operation<wire::rocketmq::RocketMQMessageBatch> op = [id, topic = std::move(topic), queue_id, start_offset,
                                                        limit](RocketMQSettings s) {
    return query::run_cancellable(id, pull_rocketmq_message_batch(std::move(s), topic, queue_id, start_offset, limit));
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
  // Three requests a queue, one after another: a run that cancel_datasource_query can stop.
  Operation<std::vector<records::RocketMQQueueProgress>> op = [id, group = std::move(group),
                                                               topic = std::move(topic)](RocketMQSettings s) {
    return query::run_cancellable(id, fetch_rocketmq_group_progress(std::move(s), topic, group));
  };
  co_return co_await run(std::move(ctx), std::move(id), std::move(op));
}

}  // namespace vn::kinds::rocketmq
