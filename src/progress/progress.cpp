/*
 * Keeps the process-wide table of sync runs: for each data source id a progress record to show and
 * a control entry that steers the run. Starting or queueing writes both; pausing, resuming and
 * cancelling change the control entry and wake its signals, and the run is expected to look there
 * and report its own end. Each table has its own reader-writer lock, and code that needs both
 * takes progress first, then control; the opposite order could deadlock. WakeSignal is the
 * one-permit wake-up that the control entries use.
 */
#include "progress/progress.h"
#include "progress/progress.h"

#include <asio/this_coro.hpp>

#include <chrono>
#include <unordered_map>

#include "log/log.h"
#include "runtime/detail/wait_node.h"
#include "runtime/rw_lock.h"
#include "text/time.h"

namespace vn::sync {

// Guarded by `mutex`. `pending` is a single stored wake-up, so several wakes with nobody waiting
// let just one later wait() through.
struct WakeSignal::State {
  std::mutex mutex;
  bool pending = false;
  runtime::detail::WaitList waiters;
};

namespace {

// A parked wait(). Leaving by any way but a wake-up unlinks it; a wake-up handed to it after
// it was abandoned goes back to the signal as the pending one.
struct SignalWaiter {
  WakeSignal::State& state;
  runtime::detail::WaitNode node;
  bool consumed = false;

  SignalWaiter(WakeSignal::State& s, const asio::any_io_executor& ex) : state(s), node(ex) {}
  ~SignalWaiter() {
    std::lock_guard lock(state.mutex);
    state.waiters.remove(&node);
    // Woken but not consumed means the waiting coroutine was dropped after wake() had chosen it.
    // Storing the wake-up again keeps it from being lost.
    if (node.woken() && !consumed) state.pending = true;
  }
};

// Takes the shared_ptr by value so that the state outlives the suspended wait, even if the
// WakeSignal itself is destroyed.
asio::awaitable<void> wait_signal(std::shared_ptr<WakeSignal::State> state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->pending) {
      state->pending = false;
      co_return;
    }
  }
  SignalWaiter waiter(*state, co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->mutex);
    // Checked again because a wake() may have come between the two locks. Check and enqueue share
    // one lock, so no wake-up can slip in between them.
    if (state->pending) {
      state->pending = false;
      // The inner lock is released before `waiter` is destroyed; its destructor takes the same
      // mutex.
      waiter.consumed = true;
      co_return;
    }
    state->waiters.push_back(&waiter.node);
  }
  co_await waiter.node.wait(state->mutex);
  {
    std::lock_guard lock(state->mutex);
    // The node's wait also ends without a wake-up; only a real one is consumed, and otherwise the
    // abort is thrown below.
    if (waiter.node.woken()) {
      waiter.consumed = true;
      co_return;
    }
  }
  runtime::detail::throw_aborted();
}

// Lock order is `progress`, then `control`. Code that needs only one may take it alone.
struct Registry {
  runtime::RwLocked<std::unordered_map<std::string, SyncProgress>> progress;
  runtime::RwLocked<std::unordered_map<std::string, SyncControl>> control;
};

Registry& registry() {
  // Built once, thread-safely, by whichever caller comes first; lives for the process.
  static Registry* r = new Registry();
  return *r;
}

std::string now_text() {
  return text::rfc3339_utc_now();
}

SyncProgress new_record(std::string id, std::string name, std::string kind, SyncStatus status) {
  SyncProgress p;
  p.datasource_id = std::move(id);
  p.datasource_name = std::move(name);
  p.datasource_type = std::move(kind);
  p.status = status;
  p.start_time = now_text();
  p.can_cancel = true;
  // A queued run can be cancelled but not paused, as it has nothing running yet.
  p.can_pause = status == SyncStatus::in_progress;
  p.can_resume = false;
  return p;
}

// Replaces whatever the id had, whatever its status; the try_ variants refuse a live run instead.
// The progress lock is kept while the control entry is replaced, so no other writer can change the
// pair halfway.
asio::awaitable<void> create_entry(SyncProgress record) {
  auto& r = registry();
  auto progress = co_await r.progress.write();
  // Copied before the record is moved into the map, because the control entry needs the id as
  // well.
  std::string id = record.datasource_id;
  (*progress)[id] = std::move(record);
  auto control = co_await r.control.write();
  (*control)[id] = SyncControl{};
}

