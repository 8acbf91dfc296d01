#pragma once

// Blocking calls, on three lanes of their own (see Runtime): a coroutine hands the call to
// its lane's threads and resumes on its own executor when the call returns; an exception
// thrown by the call is rethrown in the coroutine.
//
//   run_blocking(fn)                      general lane: files, the system opener
//   run_blocking(fn, stop)                the same, with a stop (below)
//   run_blocking_database(fn, stop)       the local database (database::DatabaseState's
//                                         with_connection / with_transaction use it)
//   run_blocking_client(limit, fn, stop)  a network client library call, under a ClientLimit
//
// The wait can be abandoned (race, with_deadline, a cancelled task):
//   - without a stop, the coroutine answers at once with operation_aborted while the call
//     keeps running on its thread; its result is dropped;
//   - with a stop, the coroutine calls `stop()` once (on its own thread; it must only ask the
//     call to end: close its socket, call the library's cancel, sqlite3_interrupt) and waits
//     up to `stop_wait` for the call to return before it answers operation_aborted, so an
//     abandoned call frees its thread within a bound, and what the call held is given back
//     before the caller resumes in the usual case. A stop that answers `false` says the call
//     must not be cut short (a commit under way): the coroutine then waits for the call
//     however long it takes and answers its result as if it had not been cancelled.
// Either way `fn` must own what it uses (capture by value or shared_ptr, never the caller's
// locals by reference).
//
// Client calls run under a ClientLimit (one server's, which lies within its kind's: see
// connect/client_limits.h); a call waits, first come first served and cancellably, for a place
// under its limit and then under the limit that one lies within, before it takes a thread, and
// keeps both places until the call really returns (also when its coroutine gave up waiting), so
// one server's hung calls can never take more than its limit of client threads, nor one kind's
// more than its cap. A connector declares its calls as
//   auto call = [conn] { return conn->query(sql); };
//   auto stop = [conn] { conn->cancel(); };
//   auto rows = co_await run_blocking_client(limit, std::move(call), std::move(stop));
//
// g++ 12 destroys a lambda or brace-initialised temporary twice when it is created in a
// statement that contains co_await. Name the callable first when it captures anything
// with a destructor:
//   auto call = [pool = pool_] { return pool->query(); };
//   auto rows = co_await run_blocking(std::move(call));

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/detail/runtime_link.h"
#include "runtime/detail/wait_node.h"
#include "runtime/semaphore.h"

namespace vn::runtime {

// How long an abandoned call with a stop is waited for after its stop, by default.
inline constexpr std::chrono::milliseconds kStopWait{2000};

// A bound on how many client calls run at once (see above), optionally within a wider one that
// it shares with others; the wider one must outlive it. The state is shared.
class ClientLimit {
 public:
  explicit ClientLimit(std::size_t calls, const ClientLimit* within = nullptr)
      : places_(calls), within_(within) {}
  ClientLimit(const ClientLimit&) = delete;
  ClientLimit& operator=(const ClientLimit&) = delete;

  const Semaphore& places() const { return places_; }
  const ClientLimit* within() const { return within_; }

 private:
  Semaphore places_;
  const ClientLimit* within_;
};

namespace detail {

enum LaneIndex { kGeneralLane = 0, kDatabaseLane = 1, kClientLane = 2 };

struct NoStop {
  void operator()() const {}
};

// The places a client call holds: under its own limit and under the one that lies around it.
struct ClientPlaces {
  Semaphore::Permit own;
  Semaphore::Permit within;
  void release() {
    within.release();
    own.release();
  }
};

struct BlockingCallBase {
  std::mutex mutex;
  WaitNode* waiter = nullptr;  // set while the coroutine waits
  bool done = false;
  std::exception_ptr error;

  void finish() {
    std::lock_guard lock(mutex);
    done = true;
    if (waiter != nullptr) waiter->wake();
  }
};

template <class V>
struct BlockingCall : BlockingCallBase {
  std::optional<V> value;
};

template <class F, class V>
struct BlockingJob {
  std::shared_ptr<BlockingCall<V>> call;
  // Destroyed before the coroutine is told, so what the call owned (a pooled connection) is
  // given back by the time its caller resumes.
  std::optional<F> fn;
  ClientPlaces place;  // a client call's places under its limits, given back when the call ends
  LaneTicket ticket;   // counts the call on its lane until it ends

  BlockingJob(std::shared_ptr<BlockingCall<V>> c, F f, ClientPlaces p, LaneTicket t)
      : call(std::move(c)), fn(std::move(f)), place(std::move(p)), ticket(std::move(t)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) = delete;

