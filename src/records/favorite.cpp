/*
 * Reads rows of the favourites query, converts them to the record that is sent out, and writes
 * that record as JSON. The work is split in two: favorite_from_row may fail on a column, while
 * favorite_from_favorite_row reports no error and only moves the texts and parses the navigation
 * text. The last of these is stored as text and held as a JSON value, with one function for each
 * direction.
 */
#include "records/favorite.h"

#include <utility>

#include "json/reader.h"
#include "json/writer.h"

namespace vn::records {

Result<FavoriteRow> favorite_from_row(const database::Row& row) {
  FavoriteRow r;
  r.id = VN_TRY(row.text("id"));
  r.datasource_id = VN_TRY(row.text("datasource_id"));
  r.datasource_type = VN_TRY(row.text("datasource_type"));
  r.object_type = VN_TRY(row.text("object_type"));
  r.object_name = VN_TRY(row.text("object_name"));
  r.object_path = VN_TRY(row.text("object_path"));
  r.navigation_metadata = VN_TRY(row.text("navigation_metadata"));
  r.created_at = VN_TRY(row.text("created_at"));
  r.updated_at = VN_TRY(row.text("updated_at"));
  r.datasource_name = VN_TRY(row.text("datasource_name"));
  // The environment comes from a left join, so a data source without one has NULL in these three
  // columns; they are read as optional to keep that apart from an empty text.
  r.datasource_environment_id = VN_TRY(row.optional_text("datasource_environment_id"));
  r.datasource_environment_name = VN_TRY(row.optional_text("datasource_environment_name"));
  r.datasource_environment_color = VN_TRY(row.optional_text("datasource_environment_color"));
  return r;
}

Favorite favorite_from_favorite_row(FavoriteRow row) {
  Favorite f;
  f.id = std::move(row.id);
  f.datasource_id = std::move(row.datasource_id);
  f.datasource_type = std::move(row.datasource_type);
  f.datasource_name = std::move(row.datasource_name);
  f.datasource_environment_id = std::move(row.datasource_environment_id);
  f.datasource_environment_name = std::move(row.datasource_environment_name);
  f.datasource_environment_color = std::move(row.datasource_environment_color);
  f.object_type = std::move(row.object_type);
  f.object_name = std::move(row.object_name);
  f.object_path = std::move(row.object_path);
  f.navigation_metadata = parse_navigation_text(row.navigation_metadata);
  f.created_at = std::move(row.created_at);
  f.updated_at = std::move(row.updated_at);
  return f;
}

Result<std::vector<Favorite>> favorites_from_rows(const std::vector<database::Row>& rows) {
  std::vector<Favorite> out;
  out.reserve(rows.size());
  // VN_TRY leaves the whole function at a failing row, so the favourites already converted are
  // dropped.
  for (const auto& row : rows) out.push_back(favorite_from_favorite_row(VN_TRY(favorite_from_row(row))));
  return out;
}

nlohmann::json parse_navigation_text(std::string_view text) {
  auto parsed = json::parse(text);
  // The parse error is dropped, so broken text such as "{a" and the stored text "null" give the
  // same value and cannot be told apart afterwards.
  if (!parsed) return nullptr;
  return std::move(parsed).value();
}

// Does not restore the exact text that parse_navigation_text read: spacing and member order may
// change, and "{a", read as null, is written as "null".
std::string navigation_text(const nlohmann::json& value) {
  json::Writer writer;
  writer.write_value(value);
  return writer.take();
}

std::string favorite_json(const Favorite& favorite) {
  return json::to_text(favorite);
}

std::string favorite_list_json(const std::vector<Favorite>& favorites) {
  return json::to_text(favorites);
}

}  // namespace vn::records
