#pragma once

// The connector of one data-source kind behind one interface, and the table that makes
// connectors by kind text. A connector is made for one task (a connection test, a health probe,
// a sync) and destroyed when that task ends; destroying it releases everything it opened (its
// driver connections and its SOCKS5 tunnel).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "database/pool.h"
#include "progress/progress.h"
#include "records/datasource.h"
#include "registry/context.h"
#include "registry/store.h"

namespace vn::connect {

using registry::ConnectionConfig;

// When a run last sent `sync-progress`: a monotonic instant behind its own mutex, set when the
// run is built. `now` is the clock (tests step it by hand).
struct SyncEmitClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::mutex mutex;
  std::chrono::steady_clock::time_point last;

  SyncEmitClock() : last(now()) {}
  explicit SyncEmitClock(std::function<std::chrono::steady_clock::time_point()> clock)
      : now(std::move(clock)), last(now()) {}
};

// What one metadata sync run hands its connector (built by the synchronizer). A connector
// reads it only; the run's services (writer, emits, control check, cancel wait: sync/walk.h)
// take it whole.
struct SyncRun {
  std::string datasource_id;
  std::string datasource_name;
  std::string datasource_type;
  std::string batch_id;  // stamped on every row the run writes
  std::optional<database::Pool> pool;
  sync::WakeSignal cancel_signal;  // fired when the sync is cancelled; a fresh one nothing fires otherwise
  // Sends an event to the front end (`sync-progress`); none in bare runs.
  std::function<void(std::string_view event, std::string payload_json)> emit;
  std::shared_ptr<SyncEmitClock> last_emit = std::make_shared<SyncEmitClock>();
};

// The success result of a sync: the completion text and the number of objects written. `unread`
// says what a run that succeeded all the same could not read (a database skipped): the run's log
// entry and its last event carry it as their error text.
struct SyncSummary {
  std::string message;
  std::uint32_t object_count = 0;
  std::optional<std::string> unread;
};

// Operations in this order; all take the connector read-only and may run on any runtime thread.
class DataSourceConnector {
 public:
  virtual ~DataSourceConnector() = default;
  // True when the server answered the probe, false when it answered that it is not usable;
  // an error text when the probe failed.
  virtual asio::awaitable<Result<bool>> test_connection() const = 0;
  virtual asio::awaitable<Result<std::string>> get_version() const = 0;
  virtual records::VersionCompatibility check_version_compatibility(std::string_view version) const = 0;
  virtual asio::awaitable<Result<SyncSummary>> sync_metadata(const SyncRun& run) const = 0;
};

using ConnectorBox = std::unique_ptr<DataSourceConnector>;

// A kind's constructor: takes the settings over and connects (or not, for the kinds that
// connect inside each operation).
using Constructor = std::function<asio::awaitable<Result<ConnectorBox>>(ConnectionConfig)>;

// Kind text -> constructor. Built afresh for every lookup.
using ConnectorRegistry = std::unordered_map<std::string, Constructor>;

// "Unsupported datasource type: {}"
std::string unsupported_kind_text(std::string_view kind);

// Makes connectors from a table of constructors; the application's table names all eleven
// kinds (the factory layer), tests hand in their own.
class ConnectorFactory {
 public:
  explicit ConnectorFactory(std::function<ConnectorRegistry()> build_registry)
      : build_registry_(std::move(build_registry)) {}

  ConnectorRegistry connector_registry() const { return build_registry_(); }

  // Exact, case-sensitive lookup; "Unsupported datasource type: {}" for any other text, before
  // anything connects. Otherwise the constructor's outcome, unchanged.
  asio::awaitable<Result<ConnectorBox>> create_connector(std::string kind, ConnectionConfig settings) const;

  // The connector of a saved data source: the kind is checked first, then the settings are
  // loaded (their texts pass through: "Failed to get datasource config: {}", "Data source not found").
  asio::awaitable<Result<ConnectorBox>> create_datasource_connector(registry::Context ctx,
                                                                    database::Pool pool, std::string kind,
                                                                    std::string id) const;

 private:
  std::function<ConnectorRegistry()> build_registry_;
};

}  // namespace vn::connect
