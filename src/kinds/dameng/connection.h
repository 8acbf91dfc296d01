#pragma once

// A saved Dameng data source turned into a record that has just been shown to reach the
// server: loaded from the local database, probed in the stored proxy mode and, after a network
// failure, once in the other. The record owns the tunnel of proxy mode; every blocking
// operation reaches the server through `connection_address`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connect/saved_source.h"
#include "kinds/dameng/catalogue.h"
#include "kinds/probed_source.h"
#include "kinds/read_bound.h"
#include "net/socks5_tunnel.h"
#include "registry/context.h"

namespace vn::kinds::dameng {

// The kind's bounds: the probe that proves a saved source (15 s), and every other read no user
// stops by hand (30 s): the browse commands, the connector's test and version, the sync's
// listings. A user's statement has no bound: its cancel ends it.
ReadBound& dameng_probe_bound();
ReadBound& dameng_read_bound();
// What a browse or listing reply may hold (256 MiB): past it the read answers "reply larger than
// 256 MiB".
ReplyCap& dameng_reply_cap();

struct DamengConnector : ProbedSource {
  // `database` is kept; no Dameng operation uses it.

  // The probe of connect_dameng_via_proxy (reaching the server and logging in): past it the
  // probe is stopped and answers kProbeTimedOut.
  DamengConnector() { probe_deadline = dameng_probe_bound().get(); }

  // The places of the saved server's client calls.
  const runtime::ClientLimit& places() const;
  // A session target at connection_address, with a stop of its own.
  DamengTarget target() const;
};

// The record of a source's settings: no database: the empty text.
DamengConnector record_from(registry::ConnectionConfig config);

inline constexpr std::string_view kProbeTimedOut = "达梦连接超时（15秒）";
// A read past dameng_read_bound: "达梦查询超时（30秒）".
inline constexpr std::string_view kReadTimedOut = "达梦查询超时（{}）";

// The target with the addresses of its host, looked up on the one resolver, so that a deadline
// or a cancel gives a slow lookup up at once; a failed lookup in the client's words.
asio::awaitable<Result<DamengTarget>> with_addresses(DamengTarget target);

// Looks the target's host up, then runs `op` on the client lane with the target's stop.
template <class F>
auto run_dameng_call(std::string_view failure_text, DamengTarget target, F op)
    -> asio::awaitable<std::invoke_result_t<F&, const DamengTarget&>> {
  using R = std::invoke_result_t<F&, const DamengTarget&>;
  auto found = co_await with_addresses(std::move(target));
  if (!found) co_return R(Err{std::move(found).error()});
  const runtime::ClientLimit& places = *found->places;
  auto stop = [s = found->stop] { s.stop(); };
  auto call = [t = std::move(*found), op = std::move(op)]() mutable { return op(t); };
  co_return co_await connect::run_blocking_frame(places, failure_text, std::move(call), std::move(stop));
}

// A catalogue operation under the kind's read bound: past it the operation is stopped (its
// socket shut, which ends the call and frees its thread and place) and answers kReadTimedOut.
template <class F>
auto run_dameng_blocking(std::string_view failure_text, DamengTarget target, F op)
    -> asio::awaitable<std::invoke_result_t<F&, const DamengTarget&>> {
  const auto bound = dameng_read_bound().get();
  std::string timed_out = fmt::format(fmt::runtime(kReadTimedOut), bound_text(bound, true));
  co_return co_await read_within(bound, run_dameng_call(failure_text, std::move(target), std::move(op)),
                                 std::move(timed_out));
}

// Opens the tunnel in proxy mode (an older one is stopped) and logs in once at the target,
// within the record's probe deadline.
asio::awaitable<Result<void>> connect_dameng_via_proxy(DamengConnector& record);

// "Data source not found or not Dameng type", "Failed to get datasource: {}", the probe's text.
asio::awaitable<Result<DamengConnector>> load_dameng_datasource(registry::Context ctx, std::string id);

asio::awaitable<Result<std::vector<std::string>>> list_dameng_schemas(const DamengConnector& record);
asio::awaitable<Result<std::vector<std::string>>> list_dameng_tables(const DamengConnector& record,
                                                                     std::string schema);
asio::awaitable<Result<std::vector<std::string>>> list_dameng_views(const DamengConnector& record,
                                                                    std::string schema);

}  // namespace vn::kinds::dameng
