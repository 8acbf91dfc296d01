// get_rocketmq_messages of 1,000 messages of 1 KiB through a warm `varnitude serve --stdio`,
// against a bare socket client that makes the same connections and reads the same frames (plus
// the bridge's bare round trip); and get_rocketmq_consumer_group_progress over 100 queues (303
// connections), against a bare client making the same connections one after another. The fakes
// answer with pre-encoded bytes and serve every connection without starting a thread for it.
//
// A bridge figure runs from writing the request line to holding the whole answer line: the
// answer is checked after the clock stops, so the harness's own parse of it is not counted.
// With VN_BASELINE_EXE set, a second program (an earlier build, say) answers the same requests
// turn by turn with this one, and the ratios between the two are printed too. One run, medians
// printed, the proxied figures beside the direct ones.

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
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


// One program under measure: a warm bridge with the benchmark's source.
struct Program {
  std::string label;
  TempDir dir;
  BridgeClient bridge;
  std::string id;
  long next_id = 1'000'000;  // apart from the ids BridgeClient::call hands out

  Program(std::string name, const std::string& exe, std::uint16_t name_server)
      : label(std::move(name)),
        dir("vn-rocketmq-bench"),
        bridge(exe, {{"VARNITUDE_LOG", "off"},
                     {"VARNITUDE_DATA_DIR", (dir.path / "data").string()},
                     {"XDG_DATA_HOME", (dir.path / "xdg").string()}}) {
    json config = {{"name", "bench"}, {"type", "rocketmq"}, {"host", "127.0.0.1"}, {"port", name_server}};
    id = bridge.call("create_data_source", {{"config", config}})["ok"]["id"];
  }

  // Writes one request line and reads up to its whole answer line, which it returns unparsed.
  std::string answer(const std::string& cmd, json args, double* ms) {
    const long n = next_id++;
    const std::string line = json{{"id", n}, {"cmd", cmd}, {"args", std::move(args)}}.dump();
    const std::string head = "{\"id\":" + std::to_string(n) + ",";
    std::string got;
    *ms = time_ms([&] {
      bridge.send_line(line);
      for (;;) {
        auto l = bridge.read_line();
        if (!l) throw std::runtime_error("no answer from " + label + " to " + cmd);
        if (l->compare(0, head.size(), head) == 0) {
          got = std::move(*l);
          return;
        }
        bridge.others.push_back(std::move(*l));
      }
    });
    return got;
  }

  double messages() {
    double ms = 0;
    const std::string line = answer(
        "get_rocketmq_messages",
        {{"id", id}, {"topic", "bench"}, {"queueId", 0}, {"startOffset", 0}, {"limit", 1000}}, &ms);
    expect_rows(line, 1000, "pull");
    return ms;
  }
  double progress() {
    double ms = 0;
    const std::string line =
        answer("get_rocketmq_consumer_group_progress", {{"id", id}, {"group", "g"}, {"topic", "bench"}}, &ms);
    expect_rows(line, 100, "progress");
    return ms;
  }
  double round_trip() {
    double ms = 0;
    answer("get_app_version", json::object(), &ms);
    return ms;
  }
  void expect_rows(const std::string& line, std::size_t rows, const char* what) const {
    json r = json::parse(line, nullptr, false);
    if (!r.is_object() || !r.contains("ok") || r["ok"].size() != rows) {
      std::fprintf(stderr, "%s: %s failed: %.200s\n", label.c_str(), what, line.c_str());
    }
  }
  // Proxy mode stored for the source, with `proxy` as the SOCKS5 proxy.
  void use_proxy(const std::string& proxy) {
    bridge.call("set_socks5_proxy", {{"addr", proxy}});
    sqlite3* db = nullptr;
    sqlite3_open((dir.path / "data" / "data.db").c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, ("UPDATE datasources SET use_proxy = 1 WHERE id = '" + id + "'").c_str(), nullptr, nullptr,
                 nullptr);
    sqlite3_close(db);
  }
};

struct Figures {
  std::vector<double> trip, pull, progress, proxied_pull, proxied_progress;
  double cpu = 0;
};

}  // namespace

