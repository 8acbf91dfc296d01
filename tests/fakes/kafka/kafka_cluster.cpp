#include "kafka_cluster.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <string_view>

namespace vn::testing {
namespace {

void set(rd_kafka_conf_t* conf, const char* key, const std::string& value) {
  char errstr[512];
  if (rd_kafka_conf_set(conf, key, value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK)
    throw std::runtime_error(errstr);
}

rd_kafka_t* new_client(rd_kafka_type_t type, rd_kafka_conf_t* conf) {
  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(type, conf, errstr, sizeof errstr);
  if (rk == nullptr) throw std::runtime_error(errstr);
  return rk;
}

void quiet(const rd_kafka_t*, int, const char*, const char*) {}

}  // namespace

KafkaCluster::KafkaCluster(int brokers) : brokers_(brokers) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, quiet);
  owner_ = new_client(RD_KAFKA_PRODUCER, conf);
  mock_ = rd_kafka_mock_cluster_new(owner_, brokers);
  if (mock_ == nullptr) throw std::runtime_error("no mock cluster");
  rd_kafka_conf_t* pconf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(pconf, quiet);
  set(pconf, "bootstrap.servers", bootstraps());
  set(pconf, "linger.ms", "0");
  set(pconf, "message.max.bytes", "20000000");
  producer_ = new_client(RD_KAFKA_PRODUCER, pconf);
}

KafkaCluster::~KafkaCluster() {
  rd_kafka_destroy(producer_);
  rd_kafka_mock_cluster_destroy(mock_);
  rd_kafka_destroy(owner_);
}

std::string KafkaCluster::bootstraps() const {
  return rd_kafka_mock_cluster_bootstraps(mock_);
}

std::string KafkaCluster::broker_address(int id) const {
  std::string all = bootstraps();
  std::size_t start = 0;
  for (int i = 1; i < id; ++i) start = all.find(',', start) + 1;
  return all.substr(start, all.find(',', start) - start);
}

std::uint16_t KafkaCluster::broker_port(int id) const {
  const std::string a = broker_address(id);
  return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

void KafkaCluster::create_topic(const std::string& name, int partitions) {
  if (rd_kafka_mock_topic_create(mock_, name.c_str(), partitions, 1) != RD_KAFKA_RESP_ERR_NO_ERROR)
    throw std::runtime_error("topic not created: " + name);
}

void KafkaCluster::create_topics(const std::vector<std::string>& names, int partitions) {
  // A create is answered only when the mock's thread next wakes for some other reason (up to a
  // second later), so one after the other they take minutes under load. Started together, they
  // are answered at the same wake-ups.
  std::vector<std::thread> creators;
  std::atomic<bool> failed{false};
  for (const std::string& name : names)
    creators.emplace_back([&, &name = name] {
      if (rd_kafka_mock_topic_create(mock_, name.c_str(), partitions, 1) != RD_KAFKA_RESP_ERR_NO_ERROR)
        failed = true;
    });
  for (std::thread& t : creators) t.join();
  if (failed) throw std::runtime_error("topics not created");
}

void KafkaCluster::set_leader(const std::string& topic, int partition, int broker) {
  rd_kafka_mock_partition_set_leader(mock_, topic.c_str(), partition, broker);
}

void KafkaCluster::produce(const std::string& topic, int partition, const std::vector<KafkaRecord>& records,
                           const std::string& codec) {
  rd_kafka_topic_conf_t* tconf = rd_kafka_topic_conf_new();
  char errstr[512];
  if (rd_kafka_topic_conf_set(tconf, "compression.codec", codec.c_str(), errstr, sizeof errstr) !=
      RD_KAFKA_CONF_OK)
    throw std::runtime_error(errstr);
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(producer_, topic.c_str(), tconf);
  for (const auto& r : records) {
    rd_kafka_headers_t* headers = nullptr;
    if (!r.headers.empty()) {
      headers = rd_kafka_headers_new(r.headers.size());
      for (const auto& [k, v] : r.headers)
        rd_kafka_header_add(headers, k.data(), static_cast<ssize_t>(k.size()), v.data(),
                            static_cast<ssize_t>(v.size()));
    }
    void* key = r.key ? const_cast<char*>(r.key->data()) : nullptr;
    const std::size_t key_len = r.key ? r.key->size() : 0;
    void* value = r.value ? const_cast<char*>(r.value->data()) : nullptr;
    const std::size_t value_len = r.value ? r.value->size() : 0;
// librdkafka's argument macros (RD_KAFKA_V_*) are GNU statement expressions, which clang names.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif
    rd_kafka_resp_err_t e = rd_kafka_producev(
        producer_, RD_KAFKA_V_RKT(rkt), RD_KAFKA_V_PARTITION(partition),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_KEY(key, key_len), RD_KAFKA_V_VALUE(value, value_len),
        RD_KAFKA_V_TIMESTAMP(r.timestamp_ms), RD_KAFKA_V_HEADERS(headers), RD_KAFKA_V_END);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    if (e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (headers != nullptr) rd_kafka_headers_destroy(headers);
      rd_kafka_topic_destroy(rkt);
      throw std::runtime_error(rd_kafka_err2str(e));
    }
    // One batch per record keeps each record's own codec and time stamp exact.
    rd_kafka_flush(producer_, 10'000);
  }
  rd_kafka_topic_destroy(rkt);
  if (rd_kafka_flush(producer_, 10'000) != RD_KAFKA_RESP_ERR_NO_ERROR)
    throw std::runtime_error("records not delivered");
}

void KafkaCluster::fill(const std::string& topic, int partition, int count, std::size_t size) {
  std::vector<KafkaRecord> records;
  records.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string v = "v" + std::to_string(i);
    if (v.size() < size) v.append(size - v.size(), 'x');
    records.push_back(KafkaRecord{"k" + std::to_string(i), std::move(v), 0, {}});
  }
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(producer_, topic.c_str(), nullptr);
  for (auto& r : records) {
    while (rd_kafka_produce(rkt, partition, RD_KAFKA_MSG_F_COPY, r.value->data(), r.value->size(), r.key->data(),
                            r.key->size(), nullptr) == -1)
      rd_kafka_poll(producer_, 10);
  }
  rd_kafka_topic_destroy(rkt);
  if (rd_kafka_flush(producer_, 30'000) != RD_KAFKA_RESP_ERR_NO_ERROR)
    throw std::runtime_error("records not delivered");
}

void KafkaCluster::push_errors(int broker, int api_key, std::vector<std::pair<int, int>> error_rtts) {
  for (const auto& [e, rtt] : error_rtts) {
    rd_kafka_mock_broker_push_request_error_rtts(mock_, broker, static_cast<int16_t>(api_key), 1,
                                                 static_cast<rd_kafka_resp_err_t>(e), rtt);
  }
}

void KafkaCluster::push_errors(int api_key, std::vector<int> errors) {
  std::vector<rd_kafka_resp_err_t> codes;
  for (int e : errors) codes.push_back(static_cast<rd_kafka_resp_err_t>(e));
  rd_kafka_mock_push_request_errors_array(mock_, static_cast<int16_t>(api_key), codes.size(), codes.data());
}

void KafkaCluster::set_rtt(int broker, int rtt_ms) {
  rd_kafka_mock_broker_set_rtt(mock_, broker, rtt_ms);
}

void KafkaCluster::set_down(int broker) {
  rd_kafka_mock_broker_set_down(mock_, broker);
}

void KafkaCluster::set_up(int broker) {
  rd_kafka_mock_broker_set_up(mock_, broker);
}

}  // namespace vn::testing
