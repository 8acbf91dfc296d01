#include "connect/connect_frame.h"

#include <mutex>

#include "runtime/race.h"

namespace vn::connect {
namespace {

// Holds the tunnel of an attempt until the attempt is known to have succeeded.
// The abandoned attempt may still be running on another thread, hence the lock.
struct AttemptTunnel {
  void set(std::shared_ptr<net::Socks5Tunnel> t) {
    std::lock_guard lock(mutex);
    tunnel = std::move(t);
    if (given_up) tunnel->abort();
  }
  void give_up() {
    std::lock_guard lock(mutex);
    given_up = true;
    if (tunnel) tunnel->abort();
  }
  std::mutex mutex;
  std::shared_ptr<net::Socks5Tunnel> tunnel;
  bool given_up = false;
};

asio::awaitable<Result<ConnectorBox>> attempt(ConnectionConfig config, ConnectStep step,
                                              std::shared_ptr<AttemptTunnel> holder) {
  ConnectTarget target{config.host, config.port, nullptr};
  if (config.socks5_proxy) {
    auto tunnel = co_await net::create_socks5_tunnel(*config.socks5_proxy, config.host, config.port);
    if (!tunnel) co_return Err{std::move(tunnel).error()};
    std::shared_ptr<net::Socks5Tunnel> shared(std::move(*tunnel));
    holder->set(shared);
    target = ConnectTarget{shared->host(), shared->port(), shared};
  }
  co_return co_await step(std::move(target));
}

}  // namespace

asio::awaitable<Result<ConnectorBox>> connect_under_deadline(const ConnectionConfig& config,
                                                             const ConnectRules& rules, ConnectStep step) {
  auto holder = std::make_shared<AttemptTunnel>();
  auto outcome = co_await runtime::with_deadline(attempt(config, std::move(step), holder), rules.deadline);
  if (!outcome || !*outcome) {
    // Whatever the abandoned step still holds, the driver behind the tunnel is cut off now.
    holder->give_up();
    if (!outcome) co_return err(rules.timeout_text);
    co_return Err{rules.failure_prefix + std::move(*outcome).error()};
  }
  co_return std::move(**outcome);
}

}  // namespace vn::connect
