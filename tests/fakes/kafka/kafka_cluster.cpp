/*
 * Runs a Kafka cluster inside the test process on librdkafka's mock brokers and fills it with
 * records. Two librdkafka clients are at work: one only carries the mock cluster, the other is an
 * ordinary producer that reaches it through its bootstrap list, so the mock must exist before that
 * producer is configured. Records go in through the producer, while transaction markers are built
 * byte by byte and sent over a plain socket. The remaining calls steer the mock: partition
 * leaders, injected errors, delays, and brokers going down and up. Failures to set up or write are
 * thrown as std::runtime_error.
 */
#include "kafka_cluster.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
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

// On success rd_kafka_new takes over `conf`, so a caller must neither free nor reuse it
// afterwards.
rd_kafka_t* new_client(rd_kafka_type_t type, rd_kafka_conf_t* conf) {
  char errstr[512];
  rd_kafka_t* rk = rd_kafka_new(type, conf, errstr, sizeof errstr);
  if (rk == nullptr) throw std::runtime_error(errstr);
  return rk;
}

// Installed as the log callback of both clients, so that broker errors a test provokes don't fill
// its output.
void quiet(const rd_kafka_t*, int, const char*, const char*) {}

// Big-endian writers of the Kafka wire forms.
void put16(std::string& out, std::int16_t v) {
  // The cast to unsigned comes before the shift, so negative values go out as two's complement: -1
  // gives ff ff, 1 gives 00 01.
  for (int i = 1; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint16_t>(v) >> (8 * i)) & 0xff));
}
void put32(std::string& out, std::int32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint32_t>(v) >> (8 * i)) & 0xff));
}
void put64(std::string& out, std::int64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xff));
}
void put_varint(std::string& out, std::int64_t v) {
  // Zigzag keeps small negative numbers short: 0, -1, 1 become 0, 1, 2. Then seven bits go out per
  // byte, lowest first, with the top bit set while more follow: 64 becomes 128 and is written as
  // 80 01.
  auto z = (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
  while (z >= 0x80) {
    out.push_back(static_cast<char>((z & 0x7f) | 0x80));
    z >>= 7;
  }
  out.push_back(static_cast<char>(z));
}
std::uint32_t crc32c(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // The reflected form, one bit at a time: 0u - (crc & 1u) is all ones when the low bit is set
    // and zero otherwise, so the polynomial is mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A record batch (magic 2) of one control record: a commit marker of producer 4242.
std::string marker_batch() {
  // The record is built on its own first because its length, as a varint, stands before it in the
  // batch. Here it comes to 16 bytes.
  std::string record;
  record.push_back(0);    // attributes
  put_varint(record, 0);  // timestamp delta
  put_varint(record, 0);  // offset delta
  std::string key;
  put16(key, 0);  // version
  put16(key, 1);  // commit
  put_varint(record, static_cast<std::int64_t>(key.size()));
  record += key;
  std::string value;
  put16(value, 0);  // version
  put32(value, 0);  // coordinator epoch
  put_varint(record, static_cast<std::int64_t>(value.size()));
  record += value;
  put_varint(record, 0);  // headers
  std::string tail;       // from the attributes on: what the CRC covers
  put16(tail, 0x30);      // transactional, control
  // The delta of the last record from the base offset: 0, since the batch holds one record.
  put32(tail, 0);         // last offset delta
  put64(tail, 1'700'000'000'000);
  put64(tail, 1'700'000'000'000);
  put64(tail, 4242);  // producer id
  put16(tail, 0);     // producer epoch
  put32(tail, -1);    // base sequence
  put32(tail, 1);     // records
  put_varint(tail, static_cast<std::int64_t>(record.size()));
  tail += record;
  std::string batch;
  put64(batch, 0);  // base offset
  // The length counts what follows this field: leader epoch (4), magic (1), CRC (4) and the tail.
  // With a tail of 57 bytes it is 66, and the whole batch is 78.
  put32(batch, static_cast<std::int32_t>(4 + 1 + 4 + tail.size()));
  put32(batch, -1);  // partition leader epoch
  // The magic byte stands before the CRC and is not covered by it.
  batch.push_back(2);
  put32(batch, static_cast<std::int32_t>(crc32c(tail)));
  return batch + tail;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return; without it SIGPIPE could end the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
bool read_all(int fd, char* at, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, at, n, 0);
    // 0 means the broker closed the connection; with bytes still owed that is a failure too.
    if (got <= 0) return false;
    at += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

KafkaCluster::KafkaCluster(int brokers) : brokers_(brokers) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, quiet);
  // This client sends no records; the mock cluster needs a client handle to live in.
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
  // The reverse of construction: the producer still talks to the mock brokers, and the mock still
  // uses its owner's handle, so the owner goes last.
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
  // Ids count from 1 and must not exceed the number of brokers; the list is taken to be in id
  // order. Each step moves past one comma, so id 1 starts at 0 and id 2 just after the first
  // comma. For the last entry find gives npos and substr stops at the end of the string.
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
  // Shared by the creator threads. They only raise this flag, because an exception leaving a
  // thread would end the process; the throw waits until all are joined.
  std::atomic<bool> failed{false};
  for (const std::string& name : names)
    creators.emplace_back([&, &name = name] {
      if (rd_kafka_mock_topic_create(mock_, name.c_str(), partitions, 1) != RD_KAFKA_RESP_ERR_NO_ERROR)
        failed = true;
    });
  // The threads hold references to `names`, `failed` and `partitions`, so they must be joined
  // before this call returns.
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
  // The topic handle takes over `tconf`, which is therefore not freed here.
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(producer_, topic.c_str(), tconf);
  for (const auto& r : records) {
    rd_kafka_headers_t* headers = nullptr;
    if (!r.headers.empty()) {
      headers = rd_kafka_headers_new(r.headers.size());
      for (const auto& [k, v] : r.headers)
        rd_kafka_header_add(headers, k.data(), static_cast<ssize_t>(k.size()), v.data(),
                            static_cast<ssize_t>(v.size()));
    }
    // A missing key or value goes out as null, which Kafka keeps apart from an empty one: an empty
    // string still has a non-null pointer, with length 0. The const_cast only suits the C
    // signature; the bytes are copied.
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
      // librdkafka owns the headers only once producev succeeds; after an error they are still
      // ours to free.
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

// Unlike produce(), queues all records and flushes once at the end, so many can share a batch.
void KafkaCluster::fill(const std::string& topic, int partition, int count, std::size_t size) {
  std::vector<KafkaRecord> records;
  records.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string v = "v" + std::to_string(i);
    // `size` is a minimum, not a limit: with size 5 record 7 holds "v7xxx", while with size 1 it
    // stays "v7".
    if (v.size() < size) v.append(size - v.size(), 'x');
    records.push_back(KafkaRecord{"k" + std::to_string(i), std::move(v), 0, {}});
  }
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(producer_, topic.c_str(), nullptr);
  for (auto& r : records) {
    // A full local queue makes this return -1; polling for 10 ms lets it drain before the same
    // record is tried again.
    while (rd_kafka_produce(rkt, partition, RD_KAFKA_MSG_F_COPY, r.value->data(), r.value->size(), r.key->data(),
                            r.key->size(), nullptr) == -1)
      rd_kafka_poll(producer_, 10);
  }
  rd_kafka_topic_destroy(rkt);
  if (rd_kafka_flush(producer_, 30'000) != RD_KAFKA_RESP_ERR_NO_ERROR)
    throw std::runtime_error("records not delivered");
}

// Sends one Produce request per marker and reads its reply before the next. `broker` must lead the
// partition, or the request is refused.
void KafkaCluster::append_markers(const std::string& topic, int partition, int count, int broker) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(broker_port(broker));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("broker not reached");
  }
  for (int i = 0; i < count; ++i) {
    std::string body;
    put16(body, 0);  // Produce
    // Version 3 of the request, the first that carries batches of magic 2.
    put16(body, 3);
    put32(body, i + 1);  // correlation id
    put16(body, 4);
    body += "mark";
    put16(body, -1);  // no transactional id
    // With acks 0 a broker sends no reply, and the read below would wait for one.
    put16(body, 1);   // acks
    put32(body, 5000);
    put32(body, 1);
    put16(body, static_cast<std::int16_t>(topic.size()));
    body += topic;
    put32(body, 1);
    put32(body, partition);
    const std::string batch = marker_batch();
    put32(body, static_cast<std::int32_t>(batch.size()));
    body += batch;
    std::string frame;
    // The frame's size prefix doesn't count its own four bytes.
    put32(frame, static_cast<std::int32_t>(body.size()));
    char size[4];
    if (!send_all(fd, frame + body) || !read_all(fd, size, 4)) {
      ::close(fd);
      throw std::runtime_error("marker not written");
    }
    // Each byte goes through unsigned char first; a plain char of 0x80 or more could be
    // sign-extended and spoil the higher bytes.
    const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(size[0])) << 24) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(size[1])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(size[2])) << 8) |
                            static_cast<unsigned char>(size[3]);
    std::string reply(n, '\0');
    // correlation id, topics, topic name, partitions, partition, then the error code
    const std::size_t error_at = 4 + 4 + 2 + topic.size() + 4 + 4;
    // For topic "t1" the error code is at 4 + 4 + 2 + 2 + 4 + 4 = 20, so the reply must have at
    // least 22 bytes. The length is checked before anything is read or indexed; both bytes must be
    // 0, which is no error.
    if (n < error_at + 2 || !read_all(fd, reply.data(), n) || reply[error_at] != 0 || reply[error_at + 1] != 0) {
      ::close(fd);
      throw std::runtime_error("marker refused");
    }
  }
  ::close(fd);
}

void KafkaCluster::push_errors(int broker, int api_key, std::vector<std::pair<int, int>> error_rtts) {
  for (const auto& [e, rtt] : error_rtts) {
    // The mock's function takes its pairs as variadic arguments, so a list of run-time length is
    // pushed one pair per call, keeping its order.
    rd_kafka_mock_broker_push_request_error_rtts(mock_, broker, static_cast<int16_t>(api_key), 1,
                                                 static_cast<rd_kafka_resp_err_t>(e), rtt);
  }
}

void KafkaCluster::push_errors(int api_key, std::vector<int> errors) {
  std::vector<rd_kafka_resp_err_t> codes;
  for (int e : errors) codes.push_back(static_cast<rd_kafka_resp_err_t>(e));
  // This overload names no broker: the errors apply across the cluster and carry no delay of their
  // own.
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
