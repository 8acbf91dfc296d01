// get_rocketmq_messages of 1,000 messages of 1 KiB through a warm `varnitude serve --stdio`,
// against a bare socket client that makes the same connections and reads the same frames (plus
// the bridge's bare round trip); and get_rocketmq_consumer_group_progress over 100 queues (303
// connections), against a bare client making the same connections one after another. The fakes
// answer with pre-encoded bytes. One run, medians printed, the proxied figures beside the direct
// ones.

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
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

// CPU time (user + system) a whole process has used so far, in ms (clock-tick resolution).
double process_cpu_ms(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time of the calling thread so far, in ms.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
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
  auto bare_pull = [&] {
    one_call(names.port(), cluster_req);
    one_call(broker.port(), max_req);
    int fd = connect_loopback(broker.port());
    exchange(fd, beat_req);
    exchange(fd, pull_req);
    ::close(fd);
  };
  std::vector<double> bare_ms;
  for (int i = 0; i < kRuns; ++i) bare_ms.push_back(time_ms(bare_pull));
  // CPU per call is what a loaded machine disturbs least: the client's own thread here, the
  // whole bridge process below (the fakes run in neither).
  constexpr int kCpuRuns = 40;
  const double bare_cpu_start = thread_cpu_ms();
  for (int i = 0; i < kCpuRuns; ++i) bare_pull();
  const double bare_cpu = (thread_cpu_ms() - bare_cpu_start) / kCpuRuns;

  // The progress's own connections made by hand: cluster info, cluster info and route, then
  // three broker requests per queue, each on a connection of its own.
  const std::string route_req = rq::encode_rocketmq_request(105, 4, {{"topic", "bench"}});
  std::vector<double> bare_progress_ms;
  for (int i = 0; i < 5; ++i) {
    bare_progress_ms.push_back(time_ms([&] {
      one_call(names.port(), cluster_req);
      one_call(names.port(), cluster_req);
      one_call(names.port(), route_req);
      for (int q = 0; q < 100; ++q) {
        for (int code : {30, 31, 14}) {
          one_call(broker.port(),
                   rq::encode_rocketmq_request(code, 30 + q, {{"queueId", std::to_string(q)}, {"topic", "bench"}}));
        }
      }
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
  std::vector<double> trip_ms, pull_ms, progress_ms, parse_ms;
  messages();  // warm
  // What the harness itself spends reading the answer back as JSON, apart.
  const std::string answer = json{{"id", 1}, {"ok", bridge.call("get_rocketmq_messages",
                                                               {{"id", id}, {"topic", "bench"}, {"queueId", 0},
                                                                {"startOffset", 0}, {"limit", 1000}})["ok"]}}
                                 .dump();
  for (int i = 0; i < kRuns; ++i) parse_ms.push_back(time_ms([&] { json parsed = json::parse(answer); (void)parsed.size(); }));
  for (int i = 0; i < kRuns; ++i) trip_ms.push_back(time_ms([&] { bridge.call("get_app_version"); }));
  for (int i = 0; i < kRuns; ++i) pull_ms.push_back(time_ms(messages));
  const double bridge_cpu_start = process_cpu_ms(bridge.pid());
  for (int i = 0; i < kCpuRuns; ++i) messages();
  const double bridge_cpu = (process_cpu_ms(bridge.pid()) - bridge_cpu_start) / kCpuRuns;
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
  std::printf("  the harness's JSON parse of the %zu-byte answer %8.2f ms\n", answer.size(), median(parse_ms));
  std::printf("  ratio bridge / (bare + round trip) = %.2f (target <= 2); without the harness's parse %.2f\n",
              pull / (bare + trip), (pull - median(parse_ms)) / (bare + trip));
  const double bare_progress = median(bare_progress_ms), progress_direct = median(progress_ms);
  std::printf("  CPU per call: bridge process %.2f ms, bare client %.2f ms, ratio %.2f\n", bridge_cpu, bare_cpu,
              bridge_cpu / bare_cpu);
  std::printf("get_rocketmq_consumer_group_progress, 100 queues, 303 connections (5 runs, medians)\n");
  std::printf("  bare socket client     %8.2f ms\n", bare_progress);
  std::printf("  via the bridge         %8.2f ms (target <= 100)   proxied %8.2f ms\n", progress_direct,
              median(proxied_progress_ms));
  std::printf("  ratio bridge / (bare + round trip) = %.2f\n", progress_direct / (bare_progress + trip));
  bridge.finish();
  return 0;
}
