/*
 * Hands single wake-ups to coroutines through one mutex-guarded state: a flag and a queue of
 * waiting nodes. A wait first tries to consume the flag, then queues a node and suspends until a
 * notification pops it. The node's owner cleans up on every exit, cancellation included.
 */
#include "runtime/notify.h"

#include <asio/this_coro.hpp>

#include <mutex>

#include "runtime/detail/wait_node.h"

namespace vn::runtime {

namespace detail {

struct NotifyState {
  std::mutex mutex;
  bool pending = false;
  WaitList waiters;

  // The caller holds the mutex. The flag is set only while the queue is empty, and nodes join only
  // while it is clear.
  void notify_locked() {
    if (WaitNode* next = waiters.pop_front()) {
      next->wake();
    } else {
      pending = true;
    }
  }
};

namespace {

struct NotifyWaiter {
  NotifyState& state;
  WaitNode node;
  bool taken = false;

  NotifyWaiter(NotifyState& s, const asio::any_io_executor& ex) : state(s), node(ex) {}
  ~NotifyWaiter() {
    std::lock_guard lock(state.mutex);
    state.waiters.remove(&node);
    // If A and B wait and A is woken but cancelled, this wakes B.
    if (node.woken() && !taken) state.notify_locked();
  }
};

// Taking the pointer by value keeps the state alive in the coroutine frame, even after the Notify
// is gone.
asio::awaitable<void> wait_notified(std::shared_ptr<NotifyState> state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->pending) {
      state->pending = false;
      co_return;
    }
  }
  NotifyWaiter waiter(*state, co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->mutex);
    // A notification since the first check found no node queued and set the flag; sleeping now
    // would miss it.
    if (state->pending) {
      state->pending = false;
      waiter.taken = true;
      co_return;
    }
    state->waiters.push_back(&waiter.node);
  }
  co_await waiter.node.wait(state->mutex);
  // Woken, but cancelled meanwhile (the losing side of a race): leave the wake-up to
  // the waiter's destructor, which passes it on, since nobody would see it here.
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() == asio::cancellation_type::none) {
    // This lock is released before the waiter's destructor locks the same mutex.
    std::lock_guard lock(state->mutex);
    if (waiter.node.woken()) {
      waiter.taken = true;
      co_return;
    }
  }
  throw_aborted();
}

}  // namespace
}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

void Notify::notify_one() const {
  std::lock_guard lock(state_->mutex);
  state_->notify_locked();
}

asio::awaitable<void> Notify::notified() const {
  return detail::wait_notified(state_);
}

bool Notify::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

std::size_t Notify::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace vn::runtime
