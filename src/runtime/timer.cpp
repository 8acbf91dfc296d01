/*
 * Each wait keeps its own steady_timer in the coroutine frame, on the awaiting coroutine's
 * executor. The sleeps let a wait error escape as an exception, while deadline_passes turns it
 * into false.
 */
#include "runtime/timer.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vn::runtime {

asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

// Takes a time point or a duration. A duration counts from when the coroutine starts running, not
// from the call that created it.
template <class When>
asio::awaitable<bool> passes(When when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

asio::awaitable<bool> deadline_passes(Clock::time_point deadline) {
  return passes(deadline);
}

asio::awaitable<bool> deadline_passes(Clock::duration from_now) {
  return passes(from_now);
}

}  // namespace vn::runtime
