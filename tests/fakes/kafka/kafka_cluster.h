#pragma once

// A Kafka cluster in this process: librdkafka's mock brokers on 127.0.0.1, filled by a real
// producer. Tests pick the brokers, topics, leaders and records, and inject request errors and
// delays.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace vn::testing {

struct KafkaRecord {
  std::optional<std::string> key;
  std::optional<std::string> value;
  std::int64_t timestamp_ms = 0;  // 0: the producer's clock
  std::vector<std::pair<std::string, std::string>> headers;
};

class KafkaCluster {
 public:
  explicit KafkaCluster(int brokers = 1);
  ~KafkaCluster();
  KafkaCluster(const KafkaCluster&) = delete;
  KafkaCluster& operator=(const KafkaCluster&) = delete;

  // "127.0.0.1:P1,127.0.0.1:P2,..."
  std::string bootstraps() const;
  // The address of broker `id` (1-based).
  std::string broker_address(int id) const;
  std::uint16_t broker_port(int id) const;

  void create_topic(const std::string& name, int partitions);
  // Many topics at once: each create waits for the mock's next wake-up, so they go together.
  void create_topics(const std::vector<std::string>& names, int partitions);
  void set_leader(const std::string& topic, int partition, int broker);
  // Produced in order and flushed; `codec` is the producer's compression ("none", "gzip",
  // "snappy", "lz4", "zstd").
  void produce(const std::string& topic, int partition, const std::vector<KafkaRecord>& records,
               const std::string& codec = "none");
  // `count` records of `size` bytes each ("v{offset}" padded with 'x').
  void fill(const std::string& topic, int partition, int count, std::size_t size);
  // `count` transaction markers (commit), each a batch of its own taking one offset, written
  // to the partition on its leader `broker` by a Produce request of our own (a producer sends
  // none).
  void append_markers(const std::string& topic, int partition, int count, int broker = 1);

  // The next requests of API `api_key` to broker `broker`, one per (error, delay in ms) pair.
  void push_errors(int broker, int api_key, std::vector<std::pair<int, int>> error_rtts);
  // The next requests of API `api_key` to any broker, one per error code.
  void push_errors(int api_key, std::vector<int> errors);
  void set_rtt(int broker, int rtt_ms);
  void set_down(int broker);
  void set_up(int broker);

  rd_kafka_mock_cluster_s* mock() const { return mock_; }

 private:
  rd_kafka_s* owner_ = nullptr;  // holds the mock cluster
  rd_kafka_s* producer_ = nullptr;
  rd_kafka_mock_cluster_s* mock_ = nullptr;
  int brokers_ = 0;
};

}  // namespace vn::testing
