/*
 * Decodes stored data source and environment rows, converts them into the records given to
 * callers, and writes those as JSON. A row passes through two stages: the *_from_row functions
 * read the columns and may fail, then the into_* functions turn stored texts and integers into
 * enums and booleans and cannot report an error. data_source_columns supplies the select list that
 * the decoder relies on. Reading a list tolerates bad rows: they are logged and left out.
 */
#include "records/datasource.h"

#include <limits>
#include <utility>

#include "log/log.h"
#include "text/utf8.h"

namespace vn::records {

namespace {

Err bad_utf8(std::string_view column) {
  return errf("error occurred while decoding column \"{}\": invalid utf-8 sequence", column);
}

}  // namespace

// The match is exact, so "Connected" or an empty text is unknown. An unexpected stored status
// therefore never makes a row fail.
DataSourceStatus parse_data_source_status(std::string_view text) noexcept {
  if (text == "connected") return DataSourceStatus::connected;
  if (text == "disconnected") return DataSourceStatus::disconnected;
  if (text == "error") return DataSourceStatus::error;
  return DataSourceStatus::unknown;
}

VersionCompatibility parse_version_compatibility(std::string_view text) noexcept {
  if (text == "supported") return VersionCompatibility::supported;
  if (text == "unsupported") return VersionCompatibility::unsupported;
  return VersionCompatibility::unknown;
}

// The inverse of parse_data_source_status. The switch has no default, which lets a compiler warn
// when an enumerator is added; the return after it also covers values outside the enum.
std::string_view status_text(DataSourceStatus status) noexcept {
  switch (status) {
    case DataSourceStatus::connected:
      return "connected";
    case DataSourceStatus::disconnected:
      return "disconnected";
    case DataSourceStatus::error:
      return "error";
    case DataSourceStatus::unknown:
      break;
  }
  return "unknown";
}

std::string_view compatibility_text(VersionCompatibility compatibility) noexcept {
  switch (compatibility) {
    case VersionCompatibility::supported:
      return "supported";
    case VersionCompatibility::unsupported:
      return "unsupported";
    case VersionCompatibility::unknown:
      break;
  }
  return "unknown";
}

// An absent value is a success holding nullopt; only a failed read or bytes that are not UTF-8
// give an error. The check keeps invalid text out of the records that are later written as JSON.
Result<std::optional<std::string>> optional_text_column(const database::Row& row, std::string_view column) {
  std::optional<std::string> value = VN_TRY(row.optional_text(column));
  if (value && !text::is_valid_utf8(*value)) return bad_utf8(column);
  return value;
}

// An absent value becomes the empty text, so a null in one of the columns read this way does not
// reject the row.
Result<std::string> text_column(const database::Row& row, std::string_view column) {
  std::optional<std::string> value = VN_TRY(optional_text_column(row, column));
  return value ? std::move(*value) : std::string();
}

std::string_view data_source_columns(bool with_password) {
// The macro argument must be a string literal, because adjacent literals are joined at compile
// time. Both lists thus come from one text and differ only in "password, ", whose trailing comma
// and space belong to the argument. A column read by decode_data_source has to be named here as
// well.
#define VN_DATASOURCE_COLUMNS(PASSWORD)                                                                  \
  "id, name, type, host, port, username, " PASSWORD                                                      \
  "database, version, version_compatibility, status, environment_id, last_sync_time, last_sync_status, " \
  "last_sync_message, last_sync_duration_ms, auto_sync_enabled, auto_sync_retry_count, "                 \
  "auto_sync_retry_attempt, full_sync_enabled, full_sync_time, incremental_sync_enabled, "               \
  "incremental_interval, last_full_sync_time, last_incremental_sync_time, last_health_check_time, "      \
  "created_at, updated_at, params"
  static constexpr std::string_view kWithout = VN_DATASOURCE_COLUMNS("");
  static constexpr std::string_view kWith = VN_DATASOURCE_COLUMNS("password, ");
#undef VN_DATASOURCE_COLUMNS
  // Both views refer to string literals, so the result stays valid for the whole run.
  return with_password ? kWith : kWithout;
}

namespace {

Result<std::uint32_t> port_column(const database::Row& row) {
  const std::int64_t value = VN_TRY(row.int64("port"));
  // Checked before the cast, which would otherwise wrap: -1 would become 4294967295. The limit is
  // that of the 32-bit type, so 70000 passes here.
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    return errf("error occurred while decoding column \"port\": value {} out of range for a port", value);
  }
  return static_cast<std::uint32_t>(value);
}

// Columns in the decoding order; `password` is read right after `username` when asked for.
Result<DataSourceRow> decode_data_source(const database::Row& row, std::optional<std::string>* password) {
  DataSourceRow r;
  // VN_TRY leaves at the first column that fails, so with several bad columns the order of these
  // lines decides which error is reported.
  r.id = VN_TRY(text_column(row, "id"));
  r.name = VN_TRY(text_column(row, "name"));
  r.type = VN_TRY(text_column(row, "type"));
  r.host = VN_TRY(text_column(row, "host"));
  r.port = VN_TRY(port_column(row));
  r.username = VN_TRY(optional_text_column(row, "username"));
  // With a null pointer the column is not touched, so rows selected without a password decode
  // without error.
  if (password) *password = VN_TRY(optional_text_column(row, "password"));
  r.database = VN_TRY(optional_text_column(row, "database"));
  r.version = VN_TRY(optional_text_column(row, "version"));
  r.version_compatibility = VN_TRY(text_column(row, "version_compatibility"));
  r.status = VN_TRY(text_column(row, "status"));
  r.environment_id = VN_TRY(optional_text_column(row, "environment_id"));
  r.last_sync_time = VN_TRY(optional_text_column(row, "last_sync_time"));
  r.last_sync_status = VN_TRY(optional_text_column(row, "last_sync_status"));
  r.last_sync_message = VN_TRY(optional_text_column(row, "last_sync_message"));
  // Read as optional, unlike the counters and flags below, so a source with no recorded duration
  // stays distinct from one with duration 0.
  r.last_sync_duration_ms = VN_TRY(row.optional_int64("last_sync_duration_ms"));
  r.auto_sync_enabled = VN_TRY(row.int32("auto_sync_enabled"));
  r.auto_sync_retry_count = VN_TRY(row.int32("auto_sync_retry_count"));
  r.auto_sync_retry_attempt = VN_TRY(row.int32("auto_sync_retry_attempt"));
  r.full_sync_enabled = VN_TRY(row.int32("full_sync_enabled"));
  r.full_sync_time = VN_TRY(text_column(row, "full_sync_time"));
  r.incremental_sync_enabled = VN_TRY(row.int32("incremental_sync_enabled"));
  r.incremental_interval = VN_TRY(row.int32("incremental_interval"));
  r.last_full_sync_time = VN_TRY(optional_text_column(row, "last_full_sync_time"));
  r.last_incremental_sync_time = VN_TRY(optional_text_column(row, "last_incremental_sync_time"));
  r.last_health_check_time = VN_TRY(optional_text_column(row, "last_health_check_time"));
  r.created_at = VN_TRY(text_column(row, "created_at"));
  r.updated_at = VN_TRY(text_column(row, "updated_at"));
  r.params = VN_TRY(optional_text_column(row, "params"));
  return r;
}

}  // namespace

