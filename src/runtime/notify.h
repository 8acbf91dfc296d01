#pragma once

// A wake-up signal: notify_one() wakes the longest-waiting task, or, when none waits,
// keeps one pending wake-up (several notifications with nobody waiting keep just one)
// that the next notified() consumes at once. A wait abandoned after it was woken passes
// the wake-up on (to the next waiter, else back to pending), so racing two signals never
// loses one. The state is shared, as for the locks.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace vn::runtime {

namespace detail {
struct NotifyState;
}

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() const;
  // Throws asio::system_error (operation_aborted) when the wait is cancelled.
  asio::awaitable<void> notified() const;

  bool pending() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace vn::runtime
