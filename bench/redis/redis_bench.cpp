// One run against one redis-server of its own holding 1,000,000 keys, the commands through the
// headless bridge, each figure beside its baseline:
//   sync_redis_keys             keys/s   vs  redis-cli --scan --count 1000
//   scan_redis_keys (count 1000) a page  vs  SCAN by a bare pipeline on a fresh connection
//   SCAN + TYPE/TTL pipelined per 1,000 keys (the mirror's step)  vs  a bare pipeline of the same
// Usage: bench_redis [keys]   (needs redis-server and redis-cli on PATH)

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bridge_client.h"
#include "kinds/redis/listers.h"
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

// SCAN on a bare socket, its reply read whole.
std::vector<std::string> bare_scan(int fd, std::uint64_t cursor) {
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
    std::vector<std::string> keys;
    for (auto k : (*r)->root().elements().back().elements()) keys.emplace_back(k.bytes());
    return keys;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const long keys = argc > 1 ? std::atol(argv[1]) : 1'000'000;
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
  for (long at = 0; at < keys; at += 10000) {
    std::vector<Command> batch;
    for (long i = at; i < std::min(keys, at + 10000); ++i)
      batch.push_back({"SET", "key:" + std::to_string(i), "v"});
    (void)run(conn->pipeline(std::move(batch)));
  }
  std::printf("redis-server on port %u with %ld keys\n", port, keys);

  vn::testing::BridgeClient bridge(VARNITUDE_EXE);
  nlohmann::json created = bridge.call(
      "create_data_source",
      {{"config", {{"name", "bench"}, {"type", "redis"}, {"host", "127.0.0.1"}, {"port", port}}}});
  const std::string id = created["ok"]["id"].get<std::string>();

  // sync_redis_keys against redis-cli --scan.
  auto t = Clock::now();
  nlohmann::json synced = bridge.call("sync_redis_keys", {{"id", id}});
  const double sync_ms = ms_since(t);
  if (!synced.contains("ok")) std::fprintf(stderr, "sync_redis_keys: %s\n", synced.dump().c_str());
  t = Clock::now();
  const std::string cli = "redis-cli -h 127.0.0.1 -p " + port_text + " --scan > /dev/null";
  (void)!std::system(cli.c_str());
  const double cli_ms = ms_since(t);
  std::printf("%-44s %12.0f keys/s   redis-cli --scan %24.0f keys/s   ratio %.2f (>= 0.5)\n",
              "sync_redis_keys", keys / (sync_ms / 1000), keys / (cli_ms / 1000), cli_ms / sync_ms);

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

  // The mirror's step: SCAN, then TYPE and TTL of its keys pipelined.
  vn::redis::RedisClient client;
  client.host = "127.0.0.1";
  client.port = port;
  (void)run(vn::redis::connect_redis_client(client));
  std::vector<double> ours, bare;
  int fd = dial(port);
  std::uint64_t cursor = 0;
  for (int i = 0; i < 50; ++i) {
    t = Clock::now();
    auto step = run(vn::redis::scan_redis_db_keys(client, 0, cursor, 1000));
    auto entries = run(vn::redis::read_key_entries(client, 0, step->items));
    ours.push_back(ms_since(t));
    cursor = step->cursor;
    t = Clock::now();
    auto bare_keys = bare_scan(fd, cursor);
    std::string req;
    vn::redis::encode_command({"SELECT", "0"}, req);
    for (const auto& k : bare_keys) vn::redis::encode_command({"TYPE", k}, req);
    for (const auto& k : bare_keys) vn::redis::encode_command({"TTL", k}, req);
    bare_exchange(fd, req, 1 + 2 * bare_keys.size());
    bare.push_back(ms_since(t));
  }
  ::close(fd);
  std::printf("%-44s %12.3f ms       bare pipeline of the same      %12.3f ms       ratio %.2f (<= 2)\n",
              "SCAN + TYPE/TTL per 1,000 keys (median)", median(ours), median(bare),
              median(ours) / median(bare));

  bridge.finish();
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return 0;
}
