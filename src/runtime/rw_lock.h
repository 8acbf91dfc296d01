#pragma once

// Asynchronous read-write lock: many readers or one writer. Waiters are served in arrival
// order, and a reader arriving while a writer waits queues behind it, so a stream of
// readers cannot starve a writer. Guards release on destruction, from any thread.
// The state is shared: guards and waiters may outlive the lock object (and the runtime).

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vn::runtime {

namespace detail {
struct RwLockState;
}

class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ~ReadGuard();
    void unlock();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class RwLock;
    explicit ReadGuard(std::shared_ptr<detail::RwLockState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::RwLockState> state_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    ~WriteGuard();
    void unlock();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class RwLock;
    explicit WriteGuard(std::shared_ptr<detail::RwLockState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::RwLockState> state_;
  };

  RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Wait for the lock; throw asio::system_error (operation_aborted) when cancelled.
  asio::awaitable<ReadGuard> read() const;
  asio::awaitable<WriteGuard> write() const;
  // Take the lock only when it is free for this mode now and nobody waits.
  std::optional<ReadGuard> try_read() const;
  std::optional<WriteGuard> try_write() const;

  std::size_t readers() const;  // active readers
  bool writing() const;         // a writer holds the lock
  std::size_t waiting() const;  // queued waiters

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

// A value guarded by an RwLock: readers get const access, the writer mutable access.
template <class T>
class RwLocked {
  struct Inner {
    template <class... A>
    explicit Inner(A&&... args) : value(std::forward<A>(args)...) {}
    RwLock lock;
    T value;
  };

 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    const T& operator*() const { return inner_->value; }
    const T* operator->() const { return &inner_->value; }
    const T& get() const { return inner_->value; }
    void unlock() {
      guard_.unlock();
      inner_.reset();
    }
    explicit operator bool() const { return static_cast<bool>(guard_); }

   private:
    friend class RwLocked;
    ReadGuard(std::shared_ptr<Inner> inner, RwLock::ReadGuard guard)
        : inner_(std::move(inner)), guard_(std::move(guard)) {}
    std::shared_ptr<Inner> inner_;  // outlives guard_ (declared first, destroyed last)
    RwLock::ReadGuard guard_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    T& operator*() const { return inner_->value; }
    T* operator->() const { return &inner_->value; }
    T& get() const { return inner_->value; }
    void unlock() {
      guard_.unlock();
      inner_.reset();
    }
    explicit operator bool() const { return static_cast<bool>(guard_); }

   private:
    friend class RwLocked;
    WriteGuard(std::shared_ptr<Inner> inner, RwLock::WriteGuard guard)
        : inner_(std::move(inner)), guard_(std::move(guard)) {}
    std::shared_ptr<Inner> inner_;
    RwLock::WriteGuard guard_;
  };

  template <class... A>
  requires std::is_constructible_v<T, A&&...>
  explicit RwLocked(A&&... args) : inner_(std::make_shared<Inner>(std::forward<A>(args)...)) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  asio::awaitable<ReadGuard> read() const { return read_impl(inner_); }
  asio::awaitable<WriteGuard> write() const { return write_impl(inner_); }
  std::optional<ReadGuard> try_read() const {
    auto g = inner_->lock.try_read();
    if (!g) return std::nullopt;
    return ReadGuard(inner_, std::move(*g));
  }
  std::optional<WriteGuard> try_write() const {
    auto g = inner_->lock.try_write();
    if (!g) return std::nullopt;
    return WriteGuard(inner_, std::move(*g));
  }

  const RwLock& lock() const { return inner_->lock; }

 private:
  // Coroutines own the shared state, never `this`.
  static asio::awaitable<ReadGuard> read_impl(std::shared_ptr<Inner> inner) {
    auto guard = co_await inner->lock.read();
    co_return ReadGuard(std::move(inner), std::move(guard));
  }
  static asio::awaitable<WriteGuard> write_impl(std::shared_ptr<Inner> inner) {
    auto guard = co_await inner->lock.write();
    co_return WriteGuard(std::move(inner), std::move(guard));
  }

  std::shared_ptr<Inner> inner_;
};

}  // namespace vn::runtime
