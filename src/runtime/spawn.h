#pragma once

// Detached tasks and driving one operation from a thread outside the runtime.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include "runtime/runtime.h"

namespace vn::runtime {

// Starts `task` as a detached task on the current runtime / on `executor`. An exception
// escaping the task is logged as an error (target "varnitude_lib::runtime"), never fatal.
void spawn(asio::awaitable<void> task);
void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);

namespace detail {

void log_task_failure(std::exception_ptr error);
void ensure_not_worker(const Runtime& runtime);  // logic_error on a worker thread of `runtime`

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

template <class T>
struct BlockOnResult : StopWatch {
  std::exception_ptr error;
  std::optional<T> value;
};

}  // namespace detail

// Drives `op` to completion on `runtime` and answers its result (rethrows its exception).
// For threads outside the runtime (the GUI main thread); on a worker thread it would
// deadlock and throws std::logic_error instead. When the runtime stops before `op` ends,
// throws std::runtime_error.
template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> op) {
  detail::ensure_not_worker(runtime);
  using V = std::conditional_t<std::is_void_v<T>, bool, T>;
  auto result = std::make_shared<detail::BlockOnResult<V>>();
  if (!runtime.add_stop_watch(result)) throw std::runtime_error("runtime stopped");

  auto finish = [result](std::exception_ptr error, std::optional<V> value) {
    {
      std::lock_guard lock(result->mutex);
      result->error = std::move(error);
      result->value = std::move(value);
      result->done = true;
    }
    result->cv.notify_all();
  };
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(runtime.executor(), std::move(op),
                   [finish](std::exception_ptr e) mutable { finish(std::move(e), true); });
  } else {
    asio::co_spawn(
        runtime.executor(), detail::as_optional(std::move(op)),
        [finish](std::exception_ptr e, std::optional<V> v) mutable { finish(std::move(e), std::move(v)); });
  }

  std::unique_lock lock(result->mutex);
  result->cv.wait(lock, [&] { return result->done || result->stopped; });
  const bool done = result->done;
  lock.unlock();
  runtime.remove_stop_watch(result);
  if (!done) throw std::runtime_error("runtime stopped");
  if (result->error) std::rethrow_exception(result->error);
  if constexpr (!std::is_void_v<T>) return std::move(*result->value);
}

}  // namespace vn::runtime