// Sets the end of a run: the current names cleared, the flags off, the end time and the
// whole milliseconds since the start (left empty when the start text cannot be read back).
void finish_record(SyncProgress& p, SyncStatus status) {
  p.status = status;
  p.current_database.reset();
  p.current_table.reset();
  p.can_pause = p.can_resume = p.can_cancel = false;
  auto end = std::chrono::system_clock::now();
  p.end_time = text::rfc3339_utc(end);
  p.duration_ms.reset();
  if (auto start = text::parse_rfc3339(p.start_time)) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - *start).count();
    // Fractions are cut off: 1.2345 s gives 1234. If the clock was set back and the difference is
    // negative, the result is 0.
    p.duration_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }
}

}  // namespace

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

// Hands the wake-up to the first waiter in the list, or stores it when there is none, so a wake
// that comes before the wait still counts.
void WakeSignal::wake() const {
  std::lock_guard lock(state_->mutex);
  if (auto* node = state_->waiters.pop_front()) {
    node->wake();
  } else {
    state_->pending = true;
  }
}

asio::awaitable<void> WakeSignal::wait() const {
  return wait_signal(state_);
}

// Only looks; the stored wake-up stays for the next wait().
bool WakeSignal::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

asio::awaitable<void> queue_sync_progress(std::string id, std::string name, std::string kind) {
  co_await create_entry(new_record(std::move(id), std::move(name), std::move(kind), SyncStatus::queued));
}

asio::awaitable<void> start_sync_progress(std::string id, std::string name, std::string kind) {
  co_await create_entry(new_record(std::move(id), std::move(name), std::move(kind), SyncStatus::in_progress));
}

asio::awaitable<bool> is_sync_in_progress(std::string id) {
  auto progress = co_await registry().progress.read();
  auto it = progress->find(id);
  co_return it != progress->end() && it->second.status == SyncStatus::in_progress;
}

asio::awaitable<bool> is_sync_queued(std::string id) {
  auto progress = co_await registry().progress.read();
  auto it = progress->find(id);
  co_return it != progress->end() && it->second.status == SyncStatus::queued;
}

