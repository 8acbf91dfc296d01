#pragma once

// A saved Oracle data source turned into a record that has just been shown to reach the
// server: loaded from the local database, probed in the stored proxy mode and, after a network
// failure, once in the other. The record owns the tunnel of proxy mode; every blocking
// operation reaches the server through `connection_address`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connect/saved_source.h"
#include "kinds/oracle/catalogue.h"
#include "kinds/oracle/client/session.h"
#include "kinds/probed_source.h"
#include "kinds/read_bound.h"
#include "net/socks5_tunnel.h"
#include "registry/context.h"

namespace vn::kinds::oracle {

// The kind's bounds: the probe that proves a saved source (15 s), and every other read no user
// stops by hand (30 s): the browse commands, the connector's test and version, the sync's
// listings. A user's statement has no bound: its cancel ends it.
ReadBound& oracle_probe_bound();
ReadBound& oracle_read_bound();
// What a browse or listing reply may hold (256 MiB): past it the read answers "reply larger than
// 256 MiB".
ReplyCap& oracle_reply_cap();

struct OracleConnector : ProbedSource {
  // `database` is the service name.
  std::shared_ptr<client::Session> kept_session;  // the last successful probe's session

  // The probe of connect_oracle_via_proxy (the logon): past it the probe is stopped (its tunnel
  // cut, so a logon waiting on it ends) and answers kProbeTimedOut.
  OracleConnector() {
    database = "ORCL";
    probe_deadline = oracle_probe_bound().get();
  }

  // The places of the saved server's client calls.
  const runtime::ClientLimit& places() const;
  // A session target at connection_address, with a stop of its own.
  OracleTarget target() const;
};

// The record of a source's settings: no database: the service "ORCL".
OracleConnector record_from(registry::ConnectionConfig config);

inline constexpr std::string_view kProbeTimedOut = "Oracle connection timed out after 15 seconds";

// A read past oracle_read_bound: "Oracle query timed out after 30 seconds".
inline constexpr std::string_view kReadTimedOut = "Oracle query timed out after {}";

// The target with its host looked up on the one resolver and replaced by the first address the
// lookup gave, so that a deadline or a cancel gives a slow lookup up at once (the library's own
// lookup cannot be interrupted); a failed lookup in the library's words.
asio::awaitable<Result<OracleTarget>> with_address(OracleTarget target);

// Calls `stop` when the coroutine that holds it is given up before disarm(). The library's
// logon cannot be interrupted, so an abandoned call is not waited for: it is told to stop and
// given up at once, and ends on its own thread (a statement at once, by the library's break; a
// logon when the server answers), giving its thread and client place back then.
class StopOnAbandon {
 public:
  explicit StopOnAbandon(std::function<void()> stop) : stop_(std::move(stop)) {}
  StopOnAbandon(const StopOnAbandon&) = delete;
  StopOnAbandon& operator=(const StopOnAbandon&) = delete;
  ~StopOnAbandon() {
    if (stop_) stop_();
  }
  void disarm() { stop_ = nullptr; }

 private:
  std::function<void()> stop_;
};

// Looks the target's host up, then runs a catalogue operation on the client lane; a caller that
// gives up (a cancelled sync, a deadline) interrupts the session's call under way.
template <class F>
auto run_oracle_call(std::string_view failure_text, OracleTarget target, F op)
    -> asio::awaitable<std::invoke_result_t<F&, const OracleTarget&>> {
  using R = std::invoke_result_t<F&, const OracleTarget&>;
  auto found = co_await with_address(std::move(target));
  if (!found) co_return R(Err{std::move(found).error()});
  const runtime::ClientLimit& places = *found->places;
  StopOnAbandon stop([s = found->stop] { s.stop(); });
  auto call = [t = std::move(*found), op = std::move(op)]() mutable { return op(t); };
  R done = co_await connect::run_blocking_frame(places, failure_text, std::move(call));
  stop.disarm();
  co_return done;
}

// A catalogue operation under the kind's read bound: past it the operation is stopped (the
// library's break ends the call under way) and answers kReadTimedOut.
template <class F>
auto run_oracle_blocking(std::string_view failure_text, OracleTarget target, F op)
    -> asio::awaitable<std::invoke_result_t<F&, const OracleTarget&>> {
  const auto bound = oracle_read_bound().get();
  std::string timed_out = fmt::format(fmt::runtime(kReadTimedOut), bound_text(bound));
  co_return co_await read_within(bound, run_oracle_call(failure_text, std::move(target), std::move(op)),
                                 std::move(timed_out));
}

// The logon of a probe at the target, its host looked up first, on the client lane; a caller
// that gives up stops it and cuts `tunnel` (when given), which ends a logon waiting on it.
asio::awaitable<Result<std::shared_ptr<client::Session>>> probe_logon(
    OracleTarget target, std::shared_ptr<net::Socks5Tunnel> tunnel);

// Opens the tunnel in proxy mode and logs in once at the target, keeping that session.
asio::awaitable<Result<void>> connect_oracle_via_proxy(OracleConnector& record);

// "Data source not found or not Oracle type", "Failed to get datasource: {}", the probe's text.
asio::awaitable<Result<OracleConnector>> load_oracle_datasource(registry::Context ctx, std::string id);

asio::awaitable<Result<std::vector<std::string>>> list_oracle_schemas(const OracleConnector& record);
asio::awaitable<Result<std::vector<std::string>>> list_oracle_tables(const OracleConnector& record,
                                                                     std::string schema);
asio::awaitable<Result<std::vector<std::string>>> list_oracle_views(const OracleConnector& record,
                                                                    std::string schema);

}  // namespace vn::kinds::oracle
