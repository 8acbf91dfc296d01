#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <thread>

#include "connect_fixture.h"
#include "kafka_cluster.h"
#include "kinds/kafka/client.h"
#include "kinds/kafka/connector.h"
#include "net/socks5_tunnel.h"
#include "peer_table.h"
#include "query/cancellation.h"
#include "socks5_fake.h"

namespace vn::kinds::kafka {
namespace {

using namespace std::chrono_literals;
using records::KafkaMessage;
using vn::testing::KafkaCluster;
using vn::testing::KafkaRecord;

// Kafka protocol request keys and error codes the tests inject.
constexpr int kFetch = 1;
constexpr int kListOffsets = 2;
constexpr int kOffsetOutOfRange = 1;
constexpr int kNotLeader = 6;

const KafkaTimings kShort{3000ms, 100ms};

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();

TEST(KafkaWindow, OffsetsOfTheRead) {
  struct Case {
    std::int64_t earliest, latest;
    std::optional<std::int64_t> start;
    std::uint64_t limit;
    std::int64_t first, end;
  };
  const Case cases[] = {
      {0, 100, std::nullopt, 10, 90, 100},     // the newest ten
      {0, 100, std::nullopt, 0, 100, 100},     // nothing
      {20, 100, std::nullopt, 500, 20, 100},   // more than held: from earliest
      {0, 100, std::nullopt, kUMax, 0, 100},   // not read as negative
      {0, 100, 5, 10, 5, 15},                  // from the start on, the records after it kept
      {0, 100, 95, 10, 95, 100},               // cut at the end
      {0, 100, 100, 10, 99, 100},              // at or past latest: the newest record
      {0, 100, kMax, 3, 99, 100},
      {30, 100, -7, 3, 30, 33},                // below earliest
      {30, 100, kMin, kUMax, 30, 100},
      {0, 100, 5, 0, 5, 5},
      {7, 7, std::nullopt, 10, 7, 7},          // empty partition
      {kMax - 2, kMax, std::nullopt, kUMax, kMax - 2, kMax},
  };
  for (const auto& c : cases) {
    const OffsetWindow w = choose_window(c.earliest, c.latest, c.start, c.limit);
    const std::string at = std::to_string(c.earliest) + ".." + std::to_string(c.latest) + " start " +
                           (c.start ? std::to_string(*c.start) : "-") + " limit " + std::to_string(c.limit);
    EXPECT_EQ(w.first, c.first) << at;
    EXPECT_EQ(w.end, c.end) << at;
  }
  EXPECT_EQ(fetch_window_bytes(100), 102400);
  EXPECT_EQ(fetch_window_bytes(2097151), 2147482624);
  EXPECT_EQ(fetch_window_bytes(2097152), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(fetch_window_bytes(kUMax), std::numeric_limits<std::int32_t>::max());
}

TEST(KafkaWindow, BootstrapEntriesForTheTunnel) {
  struct Case {
    std::string entry;
    std::optional<std::string> host;
    std::uint16_t port;
  };
  const Case cases[] = {{"h:9093", "h", 9093},    {"h:+7", "h", 7},      {"h:-5", "h", 9092},
                        {"h:", "h", 9092},        {"h:70000", "h", 9092}, {"h: 1", "h", 9092},
                        {"h:++1", "h", 9092},     {"::1:9092", "::1", 9092}, {"h", std::nullopt, 0}};
  for (const auto& c : cases) {
    auto got = split_broker_entry(c.entry);
    ASSERT_EQ(got.has_value(), c.host.has_value()) << c.entry;
    if (!got) continue;
    EXPECT_EQ(got->host, *c.host) << c.entry;
    EXPECT_EQ(got->port, c.port) << c.entry;
  }
}

class KafkaClient : public connect::testing::ConnectFixture {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
  }
  // One entry per broker of a "a,b,c" list.
  KafkaConfig config(const std::string& brokers, std::optional<std::string> proxy = std::nullopt) {
    KafkaConfig c{{}, std::move(proxy)};
    std::size_t start = 0;
    for (;;) {
      const auto comma = brokers.find(',', start);
      c.brokers.push_back(brokers.substr(start, comma - start));
      if (comma == std::string::npos) return c;
      start = comma + 1;
    }
  }
  template <class T>
  std::string failure(Result<T> r) {
    return r ? std::string("<ok>") : r.error();
  }
  std::vector<std::int64_t> offsets(const Result<std::vector<KafkaMessage>>& r) {
    std::vector<std::int64_t> out;
    if (!r) {
      ADD_FAILURE() << r.error();
      return out;
    }
    for (const auto& m : *r) out.push_back(m.offset);
    return out;
  }
  Result<std::vector<KafkaMessage>> read(const std::string& brokers, const std::string& topic, int partition,
                                         std::optional<std::int64_t> start, std::uint64_t limit,
                                         KafkaTimings timings = kShort, FailureNote note = {}) {
    return run(fetch_kafka_records(config(brokers), topic, partition, start, limit, timings, std::move(note)));
  }
  // Every tunnel task of the operations has ended.
  void expect_no_tunnels_left() {
    for (int i = 0; i < 300 && net::live_tunnel_tasks().total() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(net::live_tunnel_tasks().total(), 0u);
  }
};

TEST_F(KafkaClient, TopicsAndPartitionsFromTheListing) {
  KafkaCluster cluster(3);
  cluster.create_topic("orders", 3);
  cluster.create_topic("empty", 1);
  cluster.create_topic("__consumer_offsets", 2);
  auto names = run(get_kafka_topic_names(config(cluster.broker_address(1)), kShort));
  ASSERT_TRUE(names) << names.error();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"empty", "orders"}));
  EXPECT_EQ(run(get_kafka_partition_ids(config(cluster.bootstraps()), "orders", kShort)).value(),
            (std::vector<std::int32_t>{0, 1, 2}));
  auto note = std::make_shared<KafkaFailure>();
  for (std::string topic : {std::string("Orders"), std::string(""), std::string("orders\0x", 8)}) {
    EXPECT_EQ(failure(run(get_kafka_partition_ids(config(cluster.bootstraps()), topic, kShort, note))),
              "Failed to get partitions: Topic " + topic + " not found");
    EXPECT_FALSE(note->network);
  }
  // A record read names only listed topics: one the cluster lacks fails at once.
  EXPECT_EQ(failure(read(cluster.bootstraps(), "nope", 0, std::nullopt, 5)),
            "Failed to get partition client: Topic nope not found");
  EXPECT_EQ(failure(read(cluster.bootstraps(), "orders", 3, std::nullopt, 5)),
            "Failed to get partition client: Partition 3 not found in topic orders");
  EXPECT_EQ(failure(read(cluster.bootstraps(), "__consumer_offsets", 0, std::nullopt, 5)),
            "Failed to get partition client: Topic __consumer_offsets not found");
}

