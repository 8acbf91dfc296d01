#pragma once

// Favourites: the row of the favourites query, the record the front end sees, the add and update
// requests, and the stored navigation text. All keys are snake_case.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "database/connection.h"
#include "json/record.h"

namespace vn::records {

// The 13 columns of the favourites query (favorites f joined with datasources ds and left-joined
// with environments e), read by name.
struct FavoriteRow {
  std::string id;
  std::string datasource_id;
  std::string datasource_type;
  std::string object_type;
  std::string object_name;
  std::string object_path;
  std::string navigation_metadata;  // the stored text
  std::string created_at;
  std::string updated_at;
  std::string datasource_name;
  std::optional<std::string> datasource_environment_id;
  std::optional<std::string> datasource_environment_name;
  std::optional<std::string> datasource_environment_color;
};

struct Favorite {
  std::string id;
  std::string datasource_id;
  std::string datasource_type;
  std::string datasource_name;
  std::optional<std::string> datasource_environment_id;
  std::optional<std::string> datasource_environment_name;
  std::optional<std::string> datasource_environment_color;
  std::string object_type;
  std::string object_name;
  std::string object_path;
  nlohmann::json navigation_metadata;  // parsed; null when the stored text is not JSON
  std::string created_at;
  std::string updated_at;

  bool operator==(const Favorite&) const = default;
};

struct AddFavoriteRequest {
  std::string datasource_id;
  std::string datasource_type;
  std::string object_type;
  std::string object_name;
  std::string object_path;
  nlohmann::json navigation_metadata;  // required; `null` counts as present
};

struct UpdateFavoriteRequest {
  std::string id;
  std::string object_name;
  std::string object_path;
  nlohmann::json navigation_metadata;
};

// Required texts: a value that is neither TEXT nor NULL fails the row, NULL reads as empty.
Result<FavoriteRow> favorite_from_row(const database::Row& row);
Favorite favorite_from_favorite_row(FavoriteRow row);
// Strict as the favourites list is: the first failing row fails the whole list.
Result<std::vector<Favorite>> favorites_from_rows(const std::vector<database::Row>& rows);

// The stored text as one JSON value (white space around it allowed); null on any error.
nlohmann::json parse_navigation_text(std::string_view text);
// The text stored in the column: compact, object members in ascending byte order, null as "null".
std::string navigation_text(const nlohmann::json& value);

std::string favorite_json(const Favorite& favorite);
std::string favorite_list_json(const std::vector<Favorite>& favorites);

}  // namespace vn::records

template <>
struct vn::json::Record<vn::records::Favorite> {
  using F = vn::records::Favorite;
  static constexpr std::string_view name = "Favorite";
  static constexpr auto fields = std::tuple{
      field("id", &F::id),
      field("datasource_id", &F::datasource_id),
      field("datasource_type", &F::datasource_type),
      field("datasource_name", &F::datasource_name),
      field("datasource_environment_id", &F::datasource_environment_id),
      field("datasource_environment_name", &F::datasource_environment_name),
      field("datasource_environment_color", &F::datasource_environment_color),
      field("object_type", &F::object_type),
      field("object_name", &F::object_name),
      field("object_path", &F::object_path),
      field("navigation_metadata", &F::navigation_metadata),
      field("created_at", &F::created_at),
      field("updated_at", &F::updated_at),
  };
};

template <>
struct vn::json::Record<vn::records::AddFavoriteRequest> {
  using A = vn::records::AddFavoriteRequest;
  static constexpr std::string_view name = "AddFavoriteRequest";
  static constexpr auto fields = std::tuple{
      field("datasource_id", &A::datasource_id), field("datasource_type", &A::datasource_type),
      field("object_type", &A::object_type),     field("object_name", &A::object_name),
      field("object_path", &A::object_path),     field("navigation_metadata", &A::navigation_metadata),
  };
};

template <>
struct vn::json::Record<vn::records::UpdateFavoriteRequest> {
  using U = vn::records::UpdateFavoriteRequest;
  static constexpr std::string_view name = "UpdateFavoriteRequest";
  static constexpr auto fields = std::tuple{field("id", &U::id), field("object_name", &U::object_name),
                                            field("object_path", &U::object_path),
                                            field("navigation_metadata", &U::navigation_metadata)};
};
