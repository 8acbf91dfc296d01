#pragma once

// Reading a Kafka cluster with librdkafka: the topic names, the partition ids of one topic and a
// window of records of one partition. Every operation builds its own client, makes a few
// requests, each under its own deadline and with its own text, and drops the client.
//
// In proxy mode every broker connection the client opens, the bootstrap brokers' and those of
// the brokers the cluster names, goes through a local SOCKS5 tunnel: the client's resolver hook
// answers each broker name with a tunnel's loopback address, and the proxy resolves the name.
// Nothing is connected directly and no broker name is resolved on this machine.
//
// The library's calls run on the client lane; a deadline or a cancel answers at once, and the
// abandoned call is asked to end, after which its client, its threads and its tunnels go.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "records/results.h"

namespace vn::kinds::kafka {

inline constexpr std::string_view kLogTarget = "varnitude_lib::kafka";

struct KafkaConfig {
  // "host:port" each. No credentials: the client does not authenticate, so the saved user name
  // and password are not carried.
  std::vector<std::string> brokers;
  std::optional<std::string> proxy;  // SOCKS5 "host:port"; none: direct
};

struct KafkaTimings {
  std::chrono::milliseconds step{10'000};       // each network step
  std::chrono::milliseconds fetch_wait{3'000};  // the broker's wait for data in one fetch
};

// What a failed operation's text came from. Only the client's transport, resolve and deadline
// failures (and the tunnel's) are `network`; what the cluster answered (a broker error code, a
// topic it does not have) is not, whatever words the text holds.
struct KafkaFailure {
  bool network = false;
  // A tunnel of the attempt failed on its proxy's side (unreachable, refusing, dead): the
  // failure is the path's, whatever text the library gives it.
  bool tunnel = false;
};
using FailureNote = std::shared_ptr<KafkaFailure>;

inline constexpr std::uint64_t kDefaultMessageLimit = 100;

// One bootstrap entry split for the tunnel: the text after the last ":" read as a decimal port
// (one leading "+" allowed); any other port text gives 9092. None for an entry without ":".
struct BrokerAddress {
  std::string host;
  std::uint16_t port = 0;
};
std::optional<BrokerAddress> split_broker_entry(std::string_view entry);

// The byte window of the first fetch: limit × 1024, saturating at 2^31 − 1.
std::int32_t fetch_window_bytes(std::uint64_t limit);

// Which offsets a read returns: [first, end) of a partition holding [earliest, latest).
struct OffsetWindow {
  std::int64_t first = 0;
  std::int64_t end = 0;
  bool empty() const { return first >= end; }
};
// Without a start: the newest `limit` records. With one: from the start (brought into the
// partition's range) on, at most `limit` records.
OffsetWindow choose_window(std::int64_t earliest, std::int64_t latest, std::optional<std::int64_t> start,
                           std::uint64_t limit);

// "Failed to get topics: {}"
asio::awaitable<Result<std::vector<std::string>>> get_kafka_topic_names(KafkaConfig config,
                                                                        KafkaTimings timings = {},
                                                                        FailureNote note = {});
// "Failed to get partitions: {}" (a topic the listing lacks: "Topic {} not found")
asio::awaitable<Result<std::vector<std::int32_t>>> get_kafka_partition_ids(KafkaConfig config,
                                                                           std::string topic,
                                                                           KafkaTimings timings = {},
                                                                           FailureNote note = {});
// The records of the window, highest offset first; the step texts without a prefix. Without a
// start, the newest `limit` records: offsets that hold no record (transaction markers, aborted
// records) are made up by reading further back, down to the earliest offset.
asio::awaitable<Result<std::vector<records::KafkaMessage>>> fetch_kafka_records(
    KafkaConfig config, std::string topic, std::int32_t partition, std::optional<std::int64_t> start,
    std::uint64_t limit, KafkaTimings timings = {}, FailureNote note = {});
// The same as a cancellable run of the data source: "Failed to get messages: {}" ("查询已取消"
// for a cancelled read); no limit reads 100.
asio::awaitable<Result<std::vector<records::KafkaMessage>>> fetch_kafka_records_cancellable(
    std::string datasource_id, KafkaConfig config, std::string topic, std::int32_t partition,
    std::optional<std::int64_t> start, std::optional<std::uint64_t> limit, KafkaTimings timings = {},
    FailureNote note = {});
// The connect-and-list step of the connector: the names, or the step texts without a prefix.
asio::awaitable<Result<std::vector<std::string>>> list_kafka_topics(KafkaConfig config,
                                                                    KafkaTimings timings = {});

}  // namespace vn::kinds::kafka