TEST_F(KafkaClient, RecordsAsMessages) {
  KafkaCluster cluster(3);
  cluster.create_topic("t", 2);
  cluster.set_leader("t", 1, 3);  // the leader is not the bootstrap broker
  const std::int64_t stamp = 1'700'000'000'250;  // 2023-11-14 22:13:20.250 UTC
  cluster.produce("t", 1,
                  {KafkaRecord{"k1", "v1", stamp, {{"h", "x"}}},
                   KafkaRecord{std::nullopt, "no key", stamp + 750, {}},
                   KafkaRecord{std::string("\xff\xfe"), std::string("a\xff" "b"), stamp, {}},
                   KafkaRecord{"k4", std::nullopt, stamp, {}}});
  auto got = read(cluster.broker_address(1), "t", 1, std::nullopt, 100);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[3], (KafkaMessage{1, 0, "2023-11-15 06:13:20.250", "k1", "v1"}));
  EXPECT_EQ((*got)[2], (KafkaMessage{1, 1, "2023-11-15 06:13:21", std::nullopt, "no key"}));
  EXPECT_EQ((*got)[1], (KafkaMessage{1, 2, "2023-11-15 06:13:20.250", std::nullopt, "a\xEF\xBF\xBD" "b"}));
  EXPECT_EQ((*got)[0], (KafkaMessage{1, 3, "2023-11-15 06:13:20.250", "k4", ""}));
  EXPECT_EQ(offsets(read(cluster.bootstraps(), "t", 0, std::nullopt, 100)), std::vector<std::int64_t>{});

  for (std::string codec : {"gzip", "snappy", "lz4", "zstd"}) {
    cluster.create_topic(codec, 1);
    cluster.produce(codec, 0, {KafkaRecord{"k", std::string(3000, 'z') + codec, 0, {}}}, codec);
    auto packed = read(cluster.bootstraps(), codec, 0, std::nullopt, 1);
    ASSERT_TRUE(packed) << codec << ": " << packed.error();
    ASSERT_EQ(packed->size(), 1u) << codec;
    EXPECT_EQ(packed->front().value, std::string(3000, 'z') + codec);
  }
}

