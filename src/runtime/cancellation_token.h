#pragma once

// A cancellation token: a copyable handle on shared state. cancel() is sticky and wakes
// every coroutine waiting in cancelled(), on any thread. A child token is cancelled with
// its parent (and may be cancelled alone).

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace vn::runtime {

namespace detail {
struct TokenState;
}

class CancellationToken {
 public:
  CancellationToken();  // a new token, not cancelled

  void cancel() const;
  bool is_cancelled() const noexcept;

  // Returns once the token is cancelled (at once when it already is). Throws
  // asio::system_error (operation_aborted) when the waiting operation is cancelled.
  asio::awaitable<void> cancelled() const;
  // The same, but a wait given up returns instead of throwing: the stop side of a race, which is
  // given up only once the race is decided.
  asio::awaitable<void> cancelled_or_given_up() const;

  CancellationToken child() const;

  std::size_t waiting() const;  // coroutines waiting in cancelled()

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.state_ == b.state_;
  }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace vn::runtime