  void operator()() {
    auto c = std::move(call);
    try {
      if constexpr (std::is_same_v<V, std::monostate>) {
        (*fn)();
      } else {
        c->value.emplace((*fn)());
      }
    } catch (...) {
      c->error = std::current_exception();
    }
    fn.reset();
    place.release();
    ticket.release();
    c->finish();
  }

  // A job dropped unrun (the pool was stopped) still answers its coroutine.
  ~BlockingJob() {
    fn.reset();
    if (call) {
      call->error = std::make_exception_ptr(std::runtime_error("blocking pool stopped"));
      call->finish();
    }
  }
};

// Clears the call's pointer to the waiter on every way out of the coroutine, before the
// waiter's timer is destroyed.
template <class V>
struct BlockingLeave {
  BlockingCall<V>& call;
  ~BlockingLeave() {
    std::lock_guard lock(call.mutex);
    call.waiter = nullptr;
  }
};

template <class F, class S>
requires std::is_invocable_v<F&> asio::awaitable<std::invoke_result_t<F&>> run_on_lane(
    int lane, F fn, S stop, std::chrono::steady_clock::duration stop_wait, ClientPlaces place) {
  using R = std::invoke_result_t<F&>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto executor = co_await asio::this_coro::executor;
  auto call = std::make_shared<BlockingCall<V>>();
  WaitNode waiter(executor);
  {
    std::lock_guard lock(call->mutex);
    call->waiter = &waiter;
  }
  BlockingLeave<V> leave{*call};
  LaneCall target = lane_call_for(executor, lane);
  asio::post(target.executor,
             BlockingJob<F, V>(call, std::move(fn), std::move(place), std::move(target.ticket)));
  co_await waiter.wait(call->mutex);
  bool done = false;
  {
    std::lock_guard lock(call->mutex);
    done = call->done;
  }
  if (!done) {
    if constexpr (std::is_same_v<S, NoStop>) {
      throw_aborted();
    } else {
      bool let_finish = false;
      if constexpr (std::is_same_v<std::invoke_result_t<S&>, bool>) {
        let_finish = !stop();
      } else {
        stop();
      }
      // The cancellation is taken note of; the wait below is deaf to further ones.
      co_await asio::this_coro::reset_cancellation_state();
      const auto deadline = let_finish ? std::chrono::steady_clock::time_point::max()
                                       : std::chrono::steady_clock::now() + stop_wait;
      co_await waiter.wait_until(call->mutex, deadline);
      {
        std::lock_guard lock(call->mutex);
        done = call->done;
      }
      if (!let_finish || !done) throw_aborted();
    }
  }
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*call->value);
}

}  // namespace detail

template <class F>
requires std::is_invocable_v<F&> asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return detail::run_on_lane(detail::kGeneralLane, std::move(fn), detail::NoStop{}, {}, {});
}

template <class F, class S>
requires std::is_invocable_v<F&> && std::is_invocable_v<S&> asio::awaitable<std::invoke_result_t<F&>>
run_blocking(F fn, S stop, std::chrono::steady_clock::duration stop_wait = kStopWait) {
  return detail::run_on_lane(detail::kGeneralLane, std::move(fn), std::move(stop), stop_wait, {});
}

template <class F, class S = detail::NoStop>
requires std::is_invocable_v<F&> && std::is_invocable_v<S&> asio::awaitable<std::invoke_result_t<F&>>
run_blocking_database(F fn, S stop = {}, std::chrono::steady_clock::duration stop_wait = kStopWait) {
  return detail::run_on_lane(detail::kDatabaseLane, std::move(fn), std::move(stop), stop_wait, {});
}

template <class F, class S = detail::NoStop>
requires std::is_invocable_v<F&> && std::is_invocable_v<S&> asio::awaitable<std::invoke_result_t<F&>>
run_blocking_client(const ClientLimit& limit, F fn, S stop = {},
                    std::chrono::steady_clock::duration stop_wait = kStopWait) {
  // Waiting for a place is cancellable and holds no thread. The own place comes first, so that
  // a call waiting behind its own server's calls never holds a place its kind's others need.
  detail::ClientPlaces place;
  place.own = co_await limit.places().acquire();
  if (limit.within() != nullptr) place.within = co_await limit.within()->places().acquire();
  co_return co_await detail::run_on_lane(detail::kClientLane, std::move(fn), std::move(stop), stop_wait,
                                         std::move(place));
}

}  // namespace vn::runtime
