// One run against one redis-server of its own holding 1,000,000 keys, the commands through the
// headless bridge, each figure beside its baseline:
//   sync_redis_keys             keys/s   vs  redis-cli --scan --count 1000
//   sync_metadata of the source: time and processor time vs sync_redis_keys over the same cache
//     (empty, and over the rows of an earlier sync), and each one's peak resident memory
//   scan_redis_keys (count 1000) a page  vs  SCAN by a bare pipeline on a fresh connection
//   TYPE/TTL of 1,000 keys with the next SCAN (the mirror's step)  vs  a bare pipeline of the same
//   get_redis_key_value of a 100 MiB text, 100 MiB of random bytes, a 1,000,000-element list and a
//     1,000,000-member sorted set: time, peak memory and the size of the answer
// Each figure waits for the first check and sync that creating a source starts.
// Usage: bench_redis [keys] [--syncs | --walk] | bench_redis --values   (needs redis-server and
// redis-cli on PATH; BENCH_VARNITUDE_EXE may name another build of the program to time; --syncs: the
// two syncs' figures only; --walk: the key walk's writes in this process beside their floor;
// --values: the big values' figures only)

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_figures.h"
#include "bridge_client.h"
#include "database/database.h"
#include "database/schema.h"
#include "kinds/redis/catalogue.h"
#include "kinds/redis/key_cache.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;
using vn::redis::Command;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A bare pipeline: the request in one write, then reading until `lines` line ends came (every
// reply of the pipelines below is one line, or known lines per reply).
void bare_exchange(int fd, const std::string& request, std::size_t lines) {
  (void)!::write(fd, request.data(), request.size());
  char buf[65536];
  std::size_t seen = 0;
  while (seen < lines) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    seen += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
  }
}

// SCAN on a bare socket, its reply read whole: the keys, and the next cursor in `next`.
std::vector<std::string> bare_scan(int fd, std::uint64_t cursor, std::uint64_t* next = nullptr) {
  std::string req;
  vn::redis::encode_command({"SCAN", std::to_string(cursor), "MATCH", "*", "COUNT", "1000"}, req);
  (void)!::write(fd, req.data(), req.size());
  vn::redis::ReplyReader reader;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    auto r = reader.next();
    if (!r) return {};
    if (!*r) continue;
    auto parts = (*r)->root().elements();
    if (next != nullptr) *next = std::strtoull(std::string(parts.front().bytes()).c_str(), nullptr, 10);
    std::vector<std::string> keys;
    for (auto k : parts.back().elements()) keys.emplace_back(k.bytes());
    return keys;
  }
}

