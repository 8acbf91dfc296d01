#pragma once

// Racing an operation against a stop signal (a cancellation token, a deadline or any
// awaitable<void>). When either side finishes, the other is cancelled through asio's
// per-operation cancellation, and the waiting coroutine resumes once the loser has unwound
// too: every lock, permit and connection the losing coroutine held is free by then. This
// costs a strand hop, not the blocking call: a run_blocking abandoned without a stop unwinds
// at once (its call runs to its end on its thread, its result dropped), one with a stop waits
// a bounded time for the call (see blocking.h). The operation must own what it uses.
// An operation that still finishes with a value after the stop side won (it was let finish
// its work: a commit under way) answers that value: a result that took effect is never
// reported as stopped.
//
// Both sides run as coroutines on one strand of the caller's executor, so cancelling the
// loser never races with the loser's own execution, even on a multi-threaded runtime.
// When the racing coroutine itself is cancelled, both sides are cancelled and it throws
// asio::system_error (operation_aborted).
// As with run_blocking, name a capturing lambda before the co_await statement (g++ 12).

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/cancellation_token.h"
#include "runtime/timer.h"

namespace vn::runtime {

// What a race answers: the operation's value, or nothing when the stop side won.
// For an awaitable<void> operation: true when the operation finished first.
template <class T>
using RaceResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
asio::awaitable<std::optional<RaceValue<T>>> race_branch(asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    co_return std::monostate{};
  } else {
    co_return std::optional<T>(co_await std::move(op));
  }
}

using RaceStrand = asio::strand<asio::any_io_executor>;

// Shared by both sides; every member but `strand` is touched on the strand only.
template <class V, class Handler>
struct RaceState {
  RaceState(RaceStrand s, Handler h) : strand(std::move(s)), handler(std::move(h)) {}

  RaceStrand strand;
  std::optional<Handler> handler;
  int running = 0;        // sides started and not yet completed
  bool decided = false;   // one side finished (or the race was cancelled)
  bool stop_won = false;  // ... and it was not the operation
  bool aborted = false;
  std::exception_ptr error;
  std::optional<V> value;
  asio::cancellation_signal op_signal;
  asio::cancellation_signal stop_signal;

  void op_done(std::exception_ptr e, std::optional<V> v) {
    if (!decided) {
      decided = true;
      error = std::move(e);
      value = std::move(v);
      stop_signal.emit(asio::cancellation_type::terminal);
    } else if (stop_won && !aborted && !e && v) {
      // Finished its work although cancelled: what took effect is what the race answers.
      error = nullptr;
      value = std::move(v);
    }
    side_done();
  }
  void stop_done(std::exception_ptr e) {
    if (!decided) {
      decided = true;
      stop_won = true;
      error = std::move(e);
      op_signal.emit(asio::cancellation_type::terminal);
    }
    side_done();
  }
  void abort() {
    if (decided) return;
    decided = true;
    stop_won = true;
    aborted = true;
    error = std::make_exception_ptr(asio::system_error(asio::error::operation_aborted));
    op_signal.emit(asio::cancellation_type::terminal);
    stop_signal.emit(asio::cancellation_type::terminal);
  }

 private:
  // The caller resumes only when both sides have completed.
  void side_done() {
    if (--running > 0) return;
    Handler h = std::move(*handler);
    handler.reset();
    auto executor = asio::get_associated_executor(h, strand);
    asio::post(executor, [h = std::move(h), e = std::move(error), v = std::move(value)]() mutable {
      std::move(h)(std::move(e), std::move(v));
    });
  }
};

// Drops a reference to the state from a fresh strand handler, so that the state (and the
// cancellation signals the finishing side's coroutine is connected to) outlives that
// coroutine's last step.
template <class State>
void release_later(std::shared_ptr<State> state) {
  auto strand = state->strand;
  asio::post(strand, [s = std::move(state)] {});
}

template <class V>
struct RaceInitiation {
  template <class Handler>
  void operator()(Handler&& handler, asio::awaitable<std::optional<V>> op, asio::awaitable<void> stop,
                  asio::any_io_executor executor) const {
    using State = RaceState<V, std::decay_t<Handler>>;
    RaceStrand strand = asio::make_strand(executor);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto state = std::make_shared<State>(strand, std::forward<Handler>(handler));
    // Both sides start from a strand handler: co_spawn runs a coroutine's first steps
    // inline, and a cancellation emitted by the other side must not meet those steps
    // from another thread. The stop side is not started once the operation is done.
    auto start = [state, op = std::move(op), stop = std::move(stop)]() mutable {
      const RaceStrand strand = state->strand;
      state->running = 1;
      asio::co_spawn(
          strand, std::move(op),
          asio::bind_cancellation_slot(
              state->op_signal.slot(),
              asio::bind_executor(strand, [state](std::exception_ptr e, std::optional<V> v) mutable {
                state->op_done(std::move(e), std::move(v));
                release_later(std::move(state));
              })));
      if (state->decided) return;
      ++state->running;
      asio::co_spawn(
          strand, std::move(stop),
          asio::bind_cancellation_slot(state->stop_signal.slot(),
                                       asio::bind_executor(strand, [state](std::exception_ptr e) mutable {
                                         state->stop_done(std::move(e));
                                         release_later(std::move(state));
                                       })));
    };
    asio::post(strand, std::move(start));
    // Our own cancellation reaches the sides through the strand, after `start`.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(state)](asio::cancellation_type) {
        if (auto s = weak.lock()) {
          auto st = s->strand;
          asio::post(st, [s = std::move(s)] { s->abort(); });
        }
      });
    }
  }
};

}  // namespace detail

// Runs `op` against `stop`: the value of `op` when it finishes first, nothing when `stop`
// finishes first. An exception from whichever side finishes first is rethrown.
template <class T>
asio::awaitable<RaceResult<T>> race(asio::awaitable<T> op, asio::awaitable<void> stop) {
  using V = detail::RaceValue<T>;
  auto executor = co_await asio::this_coro::executor;
  detail::RaceInitiation<V> initiation;
  std::optional<V> result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                          void(std::exception_ptr, std::optional<V>)>(
      initiation, asio::use_awaitable, detail::race_branch(std::move(op)), std::move(stop),
      std::move(executor));
  if constexpr (std::is_void_v<T>) {
    co_return result.has_value();
  } else {
    co_return result;
  }
}

// Nothing when the token is (or becomes) cancelled before `op` finishes; an already
// cancelled token does not start `op`. The token's wait ends without an exception when `op`
// wins.
template <class T>
asio::awaitable<RaceResult<T>> race(asio::awaitable<T> op, CancellationToken token) {
  if (token.is_cancelled()) co_return RaceResult<T>{};
  co_return co_await race(std::move(op), token.cancelled_or_given_up());
}

namespace detail {
inline asio::awaitable<void> deadline_side(Clock::duration timeout) {
  const bool passed = co_await deadline_passes(timeout);
  (void)passed;
}
}  // namespace detail

// Nothing when `timeout` passes before `op` finishes.
template <class T>
asio::awaitable<RaceResult<T>> with_deadline(asio::awaitable<T> op, Clock::duration timeout) {
  return race(std::move(op), detail::deadline_side(timeout));
}

}  // namespace vn::runtime