// Fits rows selected with data_source_columns(false); a password column, if present, is not read.
Result<DataSourceRow> data_source_from_row(const database::Row& row) {
  return decode_data_source(row, nullptr);
}

// Needs a row selected with data_source_columns(true), since the password column is read by name.
Result<DataSourceRowWithPassword> data_source_with_password_from_row(const database::Row& row) {
  DataSourceRowWithPassword out;
  // The password is written straight into out while the other columns are still being decoded. If
  // a later column fails, out is dropped together with it and the caller sees only the error.
  out.row = VN_TRY(decode_data_source(row, &out.password));
  return out;
}

// is_preset stays an integer at this stage; into_environment turns it into a boolean.
Result<EnvironmentRow> environment_from_row(const database::Row& row) {
  EnvironmentRow r;
  r.id = VN_TRY(text_column(row, "id"));
  r.name = VN_TRY(text_column(row, "name"));
  r.color = VN_TRY(text_column(row, "color"));
  r.is_preset = VN_TRY(row.int32("is_preset"));
  r.sort_order = VN_TRY(row.int32("sort_order"));
  r.created_at = VN_TRY(text_column(row, "created_at"));
  r.updated_at = VN_TRY(text_column(row, "updated_at"));
  return r;
}

// Takes the row by value so that its texts can be moved rather than copied; a caller that is done
// with its row should pass it with std::move.
DataSource into_data_source(DataSourceRow row) {
  DataSource d;
  d.id = std::move(row.id);
  d.name = std::move(row.name);
  d.type = std::move(row.type);
  d.host = std::move(row.host);
  d.port = row.port;
  d.username = std::move(row.username);
  d.database = std::move(row.database);
  d.version = std::move(row.version);
  // Stored texts become enums here and not during decoding, so an unrecognised one yields unknown
  // instead of an error.
  d.version_compatibility = parse_version_compatibility(row.version_compatibility);
  d.status = parse_data_source_status(row.status);
  d.environment_id = std::move(row.environment_id);
  d.last_sync_time = std::move(row.last_sync_time);
  d.last_sync_status = std::move(row.last_sync_status);
  d.last_sync_message = std::move(row.last_sync_message);
  if (row.last_sync_duration_ms)
    d.last_sync_duration_ms = static_cast<std::uint64_t>(*row.last_sync_duration_ms);
  // Any non-zero integer counts as enabled, so 2 reads as true just like 1.
  d.auto_sync_enabled = row.auto_sync_enabled != 0;
  d.auto_sync_retry_count = static_cast<std::uint32_t>(row.auto_sync_retry_count);
  d.auto_sync_retry_attempt = static_cast<std::uint32_t>(row.auto_sync_retry_attempt);
  d.full_sync_enabled = row.full_sync_enabled != 0;
  d.full_sync_time = std::move(row.full_sync_time);
  d.last_full_sync_time = std::move(row.last_full_sync_time);
  d.incremental_sync_enabled = row.incremental_sync_enabled != 0;
  d.incremental_interval = static_cast<std::uint32_t>(row.incremental_interval);
  d.last_incremental_sync_time = std::move(row.last_incremental_sync_time);
  d.last_health_check_time = std::move(row.last_health_check_time);
  d.created_at = std::move(row.created_at);
  d.updated_at = std::move(row.updated_at);
  d.params = std::move(row.params);
  return d;
}

