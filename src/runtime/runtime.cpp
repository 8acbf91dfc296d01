#include "runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio/execution.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include "base/thread_name.h"
#include "log/log.h"
#include "runtime/detail/runtime_link.h"

namespace vn::runtime {

namespace {

constexpr std::string_view kTarget = "varnitude_lib::runtime";

std::atomic<std::size_t> g_live_threads{0};

std::mutex g_registry_mutex;
std::vector<Runtime*>& registry() {
  static std::vector<Runtime*> runtimes;
  return runtimes;
}

std::size_t default_workers() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace

namespace {

// Runs a context until it is stopped. A handler that throws is logged and the thread goes on:
// one faulty handler must not take the process down.
void run_context(asio::io_context& io, std::string_view what) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      log::error(kTarget, "Unhandled exception in {} thread: {}", what, e.what());
    } catch (...) {
      log::error(kTarget, "Unhandled exception in {} thread", what);
    }
  }
}

}  // namespace

namespace {

// How many handlers posted through the runtime's executor wait for a worker, and how many run.
// A worker starts when the waiting ones outnumber the idle workers, up to the runtime's size. A
// worker that posts counts as idle for it: it takes what it posted once its own handler returns
// (handlers never block), so a coroutine starting another does not start a thread.
struct WorkerDemand {
  std::atomic<std::size_t> queued{0};
  std::atomic<std::size_t> busy{0};
  std::atomic<std::size_t> started{0};
  std::size_t size = 1;
  std::function<void()> grow;  // set by the runtime; starts one more worker

  // Answers whether a worker more is wanted; `poster_busy` when a running handler posts.
  // A handler that a worker takes counts as busy before it stops counting as queued, and the
  // queued count is read first: one in between is counted twice, at worst starting a worker
  // more, and never missed, which would leave a handler waiting behind busy workers.
  bool wanted(bool poster_busy) const {
    const std::size_t running = started.load(std::memory_order_acquire);
    if (running >= size) return false;
    const std::size_t waiting = queued.load(std::memory_order_acquire);
    std::size_t taken = busy.load(std::memory_order_acquire);
    if (poster_busy && taken > 0) --taken;
    return waiting + taken > running;
  }
  void posted(bool poster_busy) {
    queued.fetch_add(1, std::memory_order_acq_rel);
    if (wanted(poster_busy)) grow();
  }
};

// A handler counted from its post until it runs, and while it runs.
template <class F>
struct CountedHandler {
  WorkerDemand* demand;
  F f;
  void operator()() {
    demand->busy.fetch_add(1, std::memory_order_acq_rel);
    demand->queued.fetch_sub(1, std::memory_order_acq_rel);
    struct Done {
      WorkerDemand* demand;
      ~Done() { demand->busy.fetch_sub(1, std::memory_order_acq_rel); }
    } done{demand};
    std::move(f)();
  }
};

// The runtime's executor: the io_context's, with every posted handler counted in the demand.
// A handler run at once on a worker (a dispatch from a worker) is not counted: that worker
// is already busy with it.
template <class Inner>
class WorkerExecutor {
 public:
  WorkerExecutor(Inner inner, WorkerDemand* demand) noexcept : inner_(std::move(inner)), demand_(demand) {}

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> WorkerExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {asio::require(inner_, p), demand_};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> WorkerExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {asio::prefer(inner_, p), demand_};
  }

  template <class F>
  void execute(F&& f) const {
    if (asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never &&
        inner_.running_in_this_thread()) {
      asio::execution::execute(inner_, std::forward<F>(f));  // runs here, now
      return;
    }
    if (inner_.running_in_this_thread()) {
      // Posted by a running handler: this worker takes it once that handler returns (handlers
      // never block), so no idle worker is woken for it. The demand counts the poster as idle
      // for it already; a worker more starts only where other handlers keep every one busy.
      demand_->posted(true);
      asio::execution::execute(asio::prefer(inner_, asio::execution::relationship.continuation),
                               CountedHandler<std::decay_t<F>>{demand_, std::forward<F>(f)});
      return;
    }
    demand_->posted(false);
    asio::execution::execute(inner_, CountedHandler<std::decay_t<F>>{demand_, std::forward<F>(f)});
  }

