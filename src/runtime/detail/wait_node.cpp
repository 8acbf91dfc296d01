#include "runtime/detail/wait_node.h"

#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

namespace vn::runtime::detail {

void throw_aborted() {
  throw asio::system_error(asio::error::operation_aborted);
}

WaitNode::WaitNode(const asio::any_io_executor& executor) {
  timer_.emplace(executor, asio::steady_timer::time_point::max());
}

WaitNode::WaitNode(std::condition_variable& cv) : cv_(&cv) {}

void WaitNode::wake() {
  woken_ = true;
  if (cv_ != nullptr) {
    cv_->notify_all();
    return;
  }
  // Safe from any thread: the owner's mutex orders this after async_wait() and before the
  // timer is destroyed (the resumed coroutine takes the mutex before it leaves).
  timer_->cancel();
}

asio::awaitable<void> WaitNode::wait(std::mutex& owner_mutex) {
  std::error_code ec;  // operation_aborted both when woken and when cancelled; woken_ tells which
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto park = [this, &owner_mutex](auto handler) {
    std::lock_guard lock(owner_mutex);
    timer_->async_wait(std::move(handler));
    if (woken_) timer_->cancel();  // woken between linking and parking
  };
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(park, token);
}

asio::awaitable<void> WaitNode::wait_until(std::mutex& owner_mutex,
                                           std::chrono::steady_clock::time_point deadline) {
  std::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  auto park = [this, &owner_mutex, deadline](auto handler) {
    std::lock_guard lock(owner_mutex);
    timer_->expires_at(deadline);
    // No cancellation slot: a second cancellation must not cut this wait short.
    timer_->async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
    if (woken_) timer_->cancel();
  };
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(park, token);
}

void WaitList::push_back(WaitNode* node) {
  node->prev_ = tail_;
  node->next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = node;
  } else {
    head_ = node;
  }
  tail_ = node;
  node->linked_ = true;
  ++size_;
}

void WaitList::remove(WaitNode* node) {
  if (!node->linked_) return;
  if (node->prev_ != nullptr) {
    node->prev_->next_ = node->next_;
  } else {
    head_ = node->next_;
  }
  if (node->next_ != nullptr) {
    node->next_->prev_ = node->prev_;
  } else {
    tail_ = node->prev_;
  }
  node->prev_ = node->next_ = nullptr;
  node->linked_ = false;
  --size_;
}

WaitNode* WaitList::pop_front() {
  WaitNode* node = head_;
  if (node != nullptr) remove(node);
  return node;
}

}  // namespace vn::runtime::detail
