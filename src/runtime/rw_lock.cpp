/*
 * Readers and writers share one mutex-guarded state: a reader count, a writer flag and a queue of
 * nodes. A free lock is taken on the spot; otherwise lock_mode queues a node and suspends. Whoever
 * gives the lock back books it for the head of the queue before waking it, so a woken waiter
 * already holds the lock. Guards own a share of the state, and an empty pointer means there is
 * nothing to give back. The methods of the state lock nothing themselves: their callers hold the
 * mutex.
 */
#include "runtime/rw_lock.h"

#include <asio/this_coro.hpp>

#include <mutex>

#include "runtime/detail/wait_node.h"

namespace vn::runtime {

namespace detail {

enum : int { kRead = 0, kWrite = 1 };

struct RwLockState {
  std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  WaitList waiters;

  // With 2 readers active and a writer queued, a third reader gets false here although it could
  // share the lock.
  bool can_take(int mode) const {
    if (!waiters.empty() || writer) return false;
    return mode == kRead || readers == 0;
  }
  void take(int mode) {
    if (mode == kRead) {
      ++readers;
    } else {
      writer = true;
    }
  }
  void give_back(int mode) {
    if (mode == kRead) {
      --readers;
    } else {
      writer = false;
    }
    // Newcomers are refused while anybody queues, so without this call the waiters would stay
    // asleep in front of a free lock.
    dispatch();
  }
  // Grants the lock to the head of the queue: one writer, or every reader up to the next
  // writer.
  void dispatch() {
    // For a free lock and the queue read, read, write, read, both leading readers are counted and
    // woken, then the writer meets readers == 2 and the loop ends. The last reader waits until
    // that writer is done.
    while (WaitNode* next = waiters.front()) {
      if (writer) return;
      if (next->tag == kWrite) {
        if (readers != 0) return;
        writer = true;
        waiters.pop_front()->wake();
        return;
      }
      ++readers;
      waiters.pop_front()->wake();
    }
  }
};

namespace {

// A queued lock request; see SemaphoreWaiter for the rules of leaving.
struct RwWaiter {
  RwLockState& state;
  WaitNode node;
  bool taken = false;

  RwWaiter(RwLockState& s, const asio::any_io_executor& ex, int mode) : state(s), node(ex) {
    node.tag = mode;
  }
  // Runs however lock_mode ends, also when its frame is destroyed while suspended. A grant that
  // was woken but never taken has no guard to release it, so it is given back here.
  ~RwWaiter() {
    std::lock_guard lock(state.mutex);
    if (node.linked()) {
      state.waiters.remove(&node);
      state.dispatch();  // a writer leaving the head may free the readers behind it
    } else if (node.woken() && !taken) {
      state.give_back(node.tag);
    }
  }
};

// Answers true once the lock is held in `mode`.
asio::awaitable<void> lock_mode(std::shared_ptr<RwLockState> state, int mode) {
  {
    std::lock_guard lock(state->mutex);
    if (state->can_take(mode)) {
      state->take(mode);
      co_return;
    }
  }
  // Declared outside the locked blocks because its destructor locks the same non-recursive mutex.
  RwWaiter waiter(*state, co_await asio::this_coro::executor, mode);
  {
    std::lock_guard lock(state->mutex);
    // Asked again because the mutex was free meanwhile: a release in that gap saw no node to wake,
    // and queueing now could mean waiting on a free lock.
    if (state->can_take(mode)) {
      state->take(mode);
      waiter.taken = true;
      co_return;
    }
    state->waiters.push_back(&waiter.node);
  }
  co_await waiter.node.wait(state->mutex);
  {
    std::lock_guard lock(state->mutex);
    if (waiter.node.woken()) {
      waiter.taken = true;
      co_return;
    }
  }
  throw_aborted();
}

void release(std::shared_ptr<RwLockState>& state, int mode) {
  if (!state) return;
  // Emptying the guard first makes a second unlock a no-op. The local share is declared before the
  // lock, so the mutex still exists when it is unlocked, even if this was the last owner.
  auto s = std::move(state);
  std::lock_guard lock(s->mutex);
  s->give_back(mode);
}

}  // namespace
}  // namespace detail

RwLock::ReadGuard& RwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}
RwLock::ReadGuard::~ReadGuard() {
  unlock();
}
void RwLock::ReadGuard::unlock() {
  detail::release(state_, detail::kRead);
}

RwLock::WriteGuard& RwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}
RwLock::WriteGuard::~WriteGuard() {
  unlock();
}
void RwLock::WriteGuard::unlock() {
  detail::release(state_, detail::kWrite);
}

RwLock::RwLock() : state_(std::make_shared<detail::RwLockState>()) {}

namespace {
// Guard constructors are private, so the member function passes in a captureless lambda that may
// call them. Owning `state` by value lets the coroutine outlive the lock object.
asio::awaitable<RwLock::ReadGuard> read_guard(
    std::shared_ptr<detail::RwLockState> state,
    RwLock::ReadGuard (*make)(std::shared_ptr<detail::RwLockState>)) {
  co_await detail::lock_mode(state, detail::kRead);
  co_return make(std::move(state));
}
asio::awaitable<RwLock::WriteGuard> write_guard(
    std::shared_ptr<detail::RwLockState> state,
    RwLock::WriteGuard (*make)(std::shared_ptr<detail::RwLockState>)) {
  co_await detail::lock_mode(state, detail::kWrite);
  co_return make(std::move(state));
}
}  // namespace

asio::awaitable<RwLock::ReadGuard> RwLock::read() const {
  return read_guard(state_, [](std::shared_ptr<detail::RwLockState> s) { return ReadGuard(std::move(s)); });
}

asio::awaitable<RwLock::WriteGuard> RwLock::write() const {
  return write_guard(state_, [](std::shared_ptr<detail::RwLockState> s) { return WriteGuard(std::move(s)); });
}

std::optional<RwLock::ReadGuard> RwLock::try_read() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->can_take(detail::kRead)) return std::nullopt;
  state_->take(detail::kRead);
  // The moved-from temporary guard is destroyed with the mutex still held; release returns on its
  // null pointer before locking, so this does not deadlock.
  return ReadGuard(state_);
}

std::optional<RwLock::WriteGuard> RwLock::try_write() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->can_take(detail::kWrite)) return std::nullopt;
  state_->take(detail::kWrite);
  return WriteGuard(state_);
}

std::size_t RwLock::readers() const {
  std::lock_guard lock(state_->mutex);
  return state_->readers;
}

bool RwLock::writing() const {
  std::lock_guard lock(state_->mutex);
  return state_->writer;
}

std::size_t RwLock::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace vn::runtime
