#pragma once

// The background health check: every saved data source probed, a bounded number at a time (its
// connector built and its connection tested, under a deadline of its own that starts with it), the outcome stored in `datasources`
// (`status`, `last_health_check_time`) and sent as one `datasource-health` array per pass.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"
#include "sync/synchronizer.h"

namespace vn::sync {

// Probes of one pass running at the same time.
inline constexpr std::size_t kHealthProbesAtOnce = 32;

struct HealthCheckOptions {
  std::chrono::milliseconds first_delay{30'000};
  std::chrono::milliseconds interval{300'000};
  std::chrono::milliseconds probe_deadline{10'000};
  std::size_t probes_at_once = kHealthProbesAtOnce;
};

// "connected" or "error" (a kind without a connector, settings that do not load, a failed or
// false test, or no answer within the deadline). Never fails.
asio::awaitable<std::string> check_datasource_health(SyncServices services, std::string id, std::string kind,
                                                     std::chrono::milliseconds deadline);

// One pass. Fails with the pool's text or "Failed to query datasources: {}".
asio::awaitable<Result<void>> run_health_pass(SyncServices services, std::chrono::milliseconds deadline,
                                              std::size_t probes_at_once = kHealthProbesAtOnce);

// Passes until the flag is found cleared on waking.
asio::awaitable<void> health_check_loop(SyncServices services, std::shared_ptr<std::atomic<bool>> running,
                                        HealthCheckOptions options = {});

}  // namespace vn::sync
