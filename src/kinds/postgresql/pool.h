#pragma once

// A small pool of libpq connections to one database, for the calls of one command or one
// connector: opening it logs in once (so a refused login fails there), later calls reuse idle
// connections or open more, up to the limit, and waiting callers are served in arrival order.
// Dropping the pool closes its idle connections; one still lent out is closed when it comes back.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/postgresql/connection.h"
#include "query/statement_deadline.h"
#include "runtime/semaphore.h"

namespace vn::postgresql {

struct PgPoolOptions {
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{30'000};  // also the limit for opening the pool
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
  // Retry a connection that failed for a network reason, with growing pauses, until the
  // acquire time-out passes (a refusal the server sent is never retried). Off: a failure is
  // reported at once in its own words, so the proxy fallback can act on it without waiting.
  bool retry_network_failures = false;
  // The bounds on the statements run for the pool's owner that no user can stop: a browse or
  // listing statement with its whole reply, and a connector's probe ("SELECT 1", the version).
  std::chrono::milliseconds catalogue_deadline = query::kCatalogueDeadline;
  std::chrono::milliseconds probe_deadline = query::kProbeDeadline;
  // What the reply of one of those statements may hold in memory.
  std::size_t catalogue_reply_cap = query::kCatalogueReplyCap;
};

inline constexpr std::string_view kPoolTimedOutText = "pool timed out while waiting for an open connection";

class PgPool;

// A connection lent out by the pool. It goes back when dropped, unless a statement was left
// unfinished, a transaction left open or the session broke: then it is closed.
class PgPooled {
 public:
  struct State;
  PgPooled() = default;
  PgPooled(std::shared_ptr<State> pool, std::unique_ptr<PgConnection> conn, runtime::Semaphore::Permit permit,
           std::chrono::steady_clock::time_point created);
  PgPooled(PgPooled&&) noexcept = default;
  PgPooled& operator=(PgPooled&&) noexcept;
  ~PgPooled();

  PgConnection& operator*() const { return *conn_; }
  PgConnection* operator->() const { return conn_.get(); }
  // Closes the connection instead of giving it back.
  void discard() { conn_.reset(); }
  bool has_connection() const { return conn_ != nullptr; }

 private:
  void give_back();
  std::shared_ptr<State> pool_;
  std::unique_ptr<PgConnection> conn_;
  runtime::Semaphore::Permit permit_;
  std::chrono::steady_clock::time_point created_{};
};

class PgPool {
 public:
  struct OpenOutcome {
    std::unique_ptr<PgPool> pool;
    std::optional<PgConnection::OpenError> error;
  };
  // Logs in once within the acquire time-out and keeps that connection idle.
  static asio::awaitable<OpenOutcome> open(PgLogin login, PgPoolOptions options = {});
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // An idle connection that still looks alive, or a new one; "pool timed out while waiting
  // for an open connection" after the acquire time-out.
  asio::awaitable<Result<PgPooled>> acquire() const;

  const PgLogin& login() const;
  const PgPoolOptions& options() const;

  // One statement on a connection of the pool, every row, within `bound` from when the statement
  // is sent ("no answer from the server within ..." once it passes) and the catalogue reply cap
  // ("reply larger than 256 MiB" past it); either way the connection, its statement unfinished,
  // is closed. Taking the connection has the acquire time-out of its own.
  asio::awaitable<Result<PgRows>> fetch_within(std::chrono::milliseconds bound, std::string_view sql,
                                               std::span<const std::string> params = {}) const;

 private:
  explicit PgPool(std::shared_ptr<PgPooled::State> state) : state_(std::move(state)) {}
  std::shared_ptr<PgPooled::State> state_;
};

}  // namespace vn::postgresql
