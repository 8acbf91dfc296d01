/*
 * Turns export records into JSON text and back, and builds them from database rows. Whole texts go
 * through one reader template, while values already parsed go through json::from_value. For an
 * export, data source rows become records and favourite rows become items tagged with their
 * owner's name; the items are grouped by that name and the groups are then moved onto the matching
 * records. The functions share no state, so the caller carries each result to the next step.
 */
#include "records/export_file.h"

#include <limits>

#include "json/reader.h"
#include "log/log.h"
#include "records/datasource.h"
#include "records/favorite.h"

namespace vn::records {

std::string export_file_text(const ExportFile& file) {
  return json::to_text(file);
}

std::string export_file_pretty(const ExportFile& file) {
  return json::to_pretty(file);
}

namespace {

template <class T>
Result<T> read_whole(std::string_view text) {
  json::Reader reader(text);
  T out{};
  VN_TRY(detail::read_record(reader, out));
  // The record ends before the text may, so this check is what makes a complete record followed by
  // more text an error.
  VN_TRY(reader.end());
  return out;
}

}  // namespace

Result<ExportFile> read_export_file(std::string_view text) {
  return read_whole<ExportFile>(text);
}

Result<ExportDataSource> read_export_data_source(std::string_view text) {
  return read_whole<ExportDataSource>(text);
}

Result<ExportDataSource> read_export_data_source(const nlohmann::json& value) {
  return json::from_value<ExportDataSource>(value);
}

Result<std::vector<ExportDataSource>> decode_imported_data_sources(
    const std::vector<nlohmann::json>& entries) {
  std::vector<ExportDataSource> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    auto decoded = json::from_value<ExportDataSource>(entry);
    // Returning here drops the entries decoded so far: the caller gets the whole list or none of
    // it.
    if (!decoded) return errf("DATASOURCE_PARSE_FAILED: {}", decoded.error());
    out.push_back(std::move(decoded).value());
  }
  return out;
}

Result<ExportDataSource> export_record_from_row(const database::Row& row) {
  ExportDataSource r;
  r.name = VN_TRY(text_column(row, "name"));
  r.type = VN_TRY(text_column(row, "type"));
  r.host = VN_TRY(text_column(row, "host"));
  const std::int64_t port = VN_TRY(row.int64("port"));
  // The check must come before the narrowing cast, which would turn -1 into 4294967295 and
  // 4294967296 into 0 without an error. The bound is that of the 32-bit field, so 70000 passes.
  if (port < 0 || port > std::numeric_limits<std::uint32_t>::max()) {
    return errf("error occurred while decoding column \"port\": value {} out of range for a port", port);
  }
  r.port = static_cast<std::uint32_t>(port);
  r.username = VN_TRY(optional_text_column(row, "username"));
  r.password = VN_TRY(optional_text_column(row, "password"));
  r.database = VN_TRY(optional_text_column(row, "database"));
  return r;
}

ExportTemplateItem template_item_from_favourite(std::string object_type, std::string object_name,
                                                std::string object_path, std::string_view navigation_text) {
  return {std::move(object_type), std::move(object_name), std::move(object_path),
          parse_navigation_text(navigation_text)};
}

Result<OwnedTemplateItem> template_item_from_favourite_row(const database::Row& row) {
  OwnedTemplateItem out;
  std::string object_type = VN_TRY(row.text("object_type"));
  std::string object_name = VN_TRY(row.text("object_name"));
  std::string object_path = VN_TRY(row.text("object_path"));
  const std::string navigation = VN_TRY(row.text("navigation_metadata"));
  out.datasource_name = VN_TRY(row.text("datasource_name"));
  // A column that cannot be read fails the row, but navigation text that is not JSON does not: the
  // item then carries null.
  out.item = template_item_from_favourite(std::move(object_type), std::move(object_name),
                                          std::move(object_path), navigation);
  return out;
}

TemplateGroups group_templates(std::vector<OwnedTemplateItem> items) {
  TemplateGroups groups;
  // operator[] creates a group at the first item of its name, so a data source without items has
  // no group at all.
  for (auto& owned : items) groups[std::move(owned.datasource_name)].push_back(std::move(owned.item));
  return groups;
}

void attach_templates(std::vector<ExportDataSource>& records, TemplateGroups groups, bool log_bundle) {
  for (auto& record : records) {
    // extract takes the group out of the map, or gives an empty node when the name has none, and
    // the record then keeps the templates it had. With two records named "a" and one group "a" of
    // 3 items, the first gets all 3 and the second is left as it was. Groups that match no record
    // are discarded with the map.
    if (auto node = groups.extract(record.name)) record.templates = std::move(node.mapped());
    if (log_bundle) {
      log::info(kDatasourceLogTarget, "[Bundle] export ds: name={}, templates={}", record.name,
                record.templates.size());
    }
  }
}

}  // namespace vn::records