TEST_F(KafkaClient, WindowsOfLargeRecordsComeWhole) {
  KafkaCluster cluster(1);
  cluster.create_topic("big", 1);
  cluster.fill("big", 0, 20, 3000);  // each record well over 1 KiB
  // The newest records, not the first that fit the byte window.
  EXPECT_EQ(offsets(read(cluster.bootstraps(), "big", 0, std::nullopt, 3)), (std::vector<std::int64_t>{19, 18, 17}));
  // From the start on: the records right after the start are kept.
  EXPECT_EQ(offsets(read(cluster.bootstraps(), "big", 0, 2, 3)), (std::vector<std::int64_t>{4, 3, 2}));
  EXPECT_EQ(offsets(read(cluster.bootstraps(), "big", 0, 50, 3)), (std::vector<std::int64_t>{19}));
  EXPECT_EQ(offsets(read(cluster.bootstraps(), "big", 0, -3, 2)), (std::vector<std::int64_t>{1, 0}));
  EXPECT_EQ(offsets(read(cluster.bootstraps(), "big", 0, std::nullopt, 0)), std::vector<std::int64_t>{});
  EXPECT_EQ(read(cluster.bootstraps(), "big", 0, std::nullopt, kUMax)->size(), 20u);

  cluster.create_topic("huge", 1);
  cluster.produce("huge", 0, {KafkaRecord{"k", std::string(10'000'000, 'h'), 0, {}}});
  auto huge = read(cluster.bootstraps(), "huge", 0, std::nullopt, 1);
  ASSERT_TRUE(huge) << huge.error();
  ASSERT_EQ(huge->size(), 1u);
  EXPECT_EQ(huge->front().value.size(), 10'000'000u);
}

// Transaction markers take offsets but are no records: the newest N are found further back,
// down to the earliest offset, and no more than N come.
TEST_F(KafkaClient, TheNewestRecordsOfAPartitionEndingInMarkers) {
  struct Case {
    int records, markers;
    std::uint64_t limit;
    std::vector<std::int64_t> newest;
  };
  const std::vector<Case> cases = {
      {2, 3, 3, {1, 0}},
      {5, 3, 3, {4, 3, 2}},
      {0, 3, 3, {}},
      {40, 4, 3, {39, 38, 37}},
  };
  KafkaCluster cluster(1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const std::string topic = "tx" + std::to_string(i);
    cluster.create_topic(topic, 1);
    if (c.records > 0) cluster.fill(topic, 0, c.records, 10);
    cluster.append_markers(topic, 0, c.markers);
    EXPECT_EQ(offsets(read(cluster.bootstraps(), topic, 0, std::nullopt, c.limit)), c.newest);
  }
}

