/*
 * Starts detached coroutines, logs the exceptions that escape them, and provides the thread check
 * that block_on makes before it waits.
 */
#include "runtime/spawn.h"

#include "log/log.h"

namespace vn::runtime {

void spawn(asio::awaitable<void> task) {
  spawn(Runtime::current().executor(), std::move(task));
}

void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (error) detail::log_task_failure(error);
  });
}

namespace detail {

void log_task_failure(std::exception_ptr error) {
  try {
    // Rethrowing is how the held exception gets its type back. The pointer must not be null, which
    // the caller's check ensures.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::error("varnitude_lib::runtime", "Detached task failed: {}", e.what());
  } catch (...) {
    log::error("varnitude_lib::runtime", "Detached task failed with an unknown exception");
  }
}

void ensure_not_worker(const Runtime& runtime) {
  if (runtime.in_worker_thread()) throw std::logic_error("block_on called on a runtime worker thread");
}

}  // namespace detail

}  // namespace vn::runtime
