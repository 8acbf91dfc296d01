#pragma once

// The asynchronous runtime: an io_context run by a few worker threads for coroutines, and
// three separate pools of threads for blocking calls (see run_blocking), so that calls of
// one kind can never take the threads another kind needs:
//   - general:  files, the system opener, anything short;
//   - database: the local SQLite file (its pool's connections bound how many calls run);
//   - client:   network client libraries, with a limit per data-source kind on top.
// A worker thread never blocks. One worker starts with the runtime and another whenever handlers
// posted through executor() outnumber the idle workers, up to worker_threads; a lane starts a
// thread when a call finds every thread it has taken, up to the lane's size. Both keep their
// threads until the join (the lane executor accessors below start one, for what is posted there
// directly).
//
// Lifetime rule: destroying a Runtime destroys the frames of coroutines still suspended on
// it. Locks, semaphores and tokens of this layer keep their state shared, so guards and
// waiters destroyed that way never touch freed memory, whichever of the two dies first.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vn::runtime {

struct RuntimeOptions {
  std::size_t worker_threads = 0;     // 0: max(2, hardware_concurrency)
  std::size_t blocking_threads = 16;  // general lane
  std::size_t database_threads = 4;
  // One thread for every place on the lane, so that no call ever waits for a thread behind calls
  // that hang: five kinds' caps of 16 (MySQL, OceanBase, Oracle, Dameng, Kafka), the MySQL
  // statement stops (4), the PostgreSQL cancel requests (4) and the name lookups (16).
  std::size_t client_threads = 104;
  std::chrono::milliseconds shutdown_bound{5000};  // how long the destructor waits for threads
};

namespace detail {
// Lets block_on stop waiting when the runtime is stopped under it.
struct StopWatch {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool stopped = false;
};
}  // namespace detail

class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeOptions options);
  Runtime(std::size_t worker_threads, std::size_t blocking_threads);
  ~Runtime();  // stop() and join(shutdown_bound)
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() const;
  asio::any_io_executor blocking_executor() const;  // the general lane
  asio::any_io_executor database_executor() const;
  asio::any_io_executor client_executor() const;
  asio::io_context& context() const;

  std::size_t worker_count() const;
  std::size_t blocking_count() const;

  // True on a worker thread of this runtime (while it runs handlers).
  bool in_worker_thread() const;

  // Stops every pool: running handlers finish, queued ones stay queued until destruction.
  // First runs the stop hooks (once, on the stopping thread).
  void stop();
  // A hook for stop(): asks a long blocking call to end (interrupts a statement, closes a
  // socket), so it does not hold the join. Runs at once when already stopped.
  void on_stop(std::function<void()> hook);
  bool stopped() const;

  // stop(), then join every thread that ends within `bound`; threads still running then
  // (a blocking call that does not return) are detached with a logged warning. Answers
  // true when every thread was joined. Idempotent.
  bool join(std::chrono::milliseconds bound);
  // True once a join left threads running (the process must then end without running
  // static destructors under them).
  bool join_timed_out() const;

  // The most recently constructed live runtime (logic_error when there is none).
  static Runtime& current();
  static Runtime* try_current();

  // For block_on: false when already stopped (then nothing is registered).
  bool add_stop_watch(const std::shared_ptr<detail::StopWatch>& watch);
  void remove_stop_watch(const std::shared_ptr<detail::StopWatch>& watch);

  // Threads of any runtime still running, detached ones included (diagnostics, tests).
  static std::size_t live_threads();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
  RuntimeOptions options_;
};

}  // namespace vn::runtime