// The process's peak resident memory (VmHWM) in KiB.
long peak_kib(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// The process's processor time (user and system, all threads) in seconds.
double cpu_seconds(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[1024];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The fields after the command name's closing parenthesis: state is field 3, utime 14, stime 15.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Starts a new peak: the kernel's high-water mark of resident memory is set to the current.
void reset_peak(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/clear_refs").c_str(), "w");
  if (f == nullptr) return;
  std::fputs("5", f);
  std::fclose(f);
}

// Time, processor time and peak resident memory of one phase of the bridge process.
struct Phase {
  explicit Phase(int pid) : pid_(pid) {
    if (pid == 0) return;
    reset_peak(pid);
    cpu_ = cpu_seconds(pid);
    start_ = Clock::now();
  }
  void end() {
    ms = ms_since(start_);
    cpu_s = cpu_seconds(pid_) - cpu_;
    peak_mib = static_cast<double>(peak_kib(pid_)) / 1024.0;
  }
  double ms = 0, cpu_s = 0, peak_mib = 0;

 private:
  int pid_;
  double cpu_ = 0;
  Clock::time_point start_;
};

// Creating a source starts its first check and sync in the background; the figures wait for
// them to end, so that no other writer or reader of the same server runs beside what is timed.
void wait_for_first_sync(vn::testing::BridgeClient& bridge, const std::string& id) {
  bool seen = false;
  for (int i = 0; i < 36'000; ++i) {
    nlohmann::json progress = bridge.call("get_sync_progress", {{"id", id}})["ok"];
    if (!progress.is_null()) {
      const std::string status = progress.value("status", "");
      if (status != "queued" && status != "in_progress" && status != "paused") return;
      seen = true;
    } else if (seen || i >= 50) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The key walk of both syncs in this process, into an empty cache: walk_redis_db_keys with the
// syncs' settings (SCAN COUNT 1000, batches of 500, the writes' bound of rows), each write one
// transaction of the key upserts on a fresh local database: the writes, the rows a write, the time
// spent in the writes, the walk's wall and processor time. Beside them the floor: the same rows,
// made in memory, written in groups of the writes' bound into a fresh file. Three rounds each.
void key_walk_figures(vn::runtime::Runtime& rt, vn::redis::RedisClient& client, long keys) {
  namespace fs = std::filesystem;
  auto run = [&](auto op) { return vn::runtime::block_on(rt, std::move(op)); };
  char tmpl[] = "/tmp/vn-key-walk-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return;
  const fs::path dir = tmpl;
  std::vector<double> walls, cpus, writes, in_writes, floors;
  // A new local database with the schema, and the source the rows belong to.
  auto fresh_pool = [&](const std::string& name) {
    auto pool = std::move(*vn::database::open_local_pool(dir / name, vn::database::DatabaseOptions{}));
    (void)vn::database::run_schema_steps(pool);
    (void)pool.execute(
        "INSERT INTO datasources (id, name, type, host, port) VALUES ('bench', 'b', 'redis', 'h', 1)");
    return pool;
  };
  for (int round = 0; round < 3; ++round) {
    auto pool = fresh_pool("walk" + std::to_string(round) + ".db");
    std::size_t wrote = 0;
    double write_ms = 0;
    vn::redis::KeyWalk walk;
    walk.scan_count = 1000;
    walk.batch_rows = 500;
    walk.rows_per_write = vn::redis::kKeyRowsPerWrite;
    walk.rows_ahead = 2 * walk.rows_per_write;
    walk.write = [pool, &wrote,
                  &write_ms](std::vector<vn::redis::KeyBatch> batches) -> asio::awaitable<vn::Result<void>> {
      ++wrote;
      const auto at = std::chrono::steady_clock::now();
      auto body = [batches = std::move(batches)](vn::database::Connection& c) -> vn::Result<void> {
        auto tx = VN_TRY(c.transaction());
        VN_TRY(vn::redis::with_bounded_page_memory(c, [&]() -> vn::Result<void> {
          vn::redis::RedisKeyUpsert upsert(c);
          for (const auto& b : batches)
            VN_TRY(upsert.write("bench", 0, *b, "2026-01-01T00:00:00+00:00", "b1"));
          return vn::Result<void>{};
        }));
        return tx.commit();
      };
      auto r = co_await vn::database::with_pool_connection(pool, std::move(body));
      write_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - at).count();
      co_return r;
    };
    const double cpu0 = cpu_seconds(::getpid());
    const auto t0 = std::chrono::steady_clock::now();
    const vn::redis::KeyWalkEnd end = run(vn::redis::walk_redis_db_keys(client, 0, walk));
    walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpus.push_back((cpu_seconds(::getpid()) - cpu0) * 1000.0);
    writes.push_back(static_cast<double>(wrote));
    in_writes.push_back(write_ms);
    if (end.failure) std::fprintf(stderr, "walk: %s\n", end.failure->c_str());
    std::printf(
        "walk %d: %u rows in %zu writes (%.0f rows a write), %.0f ms in the writes, walk %.0f ms, cpu %.0f "
        "ms\n",
        round, end.written, wrote,
        wrote == 0 ? 0.0 : static_cast<double>(end.written) / static_cast<double>(wrote), write_ms,
        walls.back(), cpus.back());
  }
  for (int round = 0; round < 3; ++round) {
    auto pool = fresh_pool("floor" + std::to_string(round) + ".db");
    const auto t0 = std::chrono::steady_clock::now();
    for (long at = 0; at < keys; at += static_cast<long>(vn::redis::kKeyRowsPerWrite)) {
      std::vector<vn::redis::RedisKeyEntry> group;
      for (long i = at; i < std::min(keys, at + static_cast<long>(vn::redis::kKeyRowsPerWrite)); ++i)
        group.push_back({"key:" + std::to_string(i), "string", -1});
      auto body = [group = std::move(group)](vn::database::Connection& c) -> vn::Result<void> {
        auto tx = VN_TRY(c.transaction());
        VN_TRY(vn::redis::with_bounded_page_memory(c, [&]() -> vn::Result<void> {
          vn::redis::RedisKeyUpsert upsert(c);
          return upsert.write("bench", 0, group, "2026-01-01T00:00:00+00:00", "b1");
        }));
        return tx.commit();
      };
      if (auto r = run(vn::database::with_pool_connection(pool, std::move(body))); !r)
        std::fprintf(stderr, "floor: %s\n", r.error().c_str());
    }
    floors.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    std::printf("floor %d: %ld rows in groups of %zu, %.0f ms\n", round, keys, vn::redis::kKeyRowsPerWrite,
                floors.back());
  }
  const double floor_ms = vn::testing::median(floors);
  std::printf(
      "median of %ld keys: %.0f writes, %.0f ms in the writes (%.2fx the floor of %.0f ms), walk %.0f ms, "
      "cpu %.0f ms\n",
      keys, vn::testing::median(writes), vn::testing::median(in_writes),
      vn::testing::median(in_writes) / floor_ms, floor_ms, vn::testing::median(walls),
      vn::testing::median(cpus));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const long keys = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const bool syncs_only = argc > 2 && std::string_view(argv[2]) == "--syncs";
  // --values: the figures of big values only (the keys are not written).
  const bool values_only = argc > 1 && std::string_view(argv[1]) == "--values";
  const bool walk_only = argc > 2 && std::string_view(argv[2]) == "--walk";
  const std::uint16_t port = free_port();
  const std::string port_text = std::to_string(port);
  pid_t server = ::fork();
  if (server == 0) {
    ::freopen("/dev/null", "w", stdout);
    ::execlp("redis-server", "redis-server", "--port", port_text.c_str(), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", "/tmp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  vn::runtime::Runtime rt{2, 4};
  auto run = [&](auto op) { return vn::runtime::block_on(rt, std::move(op)); };
  vn::redis::LinkSettings link;
  link.host = "127.0.0.1";
  link.port = port;
  std::unique_ptr<vn::redis::RedisConnection> conn;
  for (int i = 0; i < 200 && !conn; ++i) {
    if (auto c = run(vn::redis::RedisConnection::open(link)))
      conn = std::move(*c);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!conn) {
    std::fprintf(stderr, "redis-server did not start\n");
    return 1;
  }
  // BENCH_VARNITUDE_EXE names another build of the program to time (an earlier one, say).
  const char* exe_override = std::getenv("BENCH_VARNITUDE_EXE");
  const std::string exe = exe_override != nullptr ? exe_override : VARNITUDE_EXE;
  const nlohmann::json source_config = {
      {"config", {{"name", "bench"}, {"type", "redis"}, {"host", "127.0.0.1"}, {"port", port}}}};
  // Big values answer whole (get_redis_key_value): for each, a program fresh for it, its peak
  // resident memory during the call and the growth over what it held before, beside the size of
  // the answer.
  auto value_figures = [&] {
    const std::size_t big = 100u << 20;
    (void)run(conn->command({"SET", "big:string", std::string(big, 'x')}));
    {
      std::string random(big, '\0');
      std::mt19937_64 gen(42);
      for (std::size_t i = 0; i + 8 <= big; i += 8) {
        const std::uint64_t w = gen();
        std::memcpy(random.data() + i, &w, 8);
      }
      (void)run(conn->command({"SET", "big:random", std::move(random)}));
    }
    for (long at = 0; at < 1'000'000; at += 10000) {
      vn::redis::Command push{"RPUSH", "big:list"};
      vn::redis::Command add{"ZADD", "big:zset"};
      for (long i = at; i < at + 10000; ++i) {
        push.push_back(std::to_string(i));
        add.push_back(std::to_string(i));
        add.push_back("member:" + std::to_string(i));
      }
      (void)run(conn->command(std::move(push)));
      (void)run(conn->command(std::move(add)));
    }
    for (const char* key : {"big:string", "big:random", "big:list", "big:zset"}) {
      vn::testing::BridgeClient fresh(exe);
      nlohmann::json made =
          fresh.call("create_data_source",
                     {{"config", {{"name", "big"}, {"type", "redis"}, {"host", "127.0.0.1"}, {"port", port}}}});
      const std::string big_id = made["ok"]["id"].get<std::string>();
      wait_for_first_sync(fresh, big_id);
      const long before = vn::testing::status_kb(fresh.pid(), "VmRSS:");
      reset_peak(fresh.pid());
      const auto at = Clock::now();
      nlohmann::json value = fresh.call("get_redis_key_value", {{"id", big_id}, {"key", key}},
                                        std::chrono::minutes(30));
      const double ms = ms_since(at);
      const std::size_t size = value.contains("ok") ? value["ok"].get<std::string>().size() : 0;
      const double peak = static_cast<double>(peak_kib(fresh.pid())) / 1024.0;
      std::printf("get_redis_key_value %-12s %8.0f ms   answer %7.1f MiB   peak %7.1f MiB   growth %7.1f MiB\n",
                  key, ms, static_cast<double>(size) / (1 << 20), peak, peak - static_cast<double>(before) / 1024.0);
      fresh.finish();
    }
  };
  auto fill_keys = [&] {
    for (long at = 0; at < keys; at += 10000) {
      std::vector<Command> batch;
      for (long i = at; i < std::min(keys, at + 10000); ++i)
        batch.push_back({"SET", "key:" + std::to_string(i), "v"});
      (void)run(conn->pipeline(std::move(batch)));
    }
  };
  if (walk_only) {
    fill_keys();
    vn::redis::RedisClient client;
    client.link.host = "127.0.0.1";
    client.link.port = port;
    if (auto opened = run(vn::redis::connect_redis_client(client)); !opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return 1;
    }
    key_walk_figures(rt, client, keys);
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return 0;
  }
  if (values_only) {
    value_figures();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return 0;
  }

  // The source of the mirror's figures is created while the server is empty, so its first sync
  // writes nothing and the mirror's first run fills an empty cache.
  vn::testing::BridgeClient bridge(exe);
  const std::string id = bridge.call("create_data_source", source_config)["ok"]["id"].get<std::string>();
  wait_for_first_sync(bridge, id);

  fill_keys();
  std::printf("redis-server on port %u with %ld keys\n", port, keys);

  // The mirror into the empty cache, then again over its own rows.
  auto mirror_run = [&](Phase& phase) {
    // The mirror sends no event while it walks one database: wait for its answer, not for a line.
    nlohmann::json synced = bridge.call("sync_redis_keys", {{"id", id}}, std::chrono::minutes(30));
    phase.end();
    if (!synced.contains("ok")) std::fprintf(stderr, "sync_redis_keys: %s\n", synced.dump().c_str());
  };
  Phase mirror_empty(bridge.pid());
  mirror_run(mirror_empty);
  Phase mirror(bridge.pid());
  mirror_run(mirror);
  const double sync_ms = mirror.ms;

  // The baseline is `redis-cli --scan --count 1000`; a redis-cli without --count (before 7.2)
  // refuses it, and then its plain --scan (the server's default of 10 a step) stands in. A walk
  // of SCAN ... COUNT 1000 on a bare socket is printed beside it.
  const std::string cli = "redis-cli -h 127.0.0.1 -p " + port_text + " --scan";
  std::string cli_used = cli + " --count 1000";
  auto t = Clock::now();
  int status = std::system((cli_used + " > /dev/null 2>&1").c_str());
  double cli_ms = ms_since(t);
  if (status != 0) {
    cli_used = cli;
    t = Clock::now();
    (void)!std::system((cli + " > /dev/null").c_str());
    cli_ms = ms_since(t);
  }
  t = Clock::now();
  {
    int fd = dial(port);
    std::uint64_t next = 0;
    do {
      (void)bare_scan(fd, next, &next);
    } while (next != 0);
    ::close(fd);
  }
  const double walk_ms = ms_since(t);
  std::printf("%-44s %12.0f keys/s\n", "sync_redis_keys", keys / (sync_ms / 1000));
  std::printf("  %-42s %12.0f keys/s   ratio %.2f (>= 0.5)\n",
              cli_used.substr(cli_used.find("--scan")).c_str(), keys / (cli_ms / 1000), cli_ms / sync_ms);
  std::printf("  %-42s %12.0f keys/s   ratio %.2f\n", "bare SCAN COUNT 1000 walk", keys / (walk_ms / 1000),
              walk_ms / sync_ms);

  // The metadata sync of the same keys against the mirror: the same cache, by the other writer.
  Phase metadata(bridge.pid());
  nlohmann::json started = bridge.call("sync_metadata", {{"id", id}});
  if (!started.contains("ok")) std::fprintf(stderr, "sync_metadata: %s\n", started.dump().c_str());
  wait_for_first_sync(bridge, id);
  metadata.end();

  // The metadata sync into an empty cache: the first sync of a source created in a fresh
  // program now that the server holds the keys. Its peak is the program's whole peak.
  Phase metadata_empty(0);
  {
    vn::testing::BridgeClient fresh(exe);
    metadata_empty = Phase(fresh.pid());
    const std::string fresh_id =
        fresh.call("create_data_source", source_config)["ok"]["id"].get<std::string>();
    wait_for_first_sync(fresh, fresh_id);
    metadata_empty.end();
    metadata_empty.peak_mib = static_cast<double>(peak_kib(fresh.pid())) / 1024.0;
    fresh.finish(std::chrono::minutes(2));
  }

  auto row = [](const char* name, const Phase& p, const Phase& base) {
    std::printf("%-44s %9.0f ms  %5.2fx   %7.2f s processor  %5.2fx   peak %5.0f MiB\n", name, p.ms,
                base.ms > 0 ? p.ms / base.ms : 0.0, p.cpu_s, base.cpu_s > 0 ? p.cpu_s / base.cpu_s : 0.0,
                p.peak_mib);
  };
  // Time and processor time beside the mirror's over the same cache; each phase's own peak of
  // the program's resident memory (the database file it maps counts).
  std::printf("empty cache (goal: the metadata sync within 1.5x of the mirror)\n");
  row("  sync_redis_keys", mirror_empty, mirror_empty);
  row("  sync_metadata (a fresh program, whole peak)", metadata_empty, mirror_empty);
  std::printf("over the rows of an earlier sync\n");
  row("  sync_redis_keys", mirror, mirror);
  row("  sync_metadata", metadata, mirror);

  if (syncs_only) {
    bridge.finish();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    return 0;
  }

  // One scan_redis_keys page against SCAN on a fresh bare connection.
  std::vector<double> page, bare_page;
  for (int i = 0; i < 50; ++i) {
    t = Clock::now();
    bridge.call("scan_redis_keys", {{"id", id}, {"pattern", "*"}, {"count", 1000}});
    page.push_back(ms_since(t));
    t = Clock::now();
    int fd = dial(port);
    (void)bare_scan(fd, 0);
    ::close(fd);
    bare_page.push_back(ms_since(t));
  }
  std::printf("%-44s %12.3f ms       bare SCAN, fresh connection    %12.3f ms       ratio %.2f (<= 2)\n",
              "scan_redis_keys page (count 1000, median)", median(page), median(bare_page),
              median(page) / median(bare_page));

  // The mirror's step: TYPE and TTL of one step's keys with the next SCAN, one pipeline, against
  // a bare pipeline of the same commands (both on a connection already open).
  vn::redis::RedisClient client;
  client.link.host = "127.0.0.1";
  client.link.port = port;
  (void)run(vn::redis::connect_redis_client(client));
  std::vector<double> ours, bare;
  int fd = dial(port);
  std::uint64_t cursor = 0;
  auto first = run(vn::redis::scan_redis_db_keys(client, 0, 0, 1000));
  std::vector<std::string> names = first->items;
  cursor = first->cursor;
  for (int i = 0; i < 50 && cursor != 0; ++i) {
    auto step = [&]() -> asio::awaitable<std::pair<double, std::optional<vn::redis::ScanStep>>> {
      auto at = Clock::now();
      auto read = co_await vn::redis::read_key_entries_then_scan(client, 0, names, cursor, 1000);
      const double ms = ms_since(at);
      if (!read || !read->scan || !*read->scan) co_return std::pair{ms, std::optional<vn::redis::ScanStep>{}};
      co_return std::pair{ms, std::optional<vn::redis::ScanStep>(std::move(**read->scan))};
    };
    auto [ms, next] = run(step());
    ours.push_back(ms);
    t = Clock::now();
    std::string req;
    vn::redis::encode_command({"SELECT", "0"}, req);
    for (const auto& k : names) vn::redis::encode_command({"TYPE", k}, req);
    for (const auto& k : names) vn::redis::encode_command({"TTL", k}, req);
    bare_exchange(fd, req, 1 + 2 * names.size());
    (void)bare_scan(fd, cursor);
    bare.push_back(ms_since(t));
    if (!next) break;
    names = std::move(next->items);
    cursor = next->cursor;
  }
  ::close(fd);
  std::printf("%-44s %12.3f ms       bare pipeline of the same      %12.3f ms       ratio %.2f (<= 2)\n",
              "TYPE/TTL + next SCAN per 1,000 keys (median)", median(ours), median(bare),
              median(ours) / median(bare));

  value_figures();

  bridge.finish();
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return 0;
}