// Answers a copy, so the caller holds no lock and does not see later changes.
asio::awaitable<std::optional<SyncProgress>> read_sync_progress(std::string id) {
  auto progress = co_await registry().progress.read();
  auto it = progress->find(id);
  if (it == progress->end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<std::vector<SyncProgress>> list_all_sync_progress() {
  auto progress = co_await registry().progress.read();
  std::vector<SyncProgress> out;
  out.reserve(progress->size());
  for (const auto& [id, p] : *progress) out.push_back(p);
  co_return out;
}

namespace {
// A snapshot in no particular order; a status may change as soon as the lock is released.
asio::awaitable<std::vector<std::string>> ids_with_status(SyncStatus status) {
  auto progress = co_await registry().progress.read();
  std::vector<std::string> out;
  for (const auto& [id, p] : *progress) {
    if (p.status == status) out.push_back(p.datasource_id);
  }
  co_return out;
}
}  // namespace

asio::awaitable<std::vector<std::string>> list_queued_sync_ids() {
  return ids_with_status(SyncStatus::queued);
}

asio::awaitable<std::vector<std::string>> list_running_sync_ids() {
  return ids_with_status(SyncStatus::in_progress);
}

// An unknown id counts as not cancelled here, whereas try_check_sync_control_now tells such a run
// to stop.
asio::awaitable<bool> is_sync_cancelled(std::string id) {
  auto control = co_await registry().control.read();
  auto it = control->find(id);
  co_return it != control->end() && it->second.cancelled;
}

// Only a run in progress can be paused; a queued, paused or finished one answers false. This sets
// the flag and stops nothing itself: the run has to read it.
asio::awaitable<bool> pause_sync_progress(std::string id) {
  auto& r = registry();
  auto progress = co_await r.progress.write();
  auto it = progress->find(id);
  if (it == progress->end() || it->second.status != SyncStatus::in_progress) co_return false;
  it->second.status = SyncStatus::paused;
  it->second.can_pause = false;
  it->second.can_resume = true;
  auto control = co_await r.control.write();
  if (auto c = control->find(id); c != control->end()) c->second.paused = true;
  co_return true;
}

asio::awaitable<bool> resume_sync_progress(std::string id) {
  auto& r = registry();
  auto progress = co_await r.progress.write();
  auto it = progress->find(id);
  if (it == progress->end() || it->second.status != SyncStatus::paused) co_return false;
  it->second.status = SyncStatus::in_progress;
  it->second.can_pause = true;
  it->second.can_resume = false;
  auto control = co_await r.control.write();
  if (auto c = control->find(id); c != control->end()) {
    c->second.paused = false;
    // If the run has seen the flag but is not waiting yet, the wake-up is stored and its wait
    // returns at once.
    c->second.resume_signal.wake();
  }
  co_return true;
}

// Only asks for the cancellation: the status stays as it is until mark_sync_cancelled records the
// end. A second call on the same live run therefore answers true again.
asio::awaitable<bool> cancel_sync_progress(std::string id) {
  auto& r = registry();
  auto progress = co_await r.progress.write();
  auto it = progress->find(id);
  if (it == progress->end()) co_return false;
  const SyncStatus s = it->second.status;
  if (s != SyncStatus::queued && s != SyncStatus::in_progress && s != SyncStatus::paused) co_return false;
  auto control = co_await r.control.write();
  if (auto c = control->find(id); c != control->end()) {
    c->second.cancelled = true;
    c->second.cancel_signal.wake();
    // A paused run may be waiting for its resume signal, so that is woken too; after such a wait
    // the run must check `cancelled` before going on.
    c->second.resume_signal.wake();
  }
  co_return true;
}

asio::awaitable<void> cancel_all_running_syncs() {
  // Works on a copied list, because cancel_sync_progress needs the write lock and would wait
  // forever under a read lock held here. Queued and paused runs are left alone.
  for (auto& id : co_await list_running_sync_ids()) {
    co_await cancel_sync_progress(id);
    log::info(kSchedulerLogTarget, "[Scheduler] Cancelled sync for {}", id);
  }
}

// Does nothing for an unknown id. Clearing the flags and current names keeps a failed run from
// being shown as one that can still be controlled.
asio::awaitable<void> fail_sync_progress(std::string id, std::string error_text) {
  auto progress = co_await registry().progress.write();
  auto it = progress->find(id);
  if (it == progress->end()) co_return;
  auto& p = it->second;
  p.status = SyncStatus::failed;
  p.error_message = std::move(error_text);
  p.current_database.reset();
  p.current_table.reset();
  p.can_pause = p.can_resume = p.can_cancel = false;
}

asio::awaitable<void> complete_sync_progress(std::string id, std::optional<std::string> unread) {
  auto progress = co_await registry().progress.write();
  auto it = progress->find(id);
  if (it == progress->end()) co_return;
  finish_record(it->second, SyncStatus::completed);
  // A completed run can still carry a message: `unread` goes into the error text while the status
  // stays completed.
  if (unread) it->second.error_message = std::move(unread);
}

// The closing step of a cancellation, to be called once the run has stopped; cancel_sync_progress
// only made the request.
asio::awaitable<void> mark_sync_cancelled(std::string id) {
  auto progress = co_await registry().progress.write();
  auto it = progress->find(id);
  if (it == progress->end()) co_return;
  finish_record(it->second, SyncStatus::cancelled);
  it->second.error_message = kUserCancelledText;
}

asio::awaitable<void> remove_sync_progress(std::string id) {
  auto& r = registry();
  auto progress = co_await r.progress.write();
  progress->erase(id);
  auto control = co_await r.control.write();
  control->erase(id);
}

// The answered signal belongs to the current control entry. Starting or queueing the id again
// installs a new entry, so fetch the signal anew for each run.
asio::awaitable<std::optional<WakeSignal>> get_cancel_signal(std::string id) {
  auto control = co_await registry().control.read();
  auto it = control->find(id);
  if (it == control->end()) co_return std::nullopt;
  co_return it->second.cancel_signal;
}

// Check and insert happen under one write lock, so of two callers racing for the same id only one
// gets true. A queued record is replaced, which is how a waiting run becomes a running one.
asio::awaitable<bool> try_start_sync_progress(std::string id, std::string name, std::string kind) {
  auto& r = registry();
  auto progress = co_await r.progress.write();
  if (auto it = progress->find(id); it != progress->end()) {
    if (it->second.status == SyncStatus::in_progress || it->second.status == SyncStatus::paused)
      co_return false;
  }
  (*progress)[id] = new_record(id, std::move(name), std::move(kind), SyncStatus::in_progress);
  auto control = co_await r.control.write();
  (*control)[id] = SyncControl{};
  co_return true;
}

// Stricter than try_start_sync_progress: an id that is already queued is refused too. Finished,
// failed and cancelled records are replaced.
asio::awaitable<bool> try_queue_sync_progress(std::string id, std::string name, std::string kind) {
  auto& r = registry();
  auto progress = co_await r.progress.write();
  if (auto it = progress->find(id); it != progress->end()) {
    const SyncStatus s = it->second.status;
    if (s == SyncStatus::queued || s == SyncStatus::in_progress || s == SyncStatus::paused) co_return false;
  }
  (*progress)[id] = new_record(id, std::move(name), std::move(kind), SyncStatus::queued);
  auto control = co_await r.control.write();
  (*control)[id] = SyncControl{};
  co_return true;
}

// The flags in the copy are a snapshot; read again to notice a later pause or cancellation.
asio::awaitable<std::optional<SyncControl>> read_sync_control(std::string id) {
  auto control = co_await registry().control.read();
  auto it = control->find(id);
  if (it == control->end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<void> set_sync_totals(std::string id, std::uint32_t total_databases,
                                      std::uint32_t total_tables) {
  std::function<void(SyncProgress&)> change = [=](SyncProgress& p) {
    p.total_databases = total_databases;
    p.total_tables = total_tables;
  };
  co_await update_sync_progress(std::move(id), std::move(change));
}

asio::awaitable<void> set_current_database(std::string id, std::string database) {
  // Capturing by reference holds because `database` lives in this coroutine's frame, which stays
  // until the update below has finished. The old table name is cleared, as it belonged to the
  // previous database.
  std::function<void(SyncProgress&)> change = [&database](SyncProgress& p) {
    p.current_database = std::move(database);
    p.current_table.reset();
  };
  co_await update_sync_progress(std::move(id), std::move(change));
}

asio::awaitable<void> set_current_table(std::string id, std::string database, std::string table) {
  std::function<void(SyncProgress&)> change = [&database, &table](SyncProgress& p) {
    p.current_database = std::move(database);
    p.current_table = std::move(table);
  };
  co_await update_sync_progress(std::move(id), std::move(change));
}

asio::awaitable<void> increment_tables_synced(std::string id) {
  std::function<void(SyncProgress&)> change = [](SyncProgress& p) { ++p.tables_synced; };
  co_await update_sync_progress(std::move(id), std::move(change));
}

asio::awaitable<void> set_tables_synced(std::string id, std::uint32_t count) {
  std::function<void(SyncProgress&)> change = [count](SyncProgress& p) { p.tables_synced = count; };
  co_await update_sync_progress(std::move(id), std::move(change));
}

// Adds a whole database at once: with 5 tables synced and `tables` 3, the count becomes 8. Tables
// already counted through increment_tables_synced must not be passed again.
asio::awaitable<void> finish_database_progress(std::string id, std::uint32_t tables) {
  std::function<void(SyncProgress&)> change = [tables](SyncProgress& p) {
    ++p.databases_synced;
    p.tables_synced += tables;
    p.current_table.reset();
  };
  co_await update_sync_progress(std::move(id), std::move(change));
}

// `change` runs under the write lock, so it must be short and must not wait for another function
// of this registry. It answers false, without calling `change`, when the id is unknown.
asio::awaitable<bool> update_sync_progress(std::string id, std::function<void(SyncProgress&)> change) {
  auto progress = co_await registry().progress.write();
  auto it = progress->find(id);
  if (it == progress->end()) co_return false;
  change(it->second);
  co_return true;
}

// For callers that cannot suspend. False means the lock was busy and the update may be tried
// again; true means only that the lock was taken, even if the id was unknown and nothing changed.
bool try_update_sync_progress_now(const std::string& id, const std::function<void(SyncProgress&)>& change) {
  auto progress = registry().progress.try_write();
  if (!progress) return false;
  if (auto it = (*progress)->find(id); it != (*progress)->end()) change(it->second);
  return true;
}

// Three answers: true to go on, false to stop (cancelled or no entry), none when the lock is busy
// or the run is paused. Cancelled is tested before paused, so a paused run that gets cancelled is
// told to stop.
std::optional<bool> try_check_sync_control_now(const std::string& id) {
  auto control = registry().control.try_read();
  if (!control) return std::nullopt;
  auto it = (*control)->find(id);
  if (it == (*control)->end() || it->second.cancelled) return false;
  if (it->second.paused) return std::nullopt;
  return true;
}

asio::awaitable<void> clear_sync_registry_for_tests() {
  auto& r = registry();
  auto progress = co_await r.progress.write();
  progress->clear();
  auto control = co_await r.control.write();
  control->clear();
}

}  // namespace vn::sync
