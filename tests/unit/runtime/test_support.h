#pragma once

// Shared by the runtime tests: waiting for a condition another thread brings about.

#include <chrono>
#include <functional>
#include <thread>

namespace vn::runtime::testing {

// Polls `condition` until it holds; false after `cap` (a test failure, not a timing).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds cap = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + cap;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace vn::runtime::testing
