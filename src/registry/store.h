#pragma once

// The saved data sources: reading, creating, updating and deleting rows of `datasources`, the
// connection settings a connector receives, and the clean-up of cached rows after a deletion.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "database/pool.h"
#include "records/arguments.h"
#include "records/datasource.h"
#include "records/export_file.h"
#include "records/results.h"
#include "registry/context.h"

namespace vn::registry {

inline constexpr std::string_view kInvalidPortText = "端口号无效";

// The settings one connector needs.
struct ConnectionConfig {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> database;
  std::optional<std::string> socks5_proxy;  // set only when the source's proxy mode is on
  std::optional<std::string> params;

  bool operator==(const ConnectionConfig&) const = default;
};

// Every data source, newest first ("Failed to fetch data sources: {}").
asio::awaitable<Result<std::vector<records::DataSource>>> fetch_data_sources(Context ctx);
asio::awaitable<Result<std::optional<records::DataSource>>> find_data_source(Context ctx, std::string id);
// With the password opened ("Failed to fetch data source: {}").
asio::awaitable<Result<std::optional<records::DataSourceWithPassword>>> fetch_data_source_with_password(
    Context ctx, std::string id);

// A port a data source can use: 1..65535, else "端口号无效".
Result<void> validate_port(std::uint32_t port);
// The texts that say where a connection goes and as whom hold no control character (U+0000 to
// U+001F, U+007F to U+009F): a client library reads a NUL as the end of the text, so a host
// shown as "a\0.b" would dial "a". Nor do they hold a character that hides or bends the text
// (a format character such as U+200B, U+FEFF or a bidirectional control, a line or paragraph
// separator). The host is empty, an IP address (IPv4 as four decimal numbers, IPv6 also in
// brackets, with a zone) or a host name of ASCII labels (letters, digits, "-", "_") whose last
// label is no number: the system resolver reads such a host as an address in an older form
// ("0127.0.0.1" as 87.0.0.1), or asks the name server for it. The password holds no NUL (a
// client library sends it only up to there). The message names the first field at fault, in the
// order name, host, user name, database, password.
Result<void> validate_connection_texts(std::string_view name, std::string_view host,
                                       const std::optional<std::string>& username,
                                       const std::optional<std::string>& database,
                                       const std::optional<std::string>& password);
// The rule an imported entry must pass: name, type and host not blank, a usable port, then
// validate_connection_texts.
Result<void> validate_data_source_config(const records::ExportDataSource& entry);

asio::awaitable<Result<records::DataSource>> create_data_source(Context ctx,
                                                                records::CreateDataSourceConfig config);
asio::awaitable<Result<records::DataSource>> update_data_source(Context ctx, std::string id,
                                                                records::CreateDataSourceConfig config);

// Refuses while a sync of the id runs or waits, deletes the row, cancels a sync of the id that
// is left (a paused one) and starts run_delete_cleanup.
asio::awaitable<Result<void>> delete_data_source(Context ctx, std::string id);
// Removes the id's cached rows in chunks, then reclaims free pages. Logs, never fails.
asio::awaitable<void> run_delete_cleanup(Context ctx, std::string id);

// Removes the cached Redis key names of a Redis source whose time to live ran out by `now`.
asio::awaitable<Result<records::RedisCleanupResult>> cleanup_expired_redis_keys(
    Context ctx, std::string datasource_id, std::chrono::system_clock::time_point now);

}  // namespace vn::registry
