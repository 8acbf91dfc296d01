// get_rocketmq_messages of 1,000 messages of 1 KiB through a warm `varnitude serve --stdio`,
// against a bare socket client that makes the same connections and reads the same frames (plus
// the bridge's bare round trip); and get_rocketmq_consumer_group_progress over 100 queues (303
// broker connections). The fakes answer with pre-encoded bytes. One run, medians printed, the
// proxied figures beside the direct ones.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bridge_client.h"
#include "rocketmq/rocketmq_fake.h"
#include "socks5_fake.h"
#include "temp_dir.h"
#include "wire/rocketmq/frame.h"

namespace {

using nlohmann::json;
using namespace vn::testing;

using vn::testing::median;
using vn::testing::time_ms;

// Sends one request and reads one whole response frame on a blocking socket.
void exchange(int fd, const std::string& request) {
  write_all(fd, request.data(), request.size());
  unsigned char word[4];
  read_exact(fd, word, 4);
  const std::uint32_t n = (std::uint32_t{word[0]} << 24) | (std::uint32_t{word[1]} << 16) |
                          (std::uint32_t{word[2]} << 8) | word[3];
  std::string frame(n, '\0');
  read_exact(fd, frame.data(), n);
}

void one_call(std::uint16_t port, const std::string& request) {
  int fd = connect_loopback(port);
  exchange(fd, request);
  ::close(fd);
}

}  // namespace

int main() {
  constexpr int kRuns = 15;
  std::string records;
  for (int i = 0; i < 1000; ++i) {
    StoredRecord r;
    r.queue_offset = i;
    r.born = 1'700'000'000'000 + i;
    r.stored = r.born + 1;
    r.body = std::string(1024, static_cast<char>('a' + i % 26));
    r.topic = "bench";
    r.properties = std::string("TAGS\x01t\x02KEYS\x01k", 13);
    records += stored_record(r);
  }
  const std::string pull_frame = response_frame(0, 10, records);
  const std::string heartbeat_frame = response_frame(0, 50);
  const std::string offset_frame = response_frame(0, 5, std::nullopt, std::nullopt, {{"offset", "1000"}});
  std::string route_frame;
  RocketMQFake broker([&](const RemotingRequestSeen& q) {
    switch (q.code) {
      case 11:
        return FakeAnswer{pull_frame};
      case 34:
        return FakeAnswer{heartbeat_frame};
      default:
        return FakeAnswer{offset_frame};
    }
  });
  const std::string cluster_frame =
      response_frame(0, 2, cluster_body({{"broker-a", {{"0", "x:" + std::to_string(broker.port())}}}}));
  route_frame = response_frame(0, 4, std::string(R"({"queueDatas":[{"readQueueNums":100}]})"));
  RocketMQFake names([&](const RemotingRequestSeen& q) { return FakeAnswer{q.code == 105 ? route_frame : cluster_frame}; });

  namespace rq = vn::wire::rocketmq;
  const std::string cluster_req = rq::encode_rocketmq_request(106, 2, {});
  const std::string max_req = rq::encode_rocketmq_request(30, 5, {{"committed", "true"}, {"queueId", "0"}, {"topic", "bench"}});
  const std::string beat_req = rq::encode_rocketmq_request(34, 50, {}, std::string_view("{}"));
  const std::string pull_req = rq::encode_rocketmq_request(11, 10, {{"queueOffset", "0"}, {"topic", "bench"}});
  std::vector<double> bare_ms;
  for (int i = 0; i < kRuns; ++i) {
    bare_ms.push_back(time_ms([&] {
      one_call(names.port(), cluster_req);
      one_call(broker.port(), max_req);
      int fd = connect_loopback(broker.port());
      exchange(fd, beat_req);
      exchange(fd, pull_req);
      ::close(fd);
    }));
  }

  TempDir dir("vn-rocketmq-bench");
  BridgeClient bridge(VARNITUDE_EXE, {{"VARNITUDE_LOG", "off"},
                                      {"VARNITUDE_DATA_DIR", (dir.path / "data").string()},
                                      {"XDG_DATA_HOME", (dir.path / "xdg").string()}});
  json config = {{"name", "bench"}, {"type", "rocketmq"}, {"host", "127.0.0.1"}, {"port", names.port()}};
  const std::string id = bridge.call("create_data_source", {{"config", config}})["ok"]["id"];
  auto messages = [&] {
    json r = bridge.call("get_rocketmq_messages", {{"id", id}, {"topic", "bench"}, {"queueId", 0}, {"startOffset", 0},
                                                    {"limit", 1000}});
    if (!r.contains("ok") || r["ok"].size() != 1000) std::fprintf(stderr, "pull failed: %.200s\n", r.dump().c_str());
  };
  auto progress = [&] {
    json r = bridge.call("get_rocketmq_consumer_group_progress", {{"id", id}, {"group", "g"}, {"topic", "bench"}});
    if (!r.contains("ok") || r["ok"].size() != 100) std::fprintf(stderr, "progress failed: %.200s\n", r.dump().c_str());
  };
  std::vector<double> trip_ms, pull_ms, progress_ms;
  messages();  // warm
  for (int i = 0; i < kRuns; ++i) trip_ms.push_back(time_ms([&] { bridge.call("get_app_version"); }));
  for (int i = 0; i < kRuns; ++i) pull_ms.push_back(time_ms(messages));
  for (int i = 0; i < 5; ++i) progress_ms.push_back(time_ms(progress));

  // The same through a SOCKS5 relay: proxy mode stored for the source.
  Socks5Fake vpn(Socks5Mode::relay);
  bridge.call("set_socks5_proxy", {{"addr", vpn.address()}});
  sqlite3* db = nullptr;
  sqlite3_open((dir.path / "data" / "data.db").c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, ("UPDATE datasources SET use_proxy = 1 WHERE id = '" + id + "'").c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::vector<double> proxied_pull_ms, proxied_progress_ms;
  for (int i = 0; i < kRuns; ++i) proxied_pull_ms.push_back(time_ms(messages));
  for (int i = 0; i < 5; ++i) proxied_progress_ms.push_back(time_ms(progress));

  const double bare = median(bare_ms), trip = median(trip_ms), pull = median(pull_ms);
  std::printf("get_rocketmq_messages, 1,000 messages x 1 KiB (%d runs, medians)\n", kRuns);
  std::printf("  bare socket client     %8.2f ms\n", bare);
  std::printf("  bridge round trip      %8.2f ms\n", trip);
  std::printf("  via the bridge         %8.2f ms   proxied %8.2f ms\n", pull, median(proxied_pull_ms));
  std::printf("  ratio bridge / (bare + round trip) = %.2f (target <= 2)\n", pull / (bare + trip));
  std::printf("get_rocketmq_consumer_group_progress, 100 queues, 303 broker connections (5 runs, medians)\n");
  std::printf("  direct %8.2f ms (target <= 100)   proxied %8.2f ms\n", median(progress_ms),
              median(proxied_progress_ms));
  bridge.finish();
  return 0;
}
