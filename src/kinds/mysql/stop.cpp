#include "kinds/mysql/stop.h"

#include <utility>

#include "runtime/blocking.h"
#include "runtime/timer.h"

namespace vn::kinds::mysql {
namespace {

// Stops of cancelled statements get places of their own, so that hung statements holding every
// place of the kind never keep a stop from being sent.
const runtime::ClientLimit& stop_limit() {
  static const runtime::ClientLimit limit(4);
  return limit;
}

}  // namespace

asio::awaitable<void> send_stop(ConnectSettings settings, std::shared_ptr<Connection> target,
                                std::shared_ptr<net::Socks5Tunnel> route) {
  auto call = [settings = std::move(settings), target, route] { stop_statement(settings, target); };
  try {
    co_await runtime::run_blocking_client(stop_limit(), std::move(call));
    co_await runtime::sleep_for(kKillAnswerTimeout);
  } catch (...) {
  }
  target->shut_down_socket();
}

asio::awaitable<void> send_kill(ConnectSettings settings, unsigned long thread_id,
                                std::shared_ptr<net::Socks5Tunnel> route) {
  auto call = [settings = std::move(settings), thread_id, route] { (void)kill_query(settings, thread_id); };
  try {
    co_await runtime::run_blocking_client(stop_limit(), std::move(call));
  } catch (...) {
  }
}

}  // namespace vn::kinds::mysql