int main() {
  constexpr int kRuns = 15;
  constexpr int kProgressRuns = 9;
  constexpr int kCpuRuns = 40;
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
  const std::string route_frame = response_frame(0, 4, std::string(R"({"queueDatas":[{"readQueueNums":100}]})"));
  RocketMQFake names(
      [&](const RemotingRequestSeen& q) { return FakeAnswer{q.code == 105 ? route_frame : cluster_frame}; });

  namespace rq = vn::wire::rocketmq;
  const std::string cluster_req = rq::encode_rocketmq_request(106, 2, {});
  const std::string max_req =
      rq::encode_rocketmq_request(30, 5, {{"committed", "true"}, {"queueId", "0"}, {"topic", "bench"}});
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
  // The progress's own connections made by hand: cluster info, cluster info and route, then
  // three broker requests per queue, each on a connection of its own.
  const std::string route_req = rq::encode_rocketmq_request(105, 4, {{"topic", "bench"}});
  std::vector<std::string> queue_reqs;
  for (int q = 0; q < 100; ++q) {
    for (int code : {30, 31, 14}) {
      queue_reqs.push_back(
          rq::encode_rocketmq_request(code, 30 + q, {{"queueId", std::to_string(q)}, {"topic", "bench"}}));
    }
  }
  auto bare_progress = [&] {
    one_call(names.port(), cluster_req);
    one_call(names.port(), cluster_req);
    one_call(names.port(), route_req);
    for (const auto& r : queue_reqs) one_call(broker.port(), r);
  };

  std::vector<std::unique_ptr<Program>> programs;
  programs.push_back(std::make_unique<Program>("this build", VARNITUDE_EXE, names.port()));
  if (const char* base = std::getenv("VN_BASELINE_EXE"); base != nullptr && *base != '\0') {
    programs.push_back(std::make_unique<Program>("baseline", base, names.port()));
  }
  std::vector<Figures> figures(programs.size());
  for (auto& p : programs) p->messages();  // warm
  // VN_BENCH_PROFILE=pull or progress, with a count after it ("pull:500"): only that many calls
  // of this build, for a profiler attached to the bridge process (its pid is printed first).
  if (const char* profile = std::getenv("VN_BENCH_PROFILE"); profile != nullptr && *profile != '\0') {
    const std::string what(profile);
    const int count = what.find(':') == std::string::npos ? 200 : std::stoi(what.substr(what.find(':') + 1));
    std::printf("bridge pid %d\n", programs[0]->bridge.pid());
    std::fflush(stdout);
    ::sleep(1);
    for (int i = 0; i < count; ++i) {
      if (what.starts_with("progress")) {
        programs[0]->progress();
      } else {
        programs[0]->messages();
      }
    }
    return 0;
  }

  // Turn by turn: the bare client, then each program, so a change in the machine's load falls
  // on all of them alike.
  std::vector<double> bare_ms, bare_progress_ms;
  for (int i = 0; i < kRuns; ++i) {
    bare_ms.push_back(time_ms(bare_pull));
    for (std::size_t k = 0; k < programs.size(); ++k) {
      figures[k].trip.push_back(programs[k]->round_trip());
      figures[k].pull.push_back(programs[k]->messages());
    }
  }
  for (int i = 0; i < kProgressRuns; ++i) {
    bare_progress_ms.push_back(time_ms(bare_progress));
    for (std::size_t k = 0; k < programs.size(); ++k) figures[k].progress.push_back(programs[k]->progress());
  }
  // CPU per call is what a loaded machine disturbs least: the client's own thread here, the
  // whole bridge process below (the fakes run in neither).
  const double bare_cpu_start = thread_cpu_ms();
  for (int i = 0; i < kCpuRuns; ++i) bare_pull();
  const double bare_cpu = (thread_cpu_ms() - bare_cpu_start) / kCpuRuns;
  for (std::size_t k = 0; k < programs.size(); ++k) {
    const double start = process_cpu_ms(programs[k]->bridge.pid());
    for (int i = 0; i < kCpuRuns; ++i) programs[k]->messages();
    figures[k].cpu = (process_cpu_ms(programs[k]->bridge.pid()) - start) / kCpuRuns;
  }

  // The same through a SOCKS5 relay.
  Socks5Fake vpn(Socks5Mode::relay);
  for (auto& p : programs) p->use_proxy(vpn.address());
  for (int i = 0; i < kRuns; ++i) {
    for (std::size_t k = 0; k < programs.size(); ++k) figures[k].proxied_pull.push_back(programs[k]->messages());
  }
  for (int i = 0; i < kProgressRuns; ++i) {
    for (std::size_t k = 0; k < programs.size(); ++k) {
      figures[k].proxied_progress.push_back(programs[k]->progress());
    }
  }

  const double bare = median(bare_ms), bare_prog = median(bare_progress_ms);
  std::printf("get_rocketmq_messages, 1,000 messages x 1 KiB (%d runs, medians; a bridge figure ends when the whole "
              "answer line is read, before any parse)\n",
              kRuns);
  std::printf("  bare socket client %8.2f ms, CPU %.2f ms per call\n", bare, bare_cpu);
  for (std::size_t k = 0; k < programs.size(); ++k) {
    const Figures& f = figures[k];
    const double trip = median(f.trip), pull = median(f.pull);
    std::printf("  %-10s pull %8.2f ms (proxied %8.2f ms), round trip %.2f ms; pull / (bare + round trip) = %.2f "
                "(target <= 2); CPU %.2f ms per call = %.2f x the bare client's\n",
                programs[k]->label.c_str(), pull, median(f.proxied_pull), trip, pull / (bare + trip), f.cpu,
                f.cpu / bare_cpu);
  }
  std::printf("get_rocketmq_consumer_group_progress, 100 queues, 303 connections (%d runs, medians)\n",
              kProgressRuns);
  std::printf("  bare socket client %8.2f ms\n", bare_prog);
  for (std::size_t k = 0; k < programs.size(); ++k) {
    const Figures& f = figures[k];
    const double prog = median(f.progress);
    std::printf("  %-10s %8.2f ms (target <= 100), proxied %8.2f ms; / (bare + round trip) = %.2f\n",
                programs[k]->label.c_str(), prog, median(f.proxied_progress), prog / (bare_prog + median(f.trip)));
  }
  if (programs.size() == 2) {
    auto ratio = [&](std::vector<double> Figures::*m) { return median(figures[0].*m) / median(figures[1].*m); };
    std::printf("this build / baseline, turn by turn: pull %.2f, progress %.2f, proxied pull %.2f, proxied "
                "progress %.2f, CPU per pull %.2f\n",
                ratio(&Figures::pull), ratio(&Figures::progress), ratio(&Figures::proxied_pull),
                ratio(&Figures::proxied_progress), figures[0].cpu / figures[1].cpu);
  }
  for (auto& p : programs) p->bridge.finish();
  return 0;
}
