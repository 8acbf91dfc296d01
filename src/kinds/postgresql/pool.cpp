/*
 * Lends connections to one database and takes them back for reuse. The pool and the connections it
 * lends share one State, so a connection can still come back after the pool is gone. Acquiring
 * waits for a place in the semaphore, then takes a fit idle connection or opens a new one, under a
 * single deadline. The mutex guards the idle list and the closed flag, and is never held across a
 * co_await.
 */
#include "kinds/postgresql/pool.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "net/step_deadline.h"
#include "runtime/race.h"
#include "runtime/timer.h"

namespace vn::postgresql {

struct PgPooled::State {
  State(PgLogin l, PgPoolOptions o) : login(std::move(l)), options(o), places(o.max_connections) {}
  struct Idle {
    std::unique_ptr<PgConnection> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point idle_since;
  };
  PgLogin login;
  PgPoolOptions options;
  runtime::Semaphore places;
  std::mutex mutex;
  // Connections come back at the back and are taken from the front, so the one idle longest goes
  // out first.
  std::deque<Idle> idle;
  bool closed = false;
};

PgPooled::PgPooled(std::shared_ptr<State> pool, std::unique_ptr<PgConnection> conn,
                   runtime::Semaphore::Permit permit, std::chrono::steady_clock::time_point created)
    : pool_(std::move(pool)), conn_(std::move(conn)), permit_(std::move(permit)), created_(created) {}

PgPooled& PgPooled::operator=(PgPooled&& other) noexcept {
  // Assigning to itself must skip this, or it would give away the connection it is meant to keep.
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    permit_ = std::move(other.permit_);
    created_ = other.created_;
  }
  return *this;
}

PgPooled::~PgPooled() {
  give_back();
}

// The connection is back in the idle list, or closed, before the place is released, so that the
// caller who gets the place can find it there. A moved-from object holds no connection and queues
// nothing.
void PgPooled::give_back() {
  if (conn_ && pool_ && conn_->reusable()) {
    std::lock_guard lock(pool_->mutex);
    if (!pool_->closed) {
      pool_->idle.push_back({std::move(conn_), created_, std::chrono::steady_clock::now()});
    }
  }
  conn_.reset();
  permit_.release();
  pool_.reset();
}

namespace {

struct Attempts {
  std::string last_error;
};

// One connection, retried after network failures with growing pauses (the caller's deadline
// ends the retries).
asio::awaitable<std::pair<std::unique_ptr<PgConnection>, std::optional<PgConnection::OpenError>>> open_one(
    PgLogin login, bool retry, std::shared_ptr<Attempts> attempts) {
  // The pauses run 50, 100, 200, 400, 800, 1600 and then 2000 ms each time.
  auto pause = std::chrono::milliseconds(50);
  for (;;) {
    auto opened = co_await PgConnection::open(login);
    // An empty error means success. The text is stored only when another try follows, so with
    // retry off it stays empty.
    if (!opened.second || !retry || opened.second->server_refusal) co_return opened;
    attempts->last_error = opened.second->text;
    co_await runtime::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
  }
}

std::string timed_out_text(const Attempts& attempts) {
  if (attempts.last_error.empty()) return std::string(kPoolTimedOutText);
  return fmt::format("{} (last error: {})", kPoolTimedOutText, attempts.last_error);
}

}  // namespace

asio::awaitable<PgPool::OpenOutcome> PgPool::open(PgLogin login, PgPoolOptions options) {
  auto state = std::make_shared<PgPooled::State>(std::move(login), options);
  // Shared with the coroutine, so the last error can be read after the deadline has ended the
  // attempts.
  auto attempts = std::make_shared<Attempts>();
  auto opened = co_await runtime::with_deadline(
      open_one(state->login, options.retry_network_failures, attempts), options.acquire_timeout);
  if (!opened) co_return OpenOutcome{nullptr, PgConnection::OpenError{timed_out_text(*attempts), false}};
  if (opened->second) co_return OpenOutcome{nullptr, std::move(opened->second)};
  const auto now = std::chrono::steady_clock::now();
  state->idle.push_back({std::move(opened->first), now, now});
  co_return OpenOutcome{std::unique_ptr<PgPool>(new PgPool(std::move(state))), std::nullopt};
}

PgPool::~PgPool() {
  // Declared outside the lock's scope, so the connections close after the mutex is released. A
  // connection coming back is either swept up here or finds the flag set and is closed.
  std::deque<PgPooled::State::Idle> closing;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    closing.swap(state_->idle);
  }
}

const PgLogin& PgPool::login() const {
  return state_->login;
}

const PgPoolOptions& PgPool::options() const {
  return state_->options;
}

asio::awaitable<Result<PgRows>> PgPool::fetch_within(std::chrono::milliseconds bound, std::string_view sql,
                                                     std::span<const std::string> params) const {
  auto conn = co_await acquire();
  if (!conn) co_return Err{std::move(conn).error()};
  // The outer result is empty when the bound passed; a failure of the statement itself is inside
  // it and is returned unchanged.
  auto rows = co_await net::within(bound, (*conn)->fetch_all(sql, params, state_->options.catalogue_reply_cap));
  if (!rows) co_return err(query::no_answer_text(bound));
  co_return std::move(*rows);
}

namespace {

asio::awaitable<Result<PgPooled>> acquire_within(std::shared_ptr<PgPooled::State> state,
                                                 std::shared_ptr<Attempts> attempts) {
  runtime::Semaphore::Permit permit = co_await state->places.acquire();
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    PgPooled::State::Idle idle;
    {
      std::lock_guard lock(state->mutex);
      if (state->idle.empty()) break;
      idle = std::move(state->idle.front());
      state->idle.pop_front();
    }
    // Either limit is enough: with the defaults, a connection opened 1900 s ago but idle for only
    // 10 s is dropped, as 1900 >= 1800. It closes outside the lock, and the next one is tried.
    const bool expired = now - idle.created >= state->options.max_lifetime ||
                         now - idle.idle_since >= state->options.idle_timeout;
    if (!expired && idle.conn->looks_alive())
      co_return PgPooled(state, std::move(idle.conn), std::move(permit), idle.created);
  }
  auto opened = co_await open_one(state->login, state->options.retry_network_failures, attempts);
  if (opened.second) co_return Err{std::move(opened.second->text)};
  co_return PgPooled(state, std::move(opened.first), std::move(permit), std::chrono::steady_clock::now());
}

}  // namespace

asio::awaitable<Result<PgPooled>> PgPool::acquire() const {
  auto attempts = std::make_shared<Attempts>();
  auto got =
      co_await runtime::with_deadline(acquire_within(state_, attempts), state_->options.acquire_timeout);
  if (!got) co_return err(timed_out_text(*attempts));
  co_return std::move(*got);
}

}  // namespace vn::postgresql
