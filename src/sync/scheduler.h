#pragma once

// The daily full sync: the persistent queue (`sync_queue`) restored at start-up, the scheduler
// loop that queues every source whose `full_sync_time` ("%H:%M", local time) comes due, one
// worker per queued sync waiting for a worker permit, and the orphan clean-up after each pass.
//
// The loop wakes on wall-clock minutes and checks every local minute since the last one it
// checked, so a slow pass or a late wake-up skips no minute; the minute the loop started in is
// not due; after the clock went back, the minute seen again is checked again. At most one day
// of minutes is caught up after a long sleep of the machine.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "sync/synchronizer.h"

namespace vn::sync {

// A local wall-clock minute, counted from the epoch of the local time zone.
using LocalMinute = std::int64_t;

struct SchedulerOptions {
  // The local wall-clock time as minutes since the local epoch, and the seconds into it.
  std::function<std::chrono::seconds()> local_now;
  // How long the first pass waits at least after the start.
  std::chrono::seconds first_delay{60};
};

// The minutes a pass checks: those after `last` up to `now` (at most one day of them), or `now`
// alone when the clock went back before `last`; none when `now` == `last`.
std::vector<LocalMinute> minutes_to_check(LocalMinute last, LocalMinute now);

// "HH:MM" of a local minute.
std::string minute_text(LocalMinute minute);

class SyncScheduler {
 public:
  SyncScheduler(SyncServices services, SchedulerOptions options = {});

  // Starts the loop unless it runs already ("[Scheduler] Already running").
  void start_scheduler(const asio::any_io_executor& executor);
  const std::shared_ptr<std::atomic<bool>>& running() const { return running_; }

 private:
  SyncServices services_;
  SchedulerOptions options_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

// Queues the sources due in `minute` (a failing row is logged and the pass goes on).
asio::awaitable<Result<void>> check_due_syncs(SyncServices services, std::string minute);
// Puts one source into the registry and the queue and starts its worker.
asio::awaitable<Result<void>> queue_full_sync(SyncServices services, std::string id, std::string name,
                                              std::string kind);
// Waits for a worker permit and runs one queued sync as a full sync. The wait ends without a
// run when the queued sync is cancelled (cancel_sync, cancel_all_syncs, the deletion of its source).
asio::awaitable<void> sync_worker(SyncServices services, std::string id, std::string name, std::string kind);

inline constexpr const char* kSyncQueuedText = "已加入同步队列";

// The first sync of a source just made (after its creation check, after a team bundle added it):
// the manual start; when no worker permit is free, the source is queued as the scheduler queues
// it (the `sync_queue` row restored after a restart, the entry "queued" and announced) and its
// worker waits for a permit, so the first sync is never dropped. Answers the manual start's reply,
// or success with kSyncQueuedText; fails with the start's or the queue's text.
asio::awaitable<Result<records::SyncMetadataResult>> start_first_sync(SyncServices services, std::string id,
                                                                      std::string name, std::string kind,
                                                                      bool full_sync);
// Deletes cache rows of sources that no longer exist.
asio::awaitable<void> cleanup_orphans(SyncServices services);

// At start-up, before any run: closes the runs the last exit cut off (every 'in_progress' sync
// log: "应用重启，同步中断"; their queue rows go), deletes the rows of batches other than each
// source's current one (a run killed before or during its swap), then restores the waiting
// syncs with their workers and removes queue rows of missing sources.
asio::awaitable<Result<void>> restore_sync_queue(SyncServices services);

// The start-up step: the restore (a failure is logged), then the scheduler, which is returned
// for the application state.
asio::awaitable<std::shared_ptr<SyncScheduler>> start_auto_sync(SyncServices services,
                                                                SchedulerOptions options = {});

}  // namespace vn::sync
