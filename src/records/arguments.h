#pragma once

// The record arguments of commands, decoded with json::from_value from the parsed argument
// object (object or array form, unknown keys skipped, type errors while the members are walked
// in ascending key order, then the first missing key in declared order). The command boundary
// wraps a failure as "invalid args `{}` for command `{}`: {}".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace vn::records {

// The argument `config` of create_data_source, update_data_source and test_connection_with_config.
// Texts are kept exactly as sent; `port` is any u32, its usability is the commands' to judge.
struct CreateDataSourceConfig {
  std::string name;
  std::string type;
  std::string host;
  std::uint32_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> database;
  std::optional<std::string> environment_id;
  std::optional<std::string> params;  // one text, never a nested value

  bool operator==(const CreateDataSourceConfig&) const = default;
};

// The argument `config` of update_auto_sync_config.
struct AutoSyncConfig {
  bool full_sync_enabled = false;
  std::string full_sync_time;
  std::uint32_t retry_count = 0;

  bool operator==(const AutoSyncConfig&) const = default;
};

// The optional argument `filters` of search_metadata; absent lists and null lists are alike.
struct SearchFilters {
  std::optional<std::vector<std::string>> datasource_types;
  std::optional<std::vector<std::string>> object_types;
  std::optional<std::vector<std::string>> datasource_ids;
  std::optional<std::vector<std::string>> versions;
  std::optional<bool> exact_match;  // absent reads as false

  bool operator==(const SearchFilters&) const = default;
};

// The argument `format` of export_data_sources and generate_import_template.
enum class ExportFormat : std::uint8_t { json, csv };

}  // namespace vn::records

template <>
struct vn::json::Record<vn::records::CreateDataSourceConfig> {
  using C = vn::records::CreateDataSourceConfig;
  static constexpr std::string_view name = "CreateDataSourceConfig";
  static constexpr auto fields = std::tuple{
      field("name", &C::name),         field("type", &C::type),
      field("host", &C::host),         field("port", &C::port),
      field("username", &C::username), field("password", &C::password),
      field("database", &C::database), field("environmentId", &C::environment_id),
      field("params", &C::params),
  };
};

template <>
struct vn::json::Record<vn::records::AutoSyncConfig> {
  using A = vn::records::AutoSyncConfig;
  static constexpr std::string_view name = "AutoSyncConfig";
  static constexpr auto fields =
      std::tuple{field("fullSyncEnabled", &A::full_sync_enabled), field("fullSyncTime", &A::full_sync_time),
                 field("retryCount", &A::retry_count)};
};

template <>
struct vn::json::Record<vn::records::SearchFilters> {
  using S = vn::records::SearchFilters;
  static constexpr std::string_view name = "SearchFilters";
  static constexpr auto fields =
      std::tuple{field("datasourceTypes", &S::datasource_types), field("objectTypes", &S::object_types),
                 field("datasourceIds", &S::datasource_ids), field("versions", &S::versions),
                 field("exactMatch", &S::exact_match)};
};

template <>
struct vn::json::Enum<vn::records::ExportFormat> {
  using F = vn::records::ExportFormat;
  static constexpr EnumText<F> values[] = {{F::json, "json"}, {F::csv, "csv"}};
};
