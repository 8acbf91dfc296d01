#pragma once

// Cancelling a running query from another command. Every cancellable run registers a token of
// its own under its data source's id, races its work against that token, and unregisters when
// the race is decided. A cancel stops the newest run of the data source that is still
// registered; older runs stay reachable once the newer ones have ended.
//
// Dropping the waiting coroutine does not stop a statement on the server, so each kind hands
// in a stop hook (KILL QUERY, PQcancel, a TDS attention, closing the socket) that is run when
// the cancel wins, or when the caller gives the run up first (its own deadline).

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "query/commit_gate.h"
#include "runtime/cancellation_token.h"
#include "runtime/race.h"

namespace vn::query {

inline constexpr std::string_view kQueryCancelledText = "查询已取消";

// Asked by a cancel before it signals a run: whether the run takes the stop (false: its commit is
// out, and the run is let finish). Called under no lock of the registry; it must not block.
using StopCheck = std::function<bool()>;

// What a cancel of a data source came to.
enum class CancelAnswer { no_run, stopped, refused };

class QueryCancellationRegistry {
 public:
  // A new token, registered as the newest run of the data source (ids compare exactly). With
  // `check`, a cancel asks the run first and signals it only when it takes the stop.
  runtime::CancellationToken register_run(std::string_view datasource_id, StopCheck check = {});
  // Cancels the newest registered run of the data source, unless its check refuses the stop.
  CancelAnswer cancel_newest(std::string_view datasource_id);
  // Removes this very token; another run's token, or an id without runs, is left alone.
  void unregister_run(std::string_view datasource_id, const runtime::CancellationToken& token);
  // The token of the newest registered run of the data source.
  std::optional<runtime::CancellationToken> newest_run(std::string_view datasource_id) const;
  std::size_t run_count(std::string_view datasource_id) const;
  std::size_t size() const;  // data sources with a registered run

 private:
  struct Run {
    runtime::CancellationToken token;
    StopCheck check;
  };
  mutable std::mutex mutex_;  // held for one map operation only
  std::map<std::string, std::vector<Run>, std::less<>> runs_;
};

// The process-wide registry.
QueryCancellationRegistry& query_cancellations();

// Started when the cancel (or the caller's deadline) wins, at most once, on the runtime: it
// must not block (hand blocking work such as PQcancel to a task of its own).
using StopHook = std::function<void()>;

namespace detail {

struct RunStop {
  explicit RunStop(StopHook h) : hook(std::move(h)) {}
  StopHook hook;
  bool work_finished = false;  // finished by itself, not because the race cancelled it
  bool fired = false;
  void fire() {
    if (fired || work_finished) return;
    fired = true;
    if (hook) hook();
  }
};

template <class T>
asio::awaitable<Result<T>> watched_work(asio::awaitable<Result<T>> work, std::shared_ptr<RunStop> stop) {
  std::exception_ptr error;
  std::optional<Result<T>> result;
  try {
    result.emplace(co_await std::move(work));
  } catch (...) {
    error = std::current_exception();
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() == asio::cancellation_type::none) stop->work_finished = true;
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

// The stop side of the race: waits for the token, then starts the stop. Cancelled itself (the
// work finished, or the caller gave the whole run up), it starts the stop unless the work
// finished by itself.
asio::awaitable<void> stop_side(runtime::CancellationToken token, std::shared_ptr<RunStop> stop);

struct Registration {
  Registration(QueryCancellationRegistry& r, std::string id, StopCheck check = {})
      : registry(r), datasource_id(std::move(id)), token(registry.register_run(datasource_id, std::move(check))) {}
  ~Registration() { registry.unregister_run(datasource_id, token); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  QueryCancellationRegistry& registry;
  std::string datasource_id;
  runtime::CancellationToken token;
};

}  // namespace detail

// Runs `work` as a cancellable run of the data source: its result, or "查询已取消" when
// cancel_datasource_query reaches this run first. The registration ends however the run ends,
// also when the caller abandons it. The work must own what it uses (it may be dropped where
// it stands).
template <class T>
asio::awaitable<Result<T>> run_cancellable(std::string datasource_id, asio::awaitable<Result<T>> work,
                                           StopHook stop = {},
                                           QueryCancellationRegistry& registry = query_cancellations()) {
  detail::Registration registration(registry, std::move(datasource_id));
  auto run_stop = std::make_shared<detail::RunStop>(std::move(stop));
  auto watched = detail::watched_work<T>(std::move(work), run_stop);
  auto stop_wait = detail::stop_side(registration.token, run_stop);
  std::optional<Result<T>> result = co_await runtime::race(std::move(watched), std::move(stop_wait));
  // The race answers what the work returned after a won cancel when it still finished; a
  // failure then is the stop's own doing (the server's "interrupted"), so the run was cancelled.
  if (!result || (run_stop->fired && !*result)) co_return Err{std::string(kQueryCancelledText)};
  co_return std::move(*result);
}

// run_cancellable for a run behind a commit gate: a cancel asks the gate first. A stop the gate
// takes ends the run with "查询已取消" (the gate has interrupted it); one it refuses (the COMMIT
// is out) leaves the run to finish, the cancel answers false, and the run's own result is the
// answer, a failure too. A caller that gives the run up asks the gate the same way.
template <class T>
asio::awaitable<Result<T>> run_gated_cancellable(std::string datasource_id, asio::awaitable<Result<T>> work,
                                                 std::shared_ptr<CommitGate> gate,
                                                 QueryCancellationRegistry& registry = query_cancellations()) {
  auto ask = [gate] { return gate->request_stop(); };
  detail::Registration registration(registry, std::move(datasource_id), ask);
  auto run_stop = std::make_shared<detail::RunStop>([ask] { (void)ask(); });
  auto watched = detail::watched_work<T>(std::move(work), run_stop);
  auto stop_wait = detail::stop_side(registration.token, run_stop);
  std::optional<Result<T>> result = co_await runtime::race(std::move(watched), std::move(stop_wait));
  // A failure after a stop the gate took is the stop's own doing (the session interrupted). The
  // gate marks the stop before it interrupts the run, so the failure can never come first. Only a
  // write the server ended before the stop without saying whether it committed stays unknown.
  const auto stopped_it = [](const Result<T>& r) { return !r && r.error() != kCommitUnknownText; };
  if (!result || (gate->stopped() && stopped_it(*result))) co_return Err{std::string(kQueryCancelledText)};
  co_return std::move(*result);
}

}  // namespace vn::query