  bool running_in_this_thread() const noexcept { return inner_.running_in_this_thread(); }

  friend bool operator==(const WorkerExecutor& a, const WorkerExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.demand_ == b.demand_;
  }
  friend bool operator!=(const WorkerExecutor& a, const WorkerExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  WorkerDemand* demand_;
};

}  // namespace

// An io_context whose unrun handlers can be destroyed before it is.
class RuntimeContext : public asio::io_context {
 public:
  void destroy_unrun_handlers() { shutdown(); }
};

struct Runtime::Core {
  // Declared before the contexts, so handlers destroyed unrun with them never outlive it.
  WorkerDemand demand;
  // Handlers left unrun on one context may hold what belongs to another: a job queued for a
  // blocking lane may hold a strand of `io`, a frame on `io` a result for a blocking call.
  // The destructor therefore destroys the unrun handlers of every context first, while every
  // context and its services still exist.
  RuntimeContext blocking;
  RuntimeContext database;
  RuntimeContext client;
  RuntimeContext io;
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  std::optional<Work> io_work;
  std::optional<Work> blocking_work;
  std::optional<Work> database_work;
  std::optional<Work> client_work;

  std::mutex threads_mutex;
  std::condition_variable threads_cv;
  std::vector<std::thread> threads;
  std::vector<char> finished;  // per thread, guarded by threads_mutex
  std::size_t worker_count = 0;
  bool join_timed_out = false;  // a join left threads running
  bool closed = false;          // join() began: no thread starts any more

  // The three blocking lanes (general, database, client) start a thread when a call finds
  // every thread of its lane taken, up to the lane's size: a short-lived process starts only
  // the threads its calls need at once.
  std::size_t lane_threads[3] = {0, 0, 0};
  std::atomic<std::size_t> lane_started[3] = {0, 0, 0};
  std::shared_ptr<detail::LaneLoad> load = std::make_shared<detail::LaneLoad>();

  std::mutex stop_mutex;
  bool stopped = false;
  std::vector<std::shared_ptr<detail::StopWatch>> watches;
  std::vector<std::function<void()>> stop_hooks;

  Core()
      : io_work(io.get_executor()),
        blocking_work(blocking.get_executor()),
        database_work(database.get_executor()),
        client_work(client.get_executor()) {}

