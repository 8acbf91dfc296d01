/*
 * Keeps a sticky flag, a queue of parked coroutines and weak links to child states in one state
 * that copies of a token share. A wait checks the flag, queues its node under the mutex and parks;
 * cancel() sets the flag under that same mutex, so a waiter is either queued in time to be woken
 * or sees the flag.
 */
#include "runtime/cancellation_token.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/detail/wait_node.h"

namespace vn::runtime {

namespace detail {

struct TokenState {
  std::mutex mutex;
  std::atomic<bool> cancelled{false};
  WaitList waiters;
  std::vector<std::weak_ptr<TokenState>> children;

  void cancel() {
    std::vector<std::weak_ptr<TokenState>> to_cancel;
    {
      std::lock_guard lock(mutex);
      if (cancelled.load(std::memory_order_relaxed)) return;
      cancelled.store(true, std::memory_order_release);
      while (WaitNode* node = waiters.pop_front()) node->wake();
      to_cancel.swap(children);
    }
    // Children are cancelled after the mutex is released, so a parent's lock is never held while a
    // child's is taken; a child already destroyed is skipped.
    for (auto& weak : to_cancel) {
      if (auto child = weak.lock()) child->cancel();
    }
  }
};

namespace {

struct TokenWaiter {
  TokenState& state;
  WaitNode node;
  TokenWaiter(TokenState& s, const asio::any_io_executor& ex) : state(s), node(ex) {}
  // Runs on every way out of the wait and unlinks a node that cancel() has not popped, so the
  // queue never points into a dead coroutine frame.
  ~TokenWaiter() {
    std::lock_guard lock(state.mutex);
    state.waiters.remove(&node);
  }
};

asio::awaitable<void> wait_cancelled(std::shared_ptr<TokenState> state, bool throw_when_given_up) {
  if (state->cancelled.load(std::memory_order_acquire)) co_return;
  TokenWaiter waiter(*state, co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled.load(std::memory_order_relaxed)) co_return;
    state->waiters.push_back(&waiter.node);
  }
  co_await waiter.node.wait(state->mutex);
  {
    std::lock_guard lock(state->mutex);
    // A wake wins over a cancellation of the wait that arrives with it: the token is cancelled, so
    // nothing is thrown.
    if (waiter.node.woken()) co_return;
  }
  if (throw_when_given_up) throw_aborted();
}

}  // namespace
}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const {
  state_->cancel();
}

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

asio::awaitable<void> CancellationToken::cancelled() const {
  return detail::wait_cancelled(state_, true);
}

asio::awaitable<void> CancellationToken::cancelled_or_given_up() const {
  return detail::wait_cancelled(state_, false);
}

std::size_t CancellationToken::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<detail::TokenState>();
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      auto& kids = state_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(child);
      return CancellationToken(std::move(child));
    }
  }
  // The parent has already handed off its children list, so a child added now would never be
  // reached; it starts out cancelled instead.
  child->cancelled.store(true, std::memory_order_release);
  return CancellationToken(std::move(child));
}

}  // namespace vn::runtime
