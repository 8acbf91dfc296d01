/*
 * Keeps the registered runs of each data source id in order of registration, so that a cancel
 * reaches the newest. An id is erased together with its last run, so an id found in the map has at
 * least one run and back() is valid. The mutex covers the map work only. stop_side is the waiting
 * half of a run's race and fires its stop hook.
 */
#include "query/cancellation.h"

#include <algorithm>

namespace vn::query {

runtime::CancellationToken QueryCancellationRegistry::register_run(std::string_view datasource_id,
                                                                  StopCheck check) {
  runtime::CancellationToken token;
  std::lock_guard lock(mutex_);
  auto it = runs_.find(datasource_id);
  if (it == runs_.end()) it = runs_.emplace(std::string(datasource_id), std::vector<Run>{}).first;
  it->second.push_back(Run{token, std::move(check)});
  return token;
}

CancelAnswer QueryCancellationRegistry::cancel_newest(std::string_view datasource_id) {
  Run run;
  {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(datasource_id);
    if (it == runs_.end()) return CancelAnswer::no_run;
    // Copied out so that the check and the cancel run with the mutex free; a check that called
    // back into the registry would otherwise deadlock.
    run = it->second.back();
  }
  // A run without a check takes every stop. A refusal ends the cancel here and no older run is
  // tried.
  if (run.check && !run.check()) return CancelAnswer::refused;
  run.token.cancel();
  return CancelAnswer::stopped;
}

void QueryCancellationRegistry::unregister_run(std::string_view datasource_id,
                                               const runtime::CancellationToken& token) {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(datasource_id);
  if (it == runs_.end()) return;
  auto& runs = it->second;
  // Runs may end in any order, so the token decides, not the position: with A, B and C registered,
  // ending B leaves C the newest.
  auto found = std::find_if(runs.begin(), runs.end(), [&](const Run& r) { return r.token == token; });
  if (found == runs.end()) return;
  runs.erase(found);
  if (runs.empty()) runs_.erase(it);
}

std::optional<runtime::CancellationToken> QueryCancellationRegistry::newest_run(
    std::string_view datasource_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(datasource_id);
  if (it == runs_.end()) return std::nullopt;
  return it->second.back().token;
}

std::size_t QueryCancellationRegistry::run_count(std::string_view datasource_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(datasource_id);
  return it == runs_.end() ? 0 : it->second.size();
}

std::size_t QueryCancellationRegistry::size() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

QueryCancellationRegistry& query_cancellations() {
  static QueryCancellationRegistry registry;
  return registry;
}

namespace detail {

asio::awaitable<void> stop_side(runtime::CancellationToken token, std::shared_ptr<RunStop> stop) {
  // Given up (the work finished, or the caller gave the run up) it returns as well: the race is
  // decided by then and takes nothing from this side, so no exception is made for it.
  co_await token.cancelled_or_given_up();
  // Does nothing once work_finished is set, so a run that ended by itself starts no hook.
  stop->fire();
}

}  // namespace detail

}  // namespace vn::query
