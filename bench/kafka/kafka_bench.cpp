// A window of 500 records (offsets 1000..1499) of a partition of 2,000 records of 1 KiB, read
// by `get_kafka_messages` through one running `varnitude serve --stdio` (a fresh client per
// call) and by a `kcat` process started for each run, alternating, on the same mock cluster.
// Medians and their ratio printed; the same read through microsocks when the harness gives one.

#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "bench_figures.h"
#include "bridge_client.h"
#include "temp_dir.h"
#include "kafka_process.h"

namespace {

using nlohmann::json;

using vn::testing::median;
using vn::testing::time_ms;

// The offsets kcat printed, one per line ("%o\n").
std::vector<long long> kcat_offsets(const std::string& cmd) {
  std::vector<long long> out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  long long o = 0;
  while (std::fscanf(p, "%lld", &o) == 1) out.push_back(o);
  ::pclose(p);
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

}  // namespace

int main() {
  constexpr int kRuns = 20;
  vn::testing::KafkaProcess cluster(VN_KAFKA_MOCK, {"--brokers", "1", "--topic", "bench:1:2000:1024"});
  const std::string address = cluster.broker_address(1);
  const std::string kcat = "kcat -b " + address + " -C -t bench -p 0 -o 1000 -c 500 -q -f '%o\\n'";

  vn::testing::TempDir data("vn-kafka-bench");
  vn::testing::BridgeClient bridge(VARNITUDE_EXE, {{"VARNITUDE_LOG", "off"},
                                                   {"VARNITUDE_DATA_DIR", (data.path / "data").string()},
                                                   {"XDG_DATA_HOME", (data.path / "xdg").string()}});
  json config = {{"name", "bench"}, {"type", "kafka"}, {"host", "127.0.0.1"}, {"port", cluster.broker_port(1)}};
  const std::string id = bridge.call("create_data_source", {{"config", config}})["ok"]["id"];
  const json args = {{"id", id}, {"topic", "bench"}, {"partition", 0}, {"startOffset", 1000}, {"limit", 500}};
  std::vector<long long> ours;
  auto read = [&] {
    json r = bridge.call("get_kafka_messages", args);
    if (!r.contains("ok")) {
      std::fprintf(stderr, "read failed: %s\n", r.dump().c_str());
      return;
    }
    ours.clear();
    for (const auto& m : r["ok"]) ours.push_back(m["offset"].get<long long>());
  };
  read();
  const auto theirs = kcat_offsets(kcat);
  if (ours != theirs || ours.size() != 500)
    std::fprintf(stderr, "the two reads differ: %zu and %zu offsets\n", ours.size(), theirs.size());

  std::vector<double> kcat_ms, bridge_ms;
  for (int i = 0; i < kRuns; ++i) {
    kcat_ms.push_back(time_ms([&] { kcat_offsets(kcat); }));
    bridge_ms.push_back(time_ms(read));
  }
  const double k = median(kcat_ms), b = median(bridge_ms);
  std::printf("get_kafka_messages, 500 of 2,000 records x 1 KiB (%d runs each, alternating, medians)\n", kRuns);
  std::printf("  kcat process           %8.2f ms\n", k);
  std::printf("  via the bridge         %8.2f ms\n", b);
  std::printf("  ratio bridge / kcat = %.2f (target <= 1.5)\n", b / k);

  const char* socks_host = std::getenv("VN_TEST_SOCKS5_HOST");
  const char* socks_port = std::getenv("VN_TEST_SOCKS5_PORT");
  if (socks_host != nullptr && socks_port != nullptr) {
    bridge.call("set_socks5_proxy", {{"addr", std::string(socks_host) + ":" + socks_port}});
    // The same source with its proxy mode on, set in the local database beside the program.
    json via = args;
    via["id"] = bridge.call("create_data_source", {{"config", config}})["ok"]["id"];
    sqlite3* db = nullptr;
    if (sqlite3_open((data.path / "data" / "data.db").c_str(), &db) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      const std::string sql = "UPDATE datasources SET use_proxy = 1 WHERE id = '" + via["id"].get<std::string>() + "'";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    std::vector<double> proxy_ms;
    bridge.call("get_kafka_messages", via);
    for (int i = 0; i < kRuns; ++i) proxy_ms.push_back(time_ms([&] { bridge.call("get_kafka_messages", via); }));
    std::printf("  via the bridge and microsocks %8.2f ms (no goal)\n", median(proxy_ms));
  } else {
    std::printf("  via microsocks: no SOCKS5 server (run under tests/servers/with-servers.sh)\n");
  }
  bridge.finish();
  return 0;
}