DataSourceWithPassword into_data_source_with_password(DataSourceRowWithPassword row) {
  // Row and password are separate members, so moving the first leaves the second intact.
  return {into_data_source(std::move(row.row)), std::move(row.password)};
}

Environment into_environment(EnvironmentRow row) {
  // The values are matched to the members of Environment by position, so this list must be changed
  // together with that struct.
  return {std::move(row.id), std::move(row.name),       std::move(row.color),     row.is_preset != 0,
          row.sort_order,    std::move(row.created_at), std::move(row.updated_at)};
}

// One undecodable row does not cost the caller the whole list: it is logged and skipped. The
// result can therefore be shorter than the input, and the order of the remaining rows is kept.
std::vector<DataSource> data_sources_from_rows(const std::vector<database::Row>& rows) {
  std::vector<DataSource> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto decoded = data_source_from_row(row);
    if (decoded) {
      out.push_back(into_data_source(std::move(decoded).value()));
      continue;
    }
    log_skipped_data_source(row, decoded.error());
  }
  return out;
}

void log_skipped_data_source(const database::Row& row, std::string_view error) {
  // The id names the row for whoever repairs it; it may itself be what failed.
  auto id = row.optional_text("id");
  // Two tests are needed: the first asks whether the read succeeded, the second whether a value is
  // present. The id is read without the UTF-8 check and shown in lossy form, so an id rejected for
  // bad bytes can still be recognised in the log.
  const std::string shown = id && *id ? text::to_utf8_lossy(**id) : std::string("(unreadable id)");
  log::warn(kDatasourceLogTarget, "Skipped stored data source {}: {}", shown, error);
}

std::string data_source_json(const DataSource& source) {
  return json::to_text(source);
}

std::string optional_data_source_json(const std::optional<DataSource>& source) {
  return json::to_text(source);
}

// Rows skipped by data_sources_from_rows are not in the vector and so leave no trace in this text;
// the log is where they can be found.
std::string data_source_list_json(const std::vector<DataSource>& sources) {
  return json::to_text(sources);
}

std::string environment_json(const Environment& environment) {
  return json::to_text(environment);
}

std::string environment_list_json(const std::vector<Environment>& environments) {
  return json::to_text(environments);
}

}  // namespace vn::records
