#pragma once

// The connection tests of saved and unsaved data sources, and the two background passes that
// test new sources (after creating one, after a team bundle added some) and start their first
// metadata sync.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "records/arguments.h"
#include "records/results.h"
#include "registry/context.h"

namespace vn::connect {

inline constexpr std::string_view kVpnHintText =
    "Connection failed. If this server requires VPN, configure SOCKS5 proxy in Settings.";
inline constexpr std::string_view kTriedBothText = "Connection failed (tried both direct and SOCKS5 proxy)";

// Sends an event to the front end (`datasource-health`).
using EmitEvent = std::function<void(std::string_view event, std::string payload_json)>;

// A saved source: direct first, then once through the run's proxy address when the direct way
// failed for a reason other than a refused login (the kind's own refusals too). Stores the
// outcome on the row.
// Fails with the read's text ("Failed to fetch data source: {}", "端口号无效" for a stored port that
// is no port), "Data source not found", or the pool's text after a passed test.
asio::awaitable<Result<records::TestConnectionResult>> test_connection(registry::Context ctx, std::string id);

// Unsaved settings: direct only; stores nothing, logs nothing, always answers.
asio::awaitable<records::TestConnectionResult> test_connection_with_config(
    registry::Context ctx, records::CreateDataSourceConfig config);

// After creating a source: test directly, store status, version and verdict, emit
// `datasource-health`, then start the first metadata sync (not when the row is gone meanwhile),
// which waits in line for a worker permit when none is free. A start that does not begin is logged.
asio::awaitable<void> initial_status_check(registry::Context ctx, registry::StatusCheckRequest request,
                                           EmitEvent emit);

// After a team bundle import: for each id in turn, the test of test_connection and then the
// start of its first sync, which waits in line for a permit as above.
asio::awaitable<void> bundle_auto_test_and_sync(registry::Context ctx, std::vector<std::string> ids);

// The `datasource-health` payload of the first status check: [{"checked_at":..,"id":..,"status":..}].
std::string first_health_payload(std::string_view checked_at, std::string_view id, std::string_view status);

}  // namespace vn::connect
