#pragma once

// The stops of a blocking call on a connection of the pool, shared by the catalogue reads and the
// user's statement: which connection the call is using, and the KILL sent for it from a
// connection of its own.

#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include "kinds/mysql/client.h"
#include "net/socks5_tunnel.h"

namespace vn::kinds::mysql {

// The stop of an abandoned statement, in a task of its own: `route` (the local tunnel, when the
// connection runs through one) is kept until the KILL's connection is done with it.
// A server that took the KILL has ended the statement by the time its answer is read; one that
// did not (it went quiet) gets its socket shut a moment later, so the call always returns.
asio::awaitable<void> send_stop(ConnectSettings settings, std::shared_ptr<Connection> target,
                                std::shared_ptr<net::Socks5Tunnel> route);

// KILL QUERY for the connection `thread_id` names, on a connection of its own; `route` is kept
// as for send_stop.
asio::awaitable<void> send_kill(ConnectSettings settings, unsigned long thread_id,
                                std::shared_ptr<net::Socks5Tunnel> route);

// The connection a blocking call is using, for its stop from the caller's side.
class StopState {
 public:
  // The call's ConnectionSeen: false once stopped.
  bool seen(std::shared_ptr<Connection> c) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    conn_ = std::move(c);
    return true;
  }
  // The call is done with its connection.
  void release() {
    std::lock_guard lock(mutex_);
    conn_.reset();
  }
  // The connection in use, if any.
  std::shared_ptr<Connection> current() {
    std::lock_guard lock(mutex_);
    return conn_;
  }
  // Marks the call stopped: the connection in use, if any, poisoned (never pooled again).
  std::shared_ptr<Connection> mark_stopped() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (conn_) conn_->poison();
    return conn_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Connection> conn_;
  bool stopped_ = false;
};

}  // namespace vn::kinds::mysql
