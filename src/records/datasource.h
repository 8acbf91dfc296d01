#pragma once

// Saved data sources and environments: the rows of `datasources` and `environments`, the records
// the front end sees, and their JSON forms. A DataSource never carries the password; only
// DataSourceWithPassword does, and it has no JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "database/connection.h"
#include "json/record.h"

namespace vn::records {

inline constexpr std::string_view kDatasourceLogTarget = "varnitude_lib::commands::datasource";

enum class DataSourceStatus : std::uint8_t { connected, disconnected, error, unknown };
enum class VersionCompatibility : std::uint8_t { supported, unsupported, unknown };

// Exact, case-sensitive texts; anything else (the empty text included) is `unknown`.
DataSourceStatus parse_data_source_status(std::string_view text) noexcept;
VersionCompatibility parse_version_compatibility(std::string_view text) noexcept;
// The lower-case text, as stored in the column and written in JSON.
std::string_view status_text(DataSourceStatus status) noexcept;
std::string_view compatibility_text(VersionCompatibility compatibility) noexcept;

// One `datasources` row without the password, one field per column, in decoding order.
struct DataSourceRow {
  std::string id;
  std::string name;
  std::string type;
  std::string host;
  std::uint32_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> database;
  std::optional<std::string> version;
  std::string version_compatibility;
  std::string status;
  std::optional<std::string> environment_id;
  std::optional<std::string> last_sync_time;
  std::optional<std::string> last_sync_status;
  std::optional<std::string> last_sync_message;
  std::optional<std::int64_t> last_sync_duration_ms;
  std::int32_t auto_sync_enabled = 0;
  std::int32_t auto_sync_retry_count = 0;
  std::int32_t auto_sync_retry_attempt = 0;
  std::int32_t full_sync_enabled = 0;
  std::string full_sync_time;
  std::int32_t incremental_sync_enabled = 0;
  std::int32_t incremental_interval = 0;
  std::optional<std::string> last_full_sync_time;
  std::optional<std::string> last_incremental_sync_time;
  std::optional<std::string> last_health_check_time;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> params;
};

struct DataSourceRowWithPassword {
  DataSourceRow row;
  std::optional<std::string> password;
};

// One saved data source as every data-source command answers it (camelCase keys, 28 members).
struct DataSource {
  std::string id;
  std::string name;
  std::string type;
  std::string host;
  std::uint32_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> database;
  std::optional<std::string> version;
  VersionCompatibility version_compatibility = VersionCompatibility::unknown;
  DataSourceStatus status = DataSourceStatus::unknown;
  std::optional<std::string> environment_id;
  std::optional<std::string> last_sync_time;
  std::optional<std::string> last_sync_status;
  std::optional<std::string> last_sync_message;
  std::optional<std::uint64_t> last_sync_duration_ms;
  bool auto_sync_enabled = false;
  std::uint32_t auto_sync_retry_count = 0;
  std::uint32_t auto_sync_retry_attempt = 0;
  bool full_sync_enabled = false;
  std::string full_sync_time;
  std::optional<std::string> last_full_sync_time;
  bool incremental_sync_enabled = false;
  std::uint32_t incremental_interval = 0;
  std::optional<std::string> last_incremental_sync_time;
  std::optional<std::string> last_health_check_time;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> params;  // the stored text, never a nested object

  bool operator==(const DataSource&) const = default;
};

struct DataSourceWithPassword {
  DataSource source;
  std::optional<std::string> password;
};

struct EnvironmentRow {
  std::string id;
  std::string name;
  std::string color;
  std::int32_t is_preset = 0;
  std::int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;
};

struct Environment {
  std::string id;
  std::string name;
  std::string color;
  bool is_preset = false;
  std::int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Environment&) const = default;
};

// The 28 columns a DataSource is decoded from, in decoding order; `password`, when read, comes
// right after `username`.
std::string_view data_source_columns(bool with_password);

// ---- column kinds, shared by every row decoder of this layer

// TEXT holding valid UTF-8; NULL reads as the empty text. Other storage classes fail.
Result<std::string> text_column(const database::Row& row, std::string_view column);
// The same, NULL reading as absent.
Result<std::optional<std::string>> optional_text_column(const database::Row& row, std::string_view column);

