#pragma once

// Timers for coroutines. Every duration is the caller's (tests pass milliseconds).
// A cancelled sleep throws asio::system_error (operation_aborted), as asio's waits do.

#include <asio/awaitable.hpp>

#include <chrono>

namespace vn::runtime {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(Clock::duration duration);
asio::awaitable<void> sleep_until(Clock::time_point deadline);

}  // namespace vn::runtime
