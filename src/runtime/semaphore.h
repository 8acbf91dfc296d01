#pragma once

// Counting semaphore for coroutines. Waiters are served in the order they started
// waiting; try_acquire never waits and succeeds only when a permit is free and nobody
// waits for it. A wait abandoned by cancellation leaves the queue without a permit; a
// permit handed to a waiter that is gone meanwhile goes on to the next waiter.
// The state is shared: permits and waiters may outlive the Semaphore object.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace vn::runtime {

namespace detail {
struct SemaphoreState;
}

class Semaphore {
 public:
  // One permit; gives it back on destruction (from any thread) or release().
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class Semaphore;
    explicit Permit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::SemaphoreState> state_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit (FIFO). Throws asio::system_error (operation_aborted) when cancelled.
  asio::awaitable<Permit> acquire() const;
  std::optional<Permit> try_acquire() const;
  // Waits on the calling thread (a blocking call, never a runtime worker), in the same line
  // as the coroutines; nothing when `deadline` passes first.
  std::optional<Permit> acquire_blocking(std::chrono::steady_clock::time_point deadline) const;

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace vn::runtime