TEST_F(KafkaClient, RefusedOffsetsAndMovedLeaders) {
  KafkaCluster cluster(2);
  cluster.create_topic("t", 1);
  cluster.fill("t", 0, 5, 10);
  // Refused once: read again from the earliest offset.
  cluster.push_errors(kFetch, {kOffsetOutOfRange});
  EXPECT_EQ(offsets(read(cluster.bootstraps(), "t", 0, std::nullopt, 2)), (std::vector<std::int64_t>{4, 3}));
  // Refused twice: the cause, not an empty answer.
  cluster.push_errors(kFetch, {kOffsetOutOfRange, kOffsetOutOfRange});
  auto twice = read(cluster.bootstraps(), "t", 0, std::nullopt, 2);
  EXPECT_EQ(failure(twice).rfind("Failed to fetch records: ", 0), 0u) << failure(twice);
  // A leader that moved is found again by the client.
  cluster.push_errors(kFetch, {kNotLeader});
  EXPECT_EQ(offsets(read(cluster.bootstraps(), "t", 0, std::nullopt, 2)), (std::vector<std::int64_t>{4, 3}));
}

TEST_F(KafkaClient, EachStepHasItsDeadline) {
  KafkaCluster cluster(1);
  cluster.create_topic("t", 1);
  cluster.fill("t", 0, 3, 10);
  auto note = std::make_shared<KafkaFailure>();
  const KafkaTimings step{1500ms, 100ms};
  cluster.push_errors(1, kListOffsets, {{0, 5000}});
  EXPECT_EQ(failure(read(cluster.bootstraps(), "t", 0, std::nullopt, 2, step, note)),
            "Get offset timed out after 10 seconds");
  EXPECT_TRUE(note->network);
  cluster.push_errors(1, kListOffsets, {{0, 0}, {0, 5000}});
  EXPECT_EQ(failure(read(cluster.bootstraps(), "t", 0, std::nullopt, 2, step)),
            "Get earliest offset timed out after 10 seconds");
  cluster.push_errors(1, kFetch, {{0, 5000}});
  EXPECT_EQ(failure(read(cluster.bootstraps(), "t", 0, std::nullopt, 2, step)),
            "Fetch records timed out after 10 seconds");
  // The cluster is fine again afterwards.
  EXPECT_EQ(offsets(read(cluster.bootstraps(), "t", 0, std::nullopt, 2)), (std::vector<std::int64_t>{2, 1}));
}