// ---- decoders: by column name, the first failing column names itself in the error

// `port` must be an INTEGER from 0 to 4294967295; a stored value outside that range fails the
// row rather than being reinterpreted.
Result<DataSourceRow> data_source_from_row(const database::Row& row);
// 29 columns: the 28 above and `password`.
Result<DataSourceRowWithPassword> data_source_with_password_from_row(const database::Row& row);
Result<EnvironmentRow> environment_from_row(const database::Row& row);

DataSource into_data_source(DataSourceRow row);
DataSourceWithPassword into_data_source_with_password(DataSourceRowWithPassword row);
Environment into_environment(EnvironmentRow row);

// A whole list read: every row that decodes, in order. A row that fails is left out and logged
// (warn, target varnitude_lib::commands::datasource) with its id and the decode error, so one bad
// stored row does not hide every other data source.
std::vector<DataSource> data_sources_from_rows(const std::vector<database::Row>& rows);
// The warning every reader of the list writes for a row it leaves out: "Skipped stored data
// source {id}: {error}".
void log_skipped_data_source(const database::Row& row, std::string_view error);

// ---- JSON replies

std::string data_source_json(const DataSource& source);
// The object, or `null`.
std::string optional_data_source_json(const std::optional<DataSource>& source);
std::string data_source_list_json(const std::vector<DataSource>& sources);
std::string environment_json(const Environment& environment);
std::string environment_list_json(const std::vector<Environment>& environments);

}  // namespace vn::records

template <>
struct vn::json::Enum<vn::records::DataSourceStatus> {
  using S = vn::records::DataSourceStatus;
  static constexpr EnumText<S> values[] = {{S::connected, "connected"},
                                           {S::disconnected, "disconnected"},
                                           {S::error, "error"},
                                           {S::unknown, "unknown"}};
};

template <>
struct vn::json::Enum<vn::records::VersionCompatibility> {
  using V = vn::records::VersionCompatibility;
  static constexpr EnumText<V> values[] = {
      {V::supported, "supported"}, {V::unsupported, "unsupported"}, {V::unknown, "unknown"}};
};

template <>
struct vn::json::Record<vn::records::DataSource> {
  using D = vn::records::DataSource;
  static constexpr std::string_view name = "DataSource";
  static constexpr auto fields = std::tuple{
      field("id", &D::id),
      field("name", &D::name),
      field("type", &D::type),
      field("host", &D::host),
      field("port", &D::port),
      field("username", &D::username),
      field("database", &D::database),
      field("version", &D::version),
      field("versionCompatibility", &D::version_compatibility),
      field("status", &D::status),
      field("environmentId", &D::environment_id),
      field("lastSyncTime", &D::last_sync_time),
      field("lastSyncStatus", &D::last_sync_status),
      field("lastSyncMessage", &D::last_sync_message),
      field("lastSyncDurationMs", &D::last_sync_duration_ms),
      field("autoSyncEnabled", &D::auto_sync_enabled),
      field("autoSyncRetryCount", &D::auto_sync_retry_count),
      field("autoSyncRetryAttempt", &D::auto_sync_retry_attempt),
      field("fullSyncEnabled", &D::full_sync_enabled),
      field("fullSyncTime", &D::full_sync_time),
      field("lastFullSyncTime", &D::last_full_sync_time),
      field("incrementalSyncEnabled", &D::incremental_sync_enabled),
      field("incrementalInterval", &D::incremental_interval),
      field("lastIncrementalSyncTime", &D::last_incremental_sync_time),
      field("lastHealthCheckTime", &D::last_health_check_time),
      field("createdAt", &D::created_at),
      field("updatedAt", &D::updated_at),
      field("params", &D::params),
  };
};

template <>
struct vn::json::Record<vn::records::Environment> {
  using E = vn::records::Environment;
  static constexpr std::string_view name = "Environment";
  static constexpr auto fields = std::tuple{field("id", &E::id),
                                            field("name", &E::name),
                                            field("color", &E::color),
                                            field("isPreset", &E::is_preset),
                                            field("sortOrder", &E::sort_order),
                                            field("createdAt", &E::created_at),
                                            field("updatedAt", &E::updated_at)};
};
