// The memory and processor time of a `varnitude serve --stdio` whose file holds 1,000,000 cached
// Redis keys of one source: resident memory (all, anonymous, file-backed) once the start has
// settled, the processor time the start spent, then the same after searches (each timed from
// request to answer: median and worst) and once the bridge has been left alone again.
//
//   bench_idle [--keys N] [folder]   (default: 1,000,000 keys in a throw-away folder, removed on
//                                     every way out; a given folder keeps its fixture)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_main.h"
#include "bridge_client.h"
#include "database/connection.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace vn;  // NOLINT: a benchmark source, not a header

int kKeys = 1'000'000;

const char* const kKeyWords[] = {"user",   "session", "cache", "order", "cart", "product",
                                 "token",  "lock",    "queue", "stats", "feed", "profile",
                                 "config", "rate",    "limit", "用户"};

void fill(const fs::path& file) {
  auto conn = database::Connection::open(file);
  if (!conn) throw std::runtime_error(conn.error());
  auto check = [](auto r) { return vn::bench::checked(std::move(r)); };
  check(conn->execute_batch(
      "PRAGMA synchronous = OFF; BEGIN; INSERT INTO datasources (id, name, type, host, port) VALUES "
      "('ds-redis', 'redis-cache', 'redis', 'cache.internal', 6379)"));
  auto rk = check(conn->prepare(
      "INSERT INTO redis_keys (id, datasource_id, db_index, key_name, key_type, ttl, synced_at) VALUES "
      "(?, 'ds-redis', ?, ?, 'string', -1, '2026-01-01T00:00:00+00:00')"));
  std::mt19937 rng(42);
  for (int n = 0; n < kKeys; ++n) {
    const std::string key = fmt::format("{}:{}:{}", kKeyWords[rng() % std::size(kKeyWords)],
                                        rng() % 10'000'000, kKeyWords[rng() % std::size(kKeyWords)]);
    check(rk.reset());
    const std::string id = fmt::format("{:016x}{:016x}", rng(), n);
    const database::Param values[] = {id, n % 16, key};
    check(rk.bind_all(values));
    check(rk.run());
  }
  check(conn->execute_batch("COMMIT; ANALYZE"));
}

struct Memory {
  long rss = 0, anon = 0, file = 0;  // KiB
};

Memory memory_of(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  Memory m;
  auto field = [&](const char* name, long& out) {
    if (line.rfind(name, 0) == 0) out = std::stol(line.substr(std::char_traits<char>::length(name)));
  };
  while (std::getline(in, line)) {
    field("VmRSS:", m.rss);
    field("RssAnon:", m.anon);
    field("RssFile:", m.file);
  }
  return m;
}

// User and system processor time of the process, in milliseconds.
double cpu_ms(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // After the name: state is field 3, utime 14 and stime 15 of the whole line.
  const double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Waits until the process has spent no processor time for two seconds running (at most five
// minutes); its processor time then.
double settle(int pid) {
  double last = cpu_ms(pid);
  int quiet = 0;
  for (int i = 0; i < 600 && quiet < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = cpu_ms(pid);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  return last;
}

void print_memory(const char* when, int pid) {
  const Memory m = memory_of(pid);
  std::printf("%-34s resident %6.1f MB (anonymous %6.1f MB, file %6.1f MB)\n", when, m.rss / 1024.0,
              m.anon / 1024.0, m.file / 1024.0);
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

constexpr std::chrono::minutes kLongCall{10};

int run(const fs::path& dir) {
  const auto env = vn::bench::bridge_env(dir);
  (void)vn::bench::fixture_file(VARNITUDE_EXE, env, dir, [](const fs::path& file) {
    auto t0 = Clock::now();
    fill(file);
    std::printf("fixture: %d keys written in %.1f s, file %.1f MB\n", kKeys, since(t0) / 1000,
                static_cast<double>(fs::file_size(file)) / 1e6);
  });
  {
    // A start that finds the file as the last run left it: the maintenance of the start before
    // this one has run over it already.
    vn::testing::BridgeClient warm(VARNITUDE_EXE, env);
    (void)warm.call("get_environments");
    (void)settle(warm.pid());
    if (warm.finish(std::chrono::minutes(2)) != 0) throw std::runtime_error("the warming bridge failed");
  }

  vn::testing::BridgeClient bridge(VARNITUDE_EXE, env);
  const int pid = bridge.pid();
  auto t0 = Clock::now();
  json hello = bridge.call("get_environments", json::object(), kLongCall);
  std::printf("first answer after start: %.1f ms%s\n", since(t0), hello.contains("ok") ? "" : " FAILED");
  const double start_cpu = settle(pid);
  std::printf("processor time of the start: %.0f ms\n", start_cpu);
  print_memory("idle after start:", pid);

  const char* queries[] = {"user",    "session", "cache:1", "order",   "用户",  "zqx",  "lock:99",
                           "feed",    "rate",    ":12",     "PROFILE", "xyzzy", "token", "stats:5",
                           "cart:3",  "limit",   "queue:7", "config",  "e:1",   "9999"};
  int failures = 0;
  std::vector<double> ms;
  for (int round = 0; round < 3; ++round) {
    for (const char* q : queries) {
      t0 = Clock::now();
      json a = bridge.call("search_metadata", {{"query", q}}, kLongCall);
      const double took = since(t0);
      // The first round makes the key copy; the figures are those of the searches after it.
      if (round > 0) ms.push_back(took);
      failures += a.contains("ok") ? 0 : 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("search_metadata (%zu searches over %d keys): median %.1f ms  worst %.1f ms\n", ms.size(), kKeys,
              ms[ms.size() / 2], ms.back());
  print_memory("right after the searches:", pid);
  const double before_idle = cpu_ms(pid);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  print_memory("idle 10 s after the searches:", pid);
  std::printf("processor time while idle those 10 s: %.0f ms\n", cpu_ms(pid) - before_idle);
  std::printf("failed calls: %d\n", failures);
  if (bridge.finish(std::chrono::minutes(2)) != 0) throw std::runtime_error("the measured bridge failed");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  return vn::bench::run_in_folder(argc, argv, "bench_idle", "--keys", [](int keys) { kKeys = keys; }, run);
}