TEST_F(KafkaClient, PeersThatAreNotAnsweringBrokers) {
  vn::testing::FakeServer silent(vn::testing::stay_silent());
  vn::testing::HttpFake http(200, "hello");
  vn::testing::FakeServer closed;
  const std::string refused = closed.address();
  closed.stop();
  auto note = std::make_shared<KafkaFailure>();
  EXPECT_EQ(failure(run(list_kafka_topics(config(silent.address()), kShort))),
            "Connection timed out after 10 seconds");
  const std::string refusal = failure(run(get_kafka_topic_names(config(refused), kShort, note)));
  EXPECT_EQ(refusal.rfind("Failed to get topics: Connection failed: ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find("Connection refused"), std::string::npos) << refusal;
  EXPECT_TRUE(note->network);
  const std::string unknown = failure(run(list_kafka_topics(config("no-such-broker.invalid:9092"), kShort)));
  EXPECT_EQ(unknown.rfind("Connection failed: ", 0), 0u) << unknown;
  const std::string not_kafka = failure(run(list_kafka_topics(config(http.address()), kShort)));
  EXPECT_EQ(not_kafka.rfind("Connection", 0), 0u) << not_kafka;
  EXPECT_EQ(failure(run(list_kafka_topics(config("127.0.0.1:-5"), kShort))), "Connection failed: invalid port -5");
}

TEST_F(KafkaClient, EveryBrokerThroughTheTunnel) {
  KafkaCluster cluster(3);
  cluster.create_topic("t", 1);
  cluster.set_leader("t", 0, 3);
  cluster.fill("t", 0, 4, 10);
  vn::testing::Socks5Fake proxy(vn::testing::Socks5Mode::relay);
  // A name only the proxy can reach: it relays every name to 127.0.0.1.
  const std::string named = "only-the-proxy.invalid:" + std::to_string(cluster.broker_port(1));
  EXPECT_EQ(failure(run(list_kafka_topics(config(named), kShort))).rfind("Connection failed: ", 0), 0u);
  auto got = run(fetch_kafka_records(config(named, proxy.address()), "t", 0, std::nullopt, 10, kShort));
  EXPECT_EQ(offsets(got), (std::vector<std::int64_t>{3, 2, 1, 0}));
  // CONNECTs by name to the bootstrap broker and to the leader; none went around the proxy.
  std::vector<std::uint16_t> ports;
  bool by_name = false;
  for (const auto& r : proxy.requests()) {
    ports.push_back(static_cast<std::uint16_t>((static_cast<unsigned char>(r[r.size() - 2]) << 8) |
                                               static_cast<unsigned char>(r.back())));
    by_name = by_name || r.find("only-the-proxy.invalid") != std::string::npos;
  }
  EXPECT_TRUE(by_name) << "the bootstrap name is resolved by the proxy";
  EXPECT_NE(std::find(ports.begin(), ports.end(), cluster.broker_port(1)), ports.end());
  EXPECT_NE(std::find(ports.begin(), ports.end(), cluster.broker_port(3)), ports.end());
  expect_no_tunnels_left();
  // The proxy that wants a login refuses us: the client's failure, after the step's deadline.
  vn::testing::Socks5Fake refusing(vn::testing::Socks5Mode::refuse);
  const std::string refused = failure(run(list_kafka_topics(config(named, refusing.address()), kShort)));
  EXPECT_EQ(refused.rfind("Connection", 0), 0u) << refused;
  // Entries without a port are left out: nothing to connect to, the step's deadline.
  EXPECT_EQ(failure(run(list_kafka_topics(config("nohost", proxy.address()), kShort))),
            "Connection timed out after 10 seconds");
  expect_no_tunnels_left();
}

TEST_F(KafkaClient, ACancelEndsTheReadAtOnce) {
  KafkaCluster cluster(1);
  cluster.create_topic("t", 1);
  cluster.fill("t", 0, 3, 10);
  cluster.push_errors(1, kFetch, {{0, 5000}});
  std::thread canceller([&] {
    for (int i = 0; i < 500; ++i) {
      if (auto token = query::query_cancellations().newest_run("k")) {
        std::this_thread::sleep_for(100ms);
        token->cancel();
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = run(fetch_kafka_records_cancellable("k", config(cluster.bootstraps()), "t", 0, std::nullopt, std::nullopt,
                                               KafkaTimings{10s, 100ms}));
  canceller.join();
  EXPECT_EQ(failure(std::move(r)), "Failed to get messages: 查询已取消");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(query::query_cancellations().run_count("k"), 0u);
}

// Peers that never answer as a broker, and a broker name the name service is slow to give: each
// operation ends at its step's deadline (plus a margin), the peak memory stays small, and the
// client's threads and sockets go with the answer; a slow name holds no library thread.
TEST_F(KafkaClient, HostilePeersAndSlowNamesEndEveryOperationAtItsDeadline) {
  if (!vn::testing::with_slow_names()) return;
  const KafkaTimings step{1500ms, 100ms};
  const std::string timed_out = "Connection timed out after 10 seconds";
  // A response head that announces 100 bytes and sends a few; a response of nearly 100 MB (the
  // library's own bound), sent for as long as it is read: it ends at once, over the client's bound.
  const std::vector<vn::testing::PeerRow> rows = {
      {"silent after accept", vn::testing::stay_silent(), timed_out},
      {"stalls mid-reply", vn::testing::answer_then_stall(std::string("\x00\x00\x00\x64\x00\x00", 6)), timed_out},
      {"floods a reply", vn::testing::flood(std::string("\x05\xf5\xe0\x00", 4), std::string(4096, 'x')),
       "Invalid response size 99999744"},
      {"slow name", {}, timed_out},
  };
  using Op = std::function<std::string(const std::string&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"test_connection",
       [&](const std::string& broker) {
         const auto at = broker.rfind(':');
         auto c = make_kafka_connector(
             connect::ConnectionConfig{broker.substr(0, at),
                                       static_cast<std::uint16_t>(std::stoi(broker.substr(at + 1)))},
             step);
         return failure(run(c->test_connection()));
       }},
      {"partitions", [&](const std::string& broker) { return failure(run(get_kafka_partition_ids(config(broker), "t", step))); }},
      {"messages",
       [&](const std::string& broker) {
         return failure(run(fetch_kafka_records(config(broker), "t", 0, std::nullopt, 10, step)));
       }},
  };
  // The runtime's threads for the library's calls, started by a first call, are no row's.
  (void)ops[0].second("127.0.0.1:" + std::to_string(vn::testing::closed_port()));
  vn::testing::for_each_row(rows, ops, [&](const vn::testing::PeerRow& row, const std::string&, const Op& op,
                                          vn::testing::FakeServer* peer) {
    std::string text;
    const auto took = vn::testing::timed([&] { text = op(peer ? peer->address() : "slow.example:9092"); });
    EXPECT_TRUE(vn::testing::answers_with(text, row.text)) << text;
    EXPECT_LT(took, step.step + 1s);
    // The client goes with the answer, also while the name service still has not answered.
    const auto answered = std::chrono::steady_clock::now();
    while (vn::testing::threads_named("rdk:") > 0 && std::chrono::steady_clock::now() - answered < 1s)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(vn::testing::threads_named("rdk:"), 0);
  });
  EXPECT_GE(vn::testing::slow_lookups(), 1);
  vn::testing::release_slow_names();
}

std::string be16(std::uint16_t n) { return {static_cast<char>(n >> 8), static_cast<char>(n)}; }
std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A broker that answers the client's API versions request (refusing its flexible versions, so
// that it asks again with version 0, as it does of an older broker) and turns hostile in place
// of that answer (greeting) or of the answer to its first metadata request (statement), counting
// in `turned` the times it did.
vn::testing::FakeServer::Session hostile_broker(vn::testing::Phase phase, vn::testing::Hostile hostile,
                                                std::shared_ptr<std::atomic<int>> turned) {
  using vn::testing::Hostile;
  using vn::testing::Phase;
  return [phase, hostile, turned](vn::testing::FakeConnection& c) -> asio::awaitable<void> {
    for (;;) {
      char size_bytes[4];
      if (!co_await c.read_exact(size_bytes, 4)) co_return;
      std::uint32_t size = 0;
      for (char b : size_bytes) size = size << 8 | static_cast<unsigned char>(b);
      std::string request(size, '\0');
      if (size < 8 || !co_await c.read_exact(request.data(), size)) co_return;
      const int key = static_cast<unsigned char>(request[0]) << 8 | static_cast<unsigned char>(request[1]);
      const int version = static_cast<unsigned char>(request[2]) << 8 | static_cast<unsigned char>(request[3]);
      const std::string correlation = request.substr(4, 4);
      const bool at = (phase == Phase::greeting && key == 18) || (phase == Phase::statement && key == 3);
      if (!at) {
        if (key != 18) co_return;  // nothing else is answered
        // Error 35 (unsupported version) or none, then the keys and versions this broker takes:
        // API versions, metadata.
        std::string body = be16(version > 0 ? 35 : 0) + be32(2) + be16(18) + be16(0) + be16(0) + be16(3) +
                           be16(0) + be16(1);
        const std::string reply = be32(static_cast<std::uint32_t>(4 + body.size())) + correlation + body;
        if (!co_await c.write(reply)) co_return;
        continue;
      }
      ++*turned;
      std::string head;
      if (hostile == Hostile::stalls_mid_frame) {
        head = be32(100) + correlation;  // a response announced as 100 bytes: its correlation only
      } else if (hostile == Hostile::floods) {
        head = be32((std::uint32_t{32} << 20) - 64) + correlation;  // within the client's bound
      }
      if (hostile == Hostile::floods) {
        co_await vn::testing::send_paced(c, head, std::string(4096, 'x'));
        co_return;
      }
      if (hostile == Hostile::unrelated_frames) {
        // Whole responses to a request never made, without end.
        const std::string unrelated = be32(10) + be32(0x7fff0000) + be16(0) + be32(0);
        co_await vn::testing::send_paced(c, "", unrelated);
        co_return;
      }
      if (!head.empty() && !co_await c.write(head)) co_return;
      co_await c.drain();
      co_return;
    }
  };
}

// A broker that turns hostile before it answers the client's API versions request, or in its
// answer to the metadata request (the cluster's listing: what every operation starts with): the
// connector's test, the partitions' listing and a read each end within their step's deadline
// with the text of what went wrong, and leave no thread, socket or memory behind. (The client
// does not authenticate and commits nothing: there are no rows of a login or a commit.)
TEST_F(KafkaClient, EveryPhaseAnswersWithinItsBound) {
  using vn::testing::Hostile;
  using vn::testing::Phase;
  using vn::testing::PhaseRow;
  // At least a second: the library starts its threads and connects within the step's deadline, and
  // on a loaded machine 300 ms does not always reach the broker at all.
  constexpr auto kDeadline = std::max<std::chrono::milliseconds>(vn::testing::kPhaseDeadline, 1000ms);
  // Every row ends at its step's deadline: the library takes a response whole, and a long one
  // within its bound (32 MiB, paced), or responses to nothing, keep it waiting as a quiet broker
  // does. Under a longer deadline (the sanitizer's) the flood's response can come whole first; the
  // library then reads its further bytes as the next response's size, or takes it for no answer
  // to its versions request: either is an end within the bound.
  auto texts = [](Phase p, Hostile h) -> std::string {
    if (p == Phase::login || p == Phase::commit) return "";
    const std::string timed_out = "Connection timed out after 10 seconds";
    if (h != Hostile::floods) return timed_out;
    return timed_out + " | Receive failed: Invalid response size | ApiVersionRequest failed";
  };
  std::string address;
  auto turned = std::make_shared<std::atomic<int>>(0);
  auto peer = [&](const PhaseRow& row) {
    *turned = 0;
    auto p = std::make_shared<vn::testing::FakeServer>(hostile_broker(row.phase, row.hostile, turned));
    address = p->address();
    return std::shared_ptr<void>(p);
  };
  auto step = [](const PhaseRow& row) { return KafkaTimings{row.deadline, 100ms}; };
  using Op = std::function<std::string(const PhaseRow&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"test_connection",
       [&](const PhaseRow& row) {
         const auto at = address.rfind(':');
         auto c = make_kafka_connector(
             connect::ConnectionConfig{address.substr(0, at),
                                       static_cast<std::uint16_t>(std::stoi(address.substr(at + 1)))},
             step(row));
         return failure(run(c->test_connection()));
       }},
      {"partitions",
       [&](const PhaseRow& row) { return failure(run(get_kafka_partition_ids(config(address), "t", step(row)))); }},
      {"messages",
       [&](const PhaseRow& row) {
         return failure(run(fetch_kafka_records(config(address), "t", 0, std::nullopt, 10, step(row))));
       }},
  };
  // The runtime's threads for the library's calls, started by a first call, are no row's.
  (void)run(get_kafka_partition_ids(config("127.0.0.1:" + std::to_string(vn::testing::closed_port())), "t",
                                    KafkaTimings{300ms, 100ms}));
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    vn::testing::for_each_phase_row(vn::testing::phase_rows(kDeadline, texts),
                                    {.peer = peer, .operation = [&, &op = op](const PhaseRow& row) {
                                       const std::string text = op(row);
                                       EXPECT_GT(turned->load(), 0) << "the broker never reached its phase";
                                       return text;
                                     },
                                     .settled = [] { return vn::testing::threads_named("rdk:") == 0; }});
  }
}

}  // namespace
}  // namespace vn::kinds::kafka
