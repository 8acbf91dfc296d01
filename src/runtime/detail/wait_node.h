#pragma once

// The one way a coroutine of this layer suspends on a lock, semaphore, token or blocking
// call: it parks on a timer of its own executor that never expires, and a waker cancels
// that timer. Parking through the io_context (and not in a handler kept by the lock)
// means that destroying the context destroys the suspended frame, so nothing leaks and
// no handler outlives its executor; the timer's own cancellation hook makes every wait
// abandonable through asio's per-operation cancellation.
//
// Every member is guarded by the mutex of the primitive the node waits on ("the owner's
// mutex"); the node itself does no locking.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vn::runtime::detail {

// What an abandoned wait throws: the error asio's own operations give when cancelled.
[[noreturn]] void throw_aborted();

class WaitNode {
 public:
  explicit WaitNode(const asio::any_io_executor& executor);
  // A thread waiting outside any coroutine (a blocking call): woken through `cv`, which it
  // waits on with the owner's mutex.
  explicit WaitNode(std::condition_variable& cv);
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;

  // Marks the node woken and resumes its coroutine (posted, never inline). Owner's mutex held.
  void wake();
  bool woken() const { return woken_; }
  bool linked() const { return linked_; }

  // Suspends until wake() or until the awaiting operation is cancelled; the caller then
  // looks at woken() under the owner's mutex (a wake may still land after a cancellation).
  // `owner_mutex` must not be held by the caller.
  asio::awaitable<void> wait(std::mutex& owner_mutex);
  // The same, but deaf to cancellation and given up at `deadline`: for a coroutine that was
  // cancelled already and now waits, for a bounded time, for what it started to end.
  asio::awaitable<void> wait_until(std::mutex& owner_mutex, std::chrono::steady_clock::time_point deadline);

  int tag = 0;  // free for the owner (reader or writer ...)

 private:
  friend class WaitList;
  std::optional<asio::steady_timer> timer_;
  std::condition_variable* cv_ = nullptr;
  bool woken_ = false;
  bool linked_ = false;
  WaitNode* prev_ = nullptr;
  WaitNode* next_ = nullptr;
};

// Intrusive FIFO of waiting nodes. Owner's mutex held for every call.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return head_ == nullptr; }
  std::size_t size() const { return size_; }
  WaitNode* front() const { return head_; }
  void push_back(WaitNode* node);
  void remove(WaitNode* node);  // no-op when the node is not linked
  WaitNode* pop_front();

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vn::runtime::detail