  ~Core() {
    for (RuntimeContext* context : {&io, &blocking, &database, &client}) context->destroy_unrun_handlers();
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Starts `count` threads running `context`. The caller holds threads_mutex.
  static void start_threads(const std::shared_ptr<Core>& self, asio::io_context& context,
                            std::string_view name, std::size_t count) {
    for (std::size_t n = 0; n < count; ++n) {
      const std::size_t i = self->threads.size();
      self->finished.push_back(0);
      ++g_live_threads;
      // Each thread owns a reference to the core, so a thread detached by join() never
      // runs on freed contexts.
      self->threads.emplace_back([core = self, i, context = &context, name]() mutable {
        name_this_thread(std::string("vn-").append(name));
        run_context(*context, name);
        {
          std::lock_guard done_lock(core->threads_mutex);
          core->finished[i] = 1;
        }
        core->threads_cv.notify_all();
        core.reset();
        --g_live_threads;
      });
    }
  }

  // Starts threads on lane `lane` until it has `wanted`, or as many as it holds calls if that is
  // more, within the lane's size; nothing once the runtime is being joined.
  static void grow_lane(const std::shared_ptr<Core>& self, int lane, std::size_t wanted) {
    if (self->lane_started[lane].load(std::memory_order_acquire) >= wanted) return;
    std::lock_guard lock(self->threads_mutex);
    if (self->closed) return;
    const std::size_t started = self->lane_started[lane].load(std::memory_order_relaxed);
    const std::size_t target = std::min(
        self->lane_threads[lane], std::max(wanted, self->load->calls[lane].load(std::memory_order_acquire)));
    if (started >= target) return;
    asio::io_context* const contexts[] = {&self->blocking, &self->database, &self->client};
    const std::string_view names[] = {"blocking", "database", "client"};
    start_threads(self, *contexts[lane], names[lane], target - started);
    self->lane_started[lane].store(target, std::memory_order_release);
  }

  // One more worker, when the demand still asks for it; nothing once the runtime is being joined.
  static void grow_workers(const std::shared_ptr<Core>& self) {
    std::lock_guard lock(self->threads_mutex);
    WorkerDemand& d = self->demand;
    const std::size_t running = d.started.load(std::memory_order_relaxed);
    if (self->closed || running >= d.size) return;
    start_threads(self, self->io, "runtime", 1);
    d.started.store(running + 1, std::memory_order_release);
  }

  // Counts one call on lane `lane`, with a thread for it when the lane's threads are all taken.
  static detail::LaneTicket enter_lane(const std::shared_ptr<Core>& self, int lane) {
    const std::size_t calls = self->load->calls[lane].fetch_add(1, std::memory_order_acq_rel) + 1;
    grow_lane(self, lane, calls);
    return detail::LaneTicket(self->load, lane);
  }
};

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : Runtime(RuntimeOptions{.worker_threads = worker_threads, .blocking_threads = blocking_threads}) {}

Runtime::Runtime(RuntimeOptions options) : core_(std::make_shared<Core>()), options_(options) {
  const std::size_t workers = options.worker_threads == 0 ? default_workers() : options.worker_threads;
  const std::size_t blocking = std::max<std::size_t>(1, options.blocking_threads);
  const std::size_t database = std::max<std::size_t>(1, options.database_threads);
  const std::size_t client = std::max<std::size_t>(1, options.client_threads);
  options_.worker_threads = workers;
  options_.blocking_threads = blocking;
  options_.database_threads = database;
  options_.client_threads = client;
  core_->worker_count = workers;

  core_->lane_threads[0] = blocking;
  core_->lane_threads[1] = database;
  core_->lane_threads[2] = client;
  // The link holds the core weakly: the core owns the link (through `io`).
  asio::make_service<detail::RuntimeLink>(core_->io).set_lanes(
      core_->blocking.get_executor(), core_->database.get_executor(), core_->client.get_executor(),
      [weak = std::weak_ptr<Core>(core_)](int lane) {
        if (std::shared_ptr<Core> core = weak.lock()) return Core::enter_lane(core, lane);
        return detail::LaneTicket{};
      });
  // One worker starts now, the others when handlers wait for a worker (see WorkerDemand).
  core_->demand.size = workers;
  core_->demand.grow = [weak = std::weak_ptr<Core>(core_)] {
    if (std::shared_ptr<Core> core = weak.lock()) Core::grow_workers(core);
  };
  {
    std::lock_guard lock(core_->threads_mutex);
    Core::start_threads(core_, core_->io, "runtime", 1);
    core_->demand.started.store(1, std::memory_order_release);
  }

  std::lock_guard reg_lock(g_registry_mutex);
  registry().push_back(this);
}

Runtime::~Runtime() {
  {
    std::lock_guard lock(g_registry_mutex);
    auto& runtimes = registry();
    runtimes.erase(std::remove(runtimes.begin(), runtimes.end(), this), runtimes.end());
  }
  join(options_.shutdown_bound);
}

asio::any_io_executor Runtime::executor() const {
  return WorkerExecutor<asio::io_context::executor_type>(core_->io.get_executor(), &core_->demand);
}
asio::any_io_executor Runtime::blocking_executor() const {
  Core::grow_lane(core_, 0, 1);  // a thread for what is posted there directly
  return core_->blocking.get_executor();
}
asio::any_io_executor Runtime::database_executor() const {
  Core::grow_lane(core_, 1, 1);  // a thread for what is posted there directly
  return core_->database.get_executor();
}
asio::any_io_executor Runtime::client_executor() const {
  Core::grow_lane(core_, 2, 1);  // a thread for what is posted there directly
  return core_->client.get_executor();
}
asio::io_context& Runtime::context() const {
  return core_->io;
}
std::size_t Runtime::worker_count() const {
  return options_.worker_threads;
}
std::size_t Runtime::blocking_count() const {
  return options_.blocking_threads;
}

bool Runtime::in_worker_thread() const {
  return core_->io.get_executor().running_in_this_thread();
}

void Runtime::on_stop(std::function<void()> hook) {
  {
    std::lock_guard lock(core_->stop_mutex);
    if (!core_->stopped) {
      core_->stop_hooks.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

void Runtime::stop() {
  std::vector<std::shared_ptr<detail::StopWatch>> watches;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(core_->stop_mutex);
    if (core_->stopped) return;
    core_->stopped = true;
    watches.swap(core_->watches);
    hooks.swap(core_->stop_hooks);
  }
  for (auto& hook : hooks) {
    try {
      hook();
    } catch (const std::exception& e) {
      log::error(kTarget, "Stop hook failed: {}", e.what());
    }
  }
  core_->io_work.reset();
  core_->blocking_work.reset();
  core_->database_work.reset();
  core_->client_work.reset();
  core_->io.stop();
  core_->blocking.stop();
  core_->database.stop();
  core_->client.stop();
  for (auto& watch : watches) {
    {
      std::lock_guard lock(watch->mutex);
      watch->stopped = true;
    }
    watch->cv.notify_all();
  }
}

bool Runtime::stopped() const {
  std::lock_guard lock(core_->stop_mutex);
  return core_->stopped;
}

bool Runtime::join(std::chrono::milliseconds bound) {
  stop();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::vector<std::thread> threads;
  std::vector<char> finished;
  {
    std::unique_lock lock(core_->threads_mutex);
    core_->closed = true;
    core_->threads_cv.wait_until(lock, deadline, [&] {
      return std::all_of(core_->finished.begin(), core_->finished.end(), [](char f) { return f != 0; });
    });
    threads.swap(core_->threads);
    finished = core_->finished;
  }
  std::size_t detached = 0;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (finished[i] != 0 && threads[i].get_id() != std::this_thread::get_id()) {
      threads[i].join();
    } else {
      threads[i].detach();
      if (finished[i] == 0) ++detached;
    }
  }
  if (detached > 0) {
    log::warn(kTarget, "{} runtime thread(s) still running after {} ms; detached", detached, bound.count());
  }
  std::lock_guard lock(core_->threads_mutex);
  if (detached > 0) core_->join_timed_out = true;
  return detached == 0;
}

bool Runtime::join_timed_out() const {
  std::lock_guard lock(core_->threads_mutex);
  return core_->join_timed_out;
}

Runtime& Runtime::current() {
  Runtime* rt = try_current();
  if (rt == nullptr) throw std::logic_error("no runtime is running");
  return *rt;
}

Runtime* Runtime::try_current() {
  std::lock_guard lock(g_registry_mutex);
  auto& runtimes = registry();
  return runtimes.empty() ? nullptr : runtimes.back();
}

bool Runtime::add_stop_watch(const std::shared_ptr<detail::StopWatch>& watch) {
  std::lock_guard lock(core_->stop_mutex);
  if (core_->stopped) return false;
  core_->watches.push_back(watch);
  return true;
}

void Runtime::remove_stop_watch(const std::shared_ptr<detail::StopWatch>& watch) {
  std::lock_guard lock(core_->stop_mutex);
  auto& w = core_->watches;
  w.erase(std::remove(w.begin(), w.end(), watch), w.end());
}

std::size_t Runtime::live_threads() {
  return g_live_threads.load();
}

}  // namespace vn::runtime
