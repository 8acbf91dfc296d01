#pragma once

// Timers for coroutines. Every duration is the caller's (tests pass milliseconds).
// A cancelled sleep throws asio::system_error (operation_aborted), as asio's waits do.

#include <asio/awaitable.hpp>

#include <chrono>

namespace vn::runtime {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(Clock::duration duration);
asio::awaitable<void> sleep_until(Clock::time_point deadline);

// The deadline side of a race: true once `deadline` passes, false (no exception) when the wait
// is given up first. The race gives its sides up only once it is decided, and takes nothing
// from the one given up.
asio::awaitable<bool> deadline_passes(Clock::time_point deadline);
asio::awaitable<bool> deadline_passes(Clock::duration from_now);

}  // namespace vn::runtime
