/*
 * Turns the Kafka client's reads into source commands that answer JSON text. Each command packs
 * its arguments into a callable taking a config and a failure note; run_kafka_command adapts that
 * to the frame's operation on connection settings and adds the fallback rules. One KafkaFailure is
 * shared by the operation, which has the client fill it, and the rules, which read it afterwards.
 */
#include "kinds/kafka/commands.h"

#include <fmt/format.h>

#include "connect/source_frame.h"
#include "json/record.h"
#include "kinds/kafka/connector.h"

namespace vn::kinds::kafka {
namespace {

constexpr connect::SourceKind kKind{records::DataSourceKind::kafka, "varnitude_lib::commands::kafka"};

// The note of the attempt that just failed decides whether its text is judged at all, and a
// failed tunnel makes it a network failure whatever the text says.
template <class T, class Op>
asio::awaitable<Result<std::string>> run_kafka_command(registry::Context ctx, std::string id, Op op) {
  auto note = std::make_shared<KafkaFailure>();
  // The config is rebuilt from the settings of each call, and the note is cleared first, so that
  // the cause of an earlier attempt cannot steer the verdict on this one.
  connect::SourceOperation<T> operation = [note, op = std::move(op)](registry::ConnectionConfig settings) {
    *note = KafkaFailure{};
    return op(record_from(settings), note);
  };
  connect::FallbackRules rules;
  rules.auth_ends = false;
  // Both rules look at the note when the frame asks, not here, where no attempt has run yet.
  rules.judged = [note] { return note->network; };
  rules.network = [note] { return note->tunnel; };
  co_return co_await connect::run_source_command_json<T>(std::move(ctx), kKind, std::move(id),
                                                         std::move(operation), std::move(rules));
}

}  // namespace

asio::awaitable<Result<std::string>> get_kafka_topics(registry::Context ctx, std::string id, KafkaTimings timings) {
  auto op = [timings](KafkaConfig config, FailureNote note) {
    return get_kafka_topic_names(std::move(config), timings, std::move(note));
  };
  co_return co_await run_kafka_command<std::vector<std::string>>(std::move(ctx), std::move(id), std::move(op));
}

asio::awaitable<Result<std::string>> get_kafka_partitions(registry::Context ctx, std::string id, std::string topic,
                                                          KafkaTimings timings) {
  // The topic is copied into each call, not moved, so that a second attempt still finds it.
  auto op = [topic = std::move(topic), timings](KafkaConfig config, FailureNote note) {
    return get_kafka_partition_ids(std::move(config), topic, timings, std::move(note));
  };
  co_return co_await run_kafka_command<std::vector<std::int32_t>>(std::move(ctx), std::move(id), std::move(op));
}

asio::awaitable<Result<std::string>> get_kafka_messages(registry::Context ctx, std::string id, std::string topic,
                                                        std::int32_t partition,
                                                        std::optional<std::int64_t> start_offset,
                                                        std::optional<std::uint64_t> limit, KafkaTimings timings) {
  // The id is captured by copy because the frame below needs it too; the read registers under it
  // for cancelling.
  auto op = [id, topic = std::move(topic), partition, start_offset, limit, timings](KafkaConfig config,
                                                                                    FailureNote note) {
    return fetch_kafka_records_cancellable(id, std::move(config), topic, partition, start_offset, limit, timings,
                                           std::move(note));
  };
  co_return co_await run_kafka_command<std::vector<records::KafkaMessage>>(std::move(ctx), id, std::move(op));
}

}  // namespace vn::kinds::kafka
