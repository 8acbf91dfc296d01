#pragma once

// Background-work reports: the progress of one metadata sync, the result of a health probe, and
// the progress of one Redis key mirroring. Every key is always written; absent values are null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace vn::records {

enum class SyncStatus : std::uint8_t { queued, in_progress, paused, cancelled, completed, failed };

struct SyncProgress {
  std::string datasource_id;
  std::string datasource_name;
  std::string datasource_type;
  SyncStatus status = SyncStatus::queued;
  std::optional<std::string> current_database;
  std::optional<std::string> current_table;
  std::uint32_t databases_synced = 0;
  std::uint32_t tables_synced = 0;
  std::uint32_t total_databases = 0;
  std::uint32_t total_tables = 0;
  std::optional<std::string> error_message;
  std::string start_time;  // RFC 3339, UTC, "+00:00"
  std::optional<std::string> end_time;
  std::optional<std::uint64_t> duration_ms;  // unsigned: whole milliseconds
  bool can_pause = false;
  bool can_resume = false;
  bool can_cancel = false;

  bool operator==(const SyncProgress&) const = default;
};

// Whole milliseconds from `start_time` to `end_time` (both RFC 3339), truncated toward zero;
// nullopt when either does not read back. An end before the start (the wall clock stepped back)
// counts as 0, since the field cannot hold a negative span.
std::optional<std::uint64_t> sync_duration_ms(std::string_view start_time, std::string_view end_time);

struct DatasourceHealthEvent {
  std::string id;
  std::string status;  // "connected", "error" or "disconnected"
  std::string checked_at;

  bool operator==(const DatasourceHealthEvent&) const = default;
};

// The periodic check's payload: one element per source, members `id`, `status`, `checked_at`.
std::string health_event_payload(const std::vector<DatasourceHealthEvent>& events);
// The creation check's payload: an array of one element written as a generic object, so its
// members come in ascending name order (`checked_at`, `id`, `status`).
std::string created_health_event_payload(const DatasourceHealthEvent& event);

struct RedisSyncProgress {
  std::string datasource_id;
  std::string datasource_name;
  std::string status;  // free text: "in_progress", "completed", "failed"
  std::int32_t current_db = 0;
  std::int32_t total_dbs = 0;
  std::int32_t keys_synced = 0;
  std::optional<std::string> error_message;
};

std::string sync_progress_json(const SyncProgress& progress);
std::string optional_sync_progress_json(const std::optional<SyncProgress>& progress);
std::string sync_progress_list_json(const std::vector<SyncProgress>& progress);

}  // namespace vn::records

template <>
struct vn::json::Enum<vn::records::SyncStatus> {
  using S = vn::records::SyncStatus;
  static constexpr EnumText<S> values[] = {{S::queued, "queued"},       {S::in_progress, "in_progress"},
                                           {S::paused, "paused"},       {S::cancelled, "cancelled"},
                                           {S::completed, "completed"}, {S::failed, "failed"}};
};

template <>
struct vn::json::Record<vn::records::SyncProgress> {
  using P = vn::records::SyncProgress;
  static constexpr std::string_view name = "SyncProgress";
  static constexpr auto fields = std::tuple{
      field("datasource_id", &P::datasource_id),
      field("datasource_name", &P::datasource_name),
      field("datasource_type", &P::datasource_type),
      field("status", &P::status),
      field("current_database", &P::current_database),
      field("current_table", &P::current_table),
      field("databases_synced", &P::databases_synced),
      field("tables_synced", &P::tables_synced),
      field("total_databases", &P::total_databases),
      field("total_tables", &P::total_tables),
      field("error_message", &P::error_message),
      field("start_time", &P::start_time),
      field("end_time", &P::end_time),
      field("duration_ms", &P::duration_ms),
      field("can_pause", &P::can_pause),
      field("can_resume", &P::can_resume),
      field("can_cancel", &P::can_cancel),
  };
};

template <>
struct vn::json::Record<vn::records::DatasourceHealthEvent> {
  using H = vn::records::DatasourceHealthEvent;
  static constexpr std::string_view name = "DatasourceHealthEvent";
  static constexpr auto fields =
      std::tuple{field("id", &H::id), field("status", &H::status), field("checked_at", &H::checked_at)};
};

template <>
struct vn::json::Record<vn::records::RedisSyncProgress> {
  using R = vn::records::RedisSyncProgress;
  static constexpr std::string_view name = "RedisSyncProgress";
  static constexpr auto fields = std::tuple{field("datasource_id", &R::datasource_id),
                                            field("datasource_name", &R::datasource_name),
                                            field("status", &R::status),
                                            field("current_db", &R::current_db),
                                            field("total_dbs", &R::total_dbs),
                                            field("keys_synced", &R::keys_synced),
                                            field("error_message", &R::error_message)};
};
