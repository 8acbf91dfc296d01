#pragma once

// The data-source export file (also the plain content of a team bundle), its entries, and the
// import options. One reader serves every way a file comes in: a whole text (bundles) and parsed
// values (list files, command arguments) give the same reading errors, apart from the positions
// that only a text has and the duplicate keys that only a text can hold.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "database/connection.h"
#include "json/record.h"
#include "records/detail/long_array.h"

namespace vn::records {

// One saved object of a data source, carried with it.
struct ExportTemplateItem {
  std::string object_type;
  std::string object_name;
  std::string object_path;
  nlohmann::json navigation_metadata;  // any value, null included; must be present when read

  bool operator==(const ExportTemplateItem&) const = default;
};

// One data source as it travels in list files and bundles; absent values are left out when
// written, never `null`.
struct ExportDataSource {
  std::string name;
  std::string type;
  std::string host;
  std::uint32_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> database;
  std::vector<ExportTemplateItem> templates;  // absent reads as empty; `null` fails
  // The stored connection parameters (TLS mode and the like), one text. Only in the object form,
  // after the others, so that a reader that does not know the member passes over it.
  std::optional<std::string> params;

  bool operator==(const ExportDataSource&) const = default;
};

inline constexpr std::string_view kExportFormatVersion = "1.0";

// A list of data sources may be long (a file, a bundle), so its readers reserve its room from a
// guess of its length taken from the text; a text can make the guess no larger than this.
inline constexpr std::size_t kReservedDataSourcesAtMost = 100'000;

struct ExportFile {
  std::string version;
  std::string exported_at;
  std::vector<ExportDataSource> datasources;

  bool operator==(const ExportFile&) const = default;
};

enum class ConflictStrategy : std::uint8_t { skip, overwrite, rename };

struct ImportOptions {
  ConflictStrategy conflict_strategy = ConflictStrategy::skip;
};

// ---- writing

std::string export_file_text(const ExportFile& file);    // compact: bundles
std::string export_file_pretty(const ExportFile& file);  // two-space indentation: JSON export, template

// ---- reading

// A whole text; errors end in " at line L column C". Arrays of a record's values are accepted
// in place of its objects: ExportDataSource may stop before `templates`; a longer array fails
// with "invalid length N, expected fewer elements in array".
Result<ExportFile> read_export_file(std::string_view text);
Result<ExportDataSource> read_export_data_source(std::string_view text);
Result<ExportDataSource> read_export_data_source(const nlohmann::json& value);

// The entries of an imported list, already parsed; the first failing entry fails the list with
// "DATASOURCE_PARSE_FAILED: " and its message.
Result<std::vector<ExportDataSource>> decode_imported_data_sources(
    const std::vector<nlohmann::json>& entries);

// ---- building exports from stored rows

// Columns `name`, `type`, `host`, `port`, `username`, `password`, `database` (`id` is not read).
Result<ExportDataSource> export_record_from_row(const database::Row& row);

// The stored navigation text parsed; text that is not one JSON value (the empty text too) is null.
ExportTemplateItem template_item_from_favourite(std::string object_type, std::string object_name,
                                                std::string object_path, std::string_view navigation_text);

// One row of the export commands' favourites query: `object_type`, `object_name`, `object_path`,
// `navigation_metadata` and the owning data source's name under `datasource_name`.
struct OwnedTemplateItem {
  std::string datasource_name;
  ExportTemplateItem item;
};
Result<OwnedTemplateItem> template_item_from_favourite_row(const database::Row& row);

// Items grouped by their data source's name, each group in query order.
using TemplateGroups = std::map<std::string, std::vector<ExportTemplateItem>>;
TemplateGroups group_templates(std::vector<OwnedTemplateItem> items);

// Gives each record, in order, the group of its exact name; a group is taken once, so of two
// records with one name the first receives it. With `log_bundle`, one info line per record:
// "[Bundle] export ds: name={}, templates={}".
void attach_templates(std::vector<ExportDataSource>& records, TemplateGroups groups, bool log_bundle = false);

}  // namespace vn::records

template <>
struct vn::json::Record<vn::records::ExportTemplateItem> {
  using T = vn::records::ExportTemplateItem;
  static constexpr std::string_view name = "ExportTemplateItem";
  static constexpr auto fields =
      std::tuple{field("objectType", &T::object_type), field("objectName", &T::object_name),
                 field("objectPath", &T::object_path), field("navigationMetadata", &T::navigation_metadata)};
};

template <>
struct vn::json::Codec<std::vector<vn::records::ExportTemplateItem>>
    : vn::records::detail::LongArrayListCodec<vn::records::ExportTemplateItem> {};

template <>
struct vn::json::Record<vn::records::ExportDataSource> {
  using D = vn::records::ExportDataSource;
  static constexpr std::string_view name = "ExportDataSource";
  static constexpr auto fields = std::tuple{
      field("name", &D::name),
      field("type", &D::type),
      field("host", &D::host),
      field("port", &D::port),
      field("username", &D::username, omit_if_none),
      field("password", &D::password, omit_if_none),
      field("database", &D::database, omit_if_none),
      field("templates", &D::templates, omit_if_empty | default_if_absent),
      field("params", &D::params, omit_if_none | member_only),
  };
};

template <>
struct vn::json::Codec<std::vector<vn::records::ExportDataSource>>
    : vn::records::detail::LongArrayListCodec<vn::records::ExportDataSource,
                                              vn::records::kReservedDataSourcesAtMost> {};

template <>
struct vn::json::Record<vn::records::ExportFile> {
  using F = vn::records::ExportFile;
  static constexpr std::string_view name = "ExportFile";
  static constexpr auto fields =
      std::tuple{field("version", &F::version), field("exportedAt", &F::exported_at),
                 field("datasources", &F::datasources)};
};

template <>
struct vn::json::Enum<vn::records::ConflictStrategy> {
  using C = vn::records::ConflictStrategy;
  static constexpr EnumText<C> values[] = {
      {C::skip, "skip"}, {C::overwrite, "overwrite"}, {C::rename, "rename"}};
};

template <>
struct vn::json::Record<vn::records::ImportOptions> {
  static constexpr std::string_view name = "ImportOptions";
  static constexpr auto fields =
      std::tuple{field("conflictStrategy", &vn::records::ImportOptions::conflict_strategy)};
};
