#pragma once

// The sync progress registry: in memory only, the live state of every metadata sync that is
// queued, running or paused, and of an ended sync until its entry is removed or replaced. One
// registry per process, created on first use. Every read hands out a copy.
//
// Two maps, each behind its own asynchronous read-write lock: progress (id -> SyncProgress)
// and control (id -> SyncControl). An operation that needs both takes the progress lock first
// and releases the control lock first, so the two cannot deadlock.
//
// Registry steps that never wait, for the steps a walk takes per object (walk.cpp): each acts
// only when its lock is free at once and nobody waits for it, and otherwise tells the caller to
// await the ordinary operation above instead. Same effects, same lock order.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "records/sync_events.h"

namespace vn::sync {

inline constexpr const char* kSchedulerLogTarget = "varnitude_lib::sync::scheduler";
inline constexpr const char* kUserCancelledText = "用户取消";

// The progress record is the one the front end reads (its JSON form lives with the records).
using SyncStatus = records::SyncStatus;
using SyncProgress = records::SyncProgress;

// A wake-up signal: wakes one waiting task; with nobody waiting it keeps a single pending
// wake-up, so the next wait completes at once. Shared by reference count: a holder keeps it
// usable after its control entry is replaced or removed.
class WakeSignal {
 public:
  WakeSignal();
  void wake() const;
  // Returns once woken (at once when a wake-up is pending). Throws asio::system_error
  // (operation_aborted) when the waiting operation is cancelled.
  asio::awaitable<void> wait() const;
  bool pending() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct SyncControl {
  WakeSignal cancel_signal;
  WakeSignal resume_signal;
  bool paused = false;
  bool cancelled = false;
};

// Creating entries (a new record and a fresh SyncControl, replacing old ones).
asio::awaitable<void> queue_sync_progress(std::string id, std::string name, std::string kind);
asio::awaitable<void> start_sync_progress(std::string id, std::string name, std::string kind);

// One step under the progress write lock: refuses (false) while the id's entry is in progress
// or paused, else creates a fresh in-progress entry and control entry (replacing a queued or
// ended one) and answers true. Two starts of one source can never both pass.
asio::awaitable<bool> try_start_sync_progress(std::string id, std::string name, std::string kind);

// The same for a queued entry: refuses (false) while the id's entry is queued, in progress or
// paused, else creates a fresh queued entry and control entry and answers true.
asio::awaitable<bool> try_queue_sync_progress(std::string id, std::string name, std::string kind);

// Reading.
asio::awaitable<bool> is_sync_in_progress(std::string id);
asio::awaitable<bool> is_sync_queued(std::string id);
asio::awaitable<std::optional<SyncProgress>> read_sync_progress(std::string id);
asio::awaitable<std::vector<SyncProgress>> list_all_sync_progress();
asio::awaitable<std::vector<std::string>> list_queued_sync_ids();
// The ids whose status is in_progress (queued, paused and ended entries are left out).
asio::awaitable<std::vector<std::string>> list_running_sync_ids();
asio::awaitable<bool> is_sync_cancelled(std::string id);

// Control requests; each answers whether it changed anything.
asio::awaitable<bool> pause_sync_progress(std::string id);
asio::awaitable<bool> resume_sync_progress(std::string id);
asio::awaitable<bool> cancel_sync_progress(std::string id);

// Cancels every sync in progress, one after the other, logging each; never fails. Queued
// syncs are left alone.
asio::awaitable<void> cancel_all_running_syncs();

// Ending and removing.
asio::awaitable<void> fail_sync_progress(std::string id, std::string error_text);
// `unread`: what the run could not read though it succeeded (the entry's error text).
asio::awaitable<void> complete_sync_progress(std::string id, std::optional<std::string> unread = std::nullopt);
asio::awaitable<void> mark_sync_cancelled(std::string id);
asio::awaitable<void> remove_sync_progress(std::string id);

// A shared handle to the id's cancel signal, or none when the id has no control entry.
asio::awaitable<std::optional<WakeSignal>> get_cancel_signal(std::string id);
// A copy of the id's control entry (its signals shared), or none.
asio::awaitable<std::optional<SyncControl>> read_sync_control(std::string id);

// The progress setters of a running sync. Each changes an existing entry under the progress
// write lock, all of its change at once; an id without an entry is left alone (nothing is
// created). Status, flags, times and error text are never touched. Counters wrap at 2^32.
asio::awaitable<void> set_sync_totals(std::string id, std::uint32_t total_databases,
                                      std::uint32_t total_tables);
// Sets the current database and clears the current table.
asio::awaitable<void> set_current_database(std::string id, std::string database);
asio::awaitable<void> set_current_table(std::string id, std::string database, std::string table);
asio::awaitable<void> increment_tables_synced(std::string id);
// Sets tables_synced to `count` (a running count, not an increment).
asio::awaitable<void> set_tables_synced(std::string id, std::uint32_t count);
// databases_synced + 1, tables_synced + tables, the current table cleared.
asio::awaitable<void> finish_database_progress(std::string id, std::uint32_t tables);

// Applies `change` to an existing entry under the progress write lock (never creates one).
// For the synchronizer's progress setters.
asio::awaitable<bool> update_sync_progress(std::string id, std::function<void(SyncProgress&)> change);

// Empties both maps. For tests: the registry lives for the whole process.
asio::awaitable<void> clear_sync_registry_for_tests();

// When the progress lock is free: applies `change` to the id's entry (if any) under it and
// answers true. Else changes nothing and answers false (await update_sync_progress).
bool try_update_sync_progress_now(const std::string& id, const std::function<void(SyncProgress&)>& change);

// check_sync_control's answer when it needs no wait: false without a control entry or with one
// marked cancelled, true with one neither paused nor cancelled. None when the entry is paused or
// the control lock is not free at once (await check_sync_control).
std::optional<bool> try_check_sync_control_now(const std::string& id);

}  // namespace vn::sync
