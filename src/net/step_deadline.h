#pragma once

// The deadline of one network step (a dial, a handshake, a request and its reply): fixed when the
// step starts, and raced against the step with the runtime's race, which cancels the step's
// socket operation in flight when the deadline passes and resumes the caller once the step has
// unwound.
//
// A timer cannot end a loop that never waits: a read loop that takes what the socket already
// holds runs on without handing its thread back, and a deadline on the same strand never runs.
// Such a loop calls pace() on every pass: it answers true once the deadline has passed (by the
// clock, whatever the timer did), and every few passes it first gives the strand to other work,
// so the deadline's timer, a cancel and other connections get their turn.

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/race.h"
#include "runtime/timer.h"

namespace vn::net {

class StepDeadline {
 public:
  // Passes after this many pace() calls that read without waiting, the thread is handed back once.
  static constexpr unsigned kPassesPerYield = 16;

  explicit StepDeadline(runtime::Clock::duration budget) : at_(runtime::Clock::now() + budget) {}

  runtime::Clock::time_point at() const { return at_; }
  bool passed() const { return runtime::Clock::now() >= at_; }

  // For a read loop, once per pass: true when the step must end.
  asio::awaitable<bool> pace() {
    if (++passes_ >= kPassesPerYield) {
      passes_ = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_return passed();
  }

 private:
  runtime::Clock::time_point at_;
  unsigned passes_ = 0;
};

namespace detail {

inline asio::awaitable<void> expire_at(runtime::Clock::time_point at, std::shared_ptr<bool> expired) {
  const bool passed = co_await runtime::deadline_passes(at);
  if (passed) *expired = true;
}

// The step, noting whether it ended before the deadline side did. Both run on the race's strand,
// so the note says which came first, also when the timer's end was already on its way.
template <class T>
asio::awaitable<T> noting_end(asio::awaitable<T> step, std::shared_ptr<bool> expired,
                              std::shared_ptr<bool> in_time) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(step);
    *in_time = !*expired;
  } else {
    T value = co_await std::move(step);
    *in_time = !*expired;
    co_return value;
  }
}

}  // namespace detail

// Runs `step` until it ends or `deadline` passes. For a step with a value: the value, or nothing
// when the deadline passed first; for an awaitable<void>: whether it ended in time. A step that
// still answered after the deadline cancelled it (its own "operation aborted") counts as timed
// out; one that ended first counts as ended, even when the deadline's timer ran out while it
// was ending. A cancel of the caller is thrown on (asio::system_error, operation_aborted), as a race
// throws it. The step may use what the caller holds: the caller resumes after it has unwound.
template <class T>
asio::awaitable<runtime::RaceResult<T>> within(const StepDeadline& deadline, asio::awaitable<T> step) {
  auto expired = std::make_shared<bool>(false);
  auto in_time = std::make_shared<bool>(false);
  auto r = co_await runtime::race(detail::noting_end(std::move(step), expired, in_time),
                                  detail::expire_at(deadline.at(), expired));
  if constexpr (std::is_void_v<T>) {
    co_return r && *in_time;
  } else {
    if (!r || !*in_time) co_return std::nullopt;
    co_return std::move(r);
  }
}

template <class T>
asio::awaitable<runtime::RaceResult<T>> within(runtime::Clock::duration budget, asio::awaitable<T> step) {
  const StepDeadline deadline(budget);
  co_return co_await within(deadline, std::move(step));
}

}  // namespace vn::net
