/*
 * Hands out permits from a count, with a queue of nodes for those who find none. Coroutines and
 * blocked threads stand in the same queue; their nodes differ only in being built from an executor
 * or a condition variable. A returned permit goes directly to the head node, and each Permit owns
 * a share of the state.
 */
#include "runtime/semaphore.h"

#include <asio/this_coro.hpp>

#include <condition_variable>
#include <mutex>

#include "runtime/detail/wait_node.h"

namespace vn::runtime {

namespace detail {

// A positive count and a non-empty queue do not occur together: nodes join only at zero permits or
// behind others, and the count rises only when the queue is empty.
struct SemaphoreState {
  std::mutex mutex;
  std::size_t permits = 0;
  WaitList waiters;

  // Gives one permit back: straight to the longest waiter, else to the count.
  void release_locked() {
    // With 0 permits and 2 waiters, two releases wake both and the count stays 0; a third raises
    // it to 1. Raising it for a waiter would let a newcomer take the permit before the waiter
    // resumes.
    if (WaitNode* next = waiters.pop_front()) {
      next->wake();
    } else {
      ++permits;
    }
  }
};

namespace {

// A queued acquire. Leaving by any way but success (cancellation, frame destroyed with its
// runtime) unlinks it, and passes on a permit that was handed to it meanwhile.
struct SemaphoreWaiter {
  SemaphoreState& state;
  WaitNode node;
  bool taken = false;

  SemaphoreWaiter(SemaphoreState& s, const asio::any_io_executor& ex) : state(s), node(ex) {}
  ~SemaphoreWaiter() {
    std::lock_guard lock(state.mutex);
    // Called for nodes never queued or already popped too, so it relies on remove accepting an
    // unlinked node.
    state.waiters.remove(&node);
    if (node.woken() && !taken) state.release_locked();
  }
};

asio::awaitable<Semaphore::Permit> acquire_permit(
    std::shared_ptr<SemaphoreState> state, Semaphore::Permit (*make)(std::shared_ptr<SemaphoreState>)) {
  {
    std::lock_guard lock(state->mutex);
    if (state->waiters.empty() && state->permits > 0) {
      --state->permits;
      co_return make(std::move(state));
    }
  }
  SemaphoreWaiter waiter(*state, co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->mutex);
    // A permit may have come back while the mutex was free; it went to the count, so no later wake
    // is owed for it.
    if (state->waiters.empty() && state->permits > 0) {
      --state->permits;
      waiter.taken = true;
      // Copied rather than moved, since the waiter's destructor still has to lock this state.
      co_return make(state);
    }
    state->waiters.push_back(&waiter.node);
  }
  co_await waiter.node.wait(state->mutex);
  {
    std::lock_guard lock(state->mutex);
    if (waiter.node.woken()) {
      waiter.taken = true;
      co_return make(state);
    }
  }
  throw_aborted();
}

}  // namespace
}  // namespace detail

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Semaphore::Permit::~Permit() {
  release();
}

void Semaphore::Permit::release() {
  if (!state_) return;
  // Leaves the permit empty before locking, so that releasing twice returns one permit only.
  auto state = std::move(state_);
  std::lock_guard lock(state->mutex);
  state->release_locked();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->permits = permits;
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() const {
  return detail::acquire_permit(
      state_, [](std::shared_ptr<detail::SemaphoreState> s) { return Permit(std::move(s)); });
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->waiters.empty() || state_->permits == 0) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

std::optional<Semaphore::Permit> Semaphore::acquire_blocking(
    std::chrono::steady_clock::time_point deadline) const {
  detail::SemaphoreState& state = *state_;
  std::unique_lock lock(state.mutex);
  if (state.waiters.empty() && state.permits > 0) {
    --state.permits;
    return Permit(state_);
  }
  std::condition_variable cv;
  detail::WaitNode node(cv);
  state.waiters.push_back(&node);
  // The mutex is held again from here to the return, so a release cannot slip in between a timeout
  // and the removal. A permit granted right at the deadline still counts, as woken() decides and
  // not the clock. The node must be unlinked by then, because it lives on this stack.
  cv.wait_until(lock, deadline, [&] { return node.woken(); });
  if (node.woken()) return Permit(state_);
  state.waiters.remove(&node);
  return std::nullopt;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace vn::runtime
