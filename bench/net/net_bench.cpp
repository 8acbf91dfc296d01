// Bytes through the local SOCKS5 tunnel against the same bytes without it, and the clean-up
// of many short-lived tunnels (descriptors and tasks left behind).
//
// Paths, each carrying 1 GiB from a client to a sink that counts it:
//   Direct       client -> sink
//   ProxyOnly    client -> SOCKS5 proxy -> sink (the client speaks SOCKS5 itself)
//   Tunnel       client -> tunnel -> SOCKS5 proxy -> sink
// The proxy is the threaded test proxy (tests/fakes), the same for both proxied paths.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/socks5_tunnel.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "socks5_fake.h"

namespace {

using namespace vn::testing;

constexpr std::size_t kTotal = std::size_t{1} << 30;

vn::runtime::Runtime& rt() {
  static vn::runtime::Runtime runtime(4, 4);
  return runtime;
}

// Sends kTotal bytes, ends the sending side and reads the sink's count.
bool send_all(int fd) {
  static const std::string chunk(1 << 16, 'x');
  for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
    if (!write_all(fd, chunk.data(), chunk.size())) return false;
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer == "got " + std::to_string(kTotal) + " bytes";
}

int socks5_client(std::uint16_t proxy_port, std::uint16_t target_port) {
  int fd = connect_loopback(proxy_port);
  write_all(fd, "\x05\x01\x00", 3);
  char reply[10];
  read_exact(fd, reply, 2);
  const char request[10] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(target_port >> 8), static_cast<char>(target_port & 0xFF)};
  write_all(fd, request, sizeof request);
  read_exact(fd, reply, 10);
  return fd;
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}

void BM_Direct(benchmark::State& state) {
  TcpTarget sink(TargetMode::half_close);
  for (auto _ : state) {
    if (!send_all(connect_loopback(sink.port()))) state.SkipWithError("transfer failed");
  }
  report(state);
}

void BM_ProxyOnly(benchmark::State& state) {
  TcpTarget sink(TargetMode::half_close);
  Socks5Fake proxy(Socks5Mode::relay);
  for (auto _ : state) {
    if (!send_all(socks5_client(proxy.port(), sink.port()))) state.SkipWithError("transfer failed");
  }
  report(state);
}

void BM_Tunnel(benchmark::State& state) {
  TcpTarget sink(TargetMode::half_close);
  Socks5Fake proxy(Socks5Mode::relay);
  auto tunnel =
      vn::runtime::block_on(rt(), vn::net::create_socks5_tunnel(proxy.address(), "127.0.0.1", sink.port()));
  if (!tunnel) {
    state.SkipWithError(tunnel.error().c_str());
    return;
  }
  for (auto _ : state) {
    if (!send_all(connect_loopback((*tunnel)->port()))) state.SkipWithError("transfer failed");
  }
  report(state);
}

// 1,000 tunnels, each opened, used by one connection and destroyed.
void BM_TunnelOpenClose(benchmark::State& state) {
  TcpTarget echo(TargetMode::echo);
  Socks5Fake proxy(Socks5Mode::relay, echo.port());
  std::size_t before = 0;
  std::size_t after = 0;
  std::size_t tasks_left = 0;
  for (auto _ : state) {
    before = open_descriptors();
    for (int i = 0; i < 1000; ++i) {
      auto tunnel =
          vn::runtime::block_on(rt(), vn::net::create_socks5_tunnel(proxy.address(), "10.0.0.5", 80));
      int fd = connect_loopback((*tunnel)->port());
      char c = 'a';
      write_all(fd, &c, 1);
      read_exact(fd, &c, 1);
      ::close(fd);
    }
    for (int i = 0; i < 500 && vn::net::live_tunnel_tasks().total() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    tasks_left = vn::net::live_tunnel_tasks().total();
    after = open_descriptors();
  }
  state.counters["fds_before"] = static_cast<double>(before);
  state.counters["fds_after"] = static_cast<double>(after);
  state.counters["tasks_left"] = static_cast<double>(tasks_left);
}

BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ProxyOnly)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Tunnel)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TunnelOpenClose)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
