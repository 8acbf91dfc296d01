/*
 * Gives the shapes of two search replies and their JSON keys. MetadataSearchPage carries full
 * SearchResultItem hits with paging data, while SearchSuggestion carries the lighter
 * SuggestionEntry. Each struct has its Record table after the namespace, and a new member has to
 * be listed there as well.
 */
#pragma once

// Search replies: one hit, a page of hits, and the suggestions of the search box.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "records/float32.h"

namespace vn::records {

// The hit carries its data source's name, type and version itself, next to the id. The three
// environment members are separate optionals; nothing here makes them set or empty together.
struct SearchResultItem {
  std::string id;
  std::string name;
  std::string type;  // "redis_key" for a Redis key hit
  std::string datasource_id;
  std::string datasource_type;
  std::string datasource_name;
  std::string datasource_version;
  std::optional<std::string> datasource_environment_id;
  std::optional<std::string> datasource_environment_name;
  std::optional<std::string> datasource_environment_color;
  std::string path;
  nlohmann::json metadata;  // null when the hit has none
  // Optional here, so a hit without a score differs from one scored 0; a SuggestionEntry always
  // has a score.
  std::optional<F32> score;
};

// The default of `limit` below, and so the number a page reports unless its builder sets another;
// it does not itself cut `results`.
inline constexpr std::uint64_t kSearchPageLimit = 100;

// `count` and `has_more` are stored, not worked out from `results`, so code that fills the list
// must set them too; otherwise a full page still says 0 and false.
struct MetadataSearchPage {
  std::vector<SearchResultItem> results;
  std::uint64_t count = 0;
  bool has_more = false;
  std::uint64_t limit = kSearchPageLimit;
};

struct SuggestionEntry {
  std::string name;
  std::string type;
  std::string datasource_name;
  std::string datasource_type;
  std::string path;
  F32 score;
};

struct SearchSuggestion {
  std::vector<SuggestionEntry> suggestions;
};

}  // namespace vn::records

template <>
struct vn::json::Record<vn::records::SearchResultItem> {
  using S = vn::records::SearchResultItem;
  static constexpr std::string_view name = "SearchResultItem";
  static constexpr auto fields = std::tuple{
      field("id", &S::id),
      field("name", &S::name),
      field("type", &S::type),
      field("datasourceId", &S::datasource_id),
      field("datasourceType", &S::datasource_type),
      field("datasourceName", &S::datasource_name),
      field("datasourceVersion", &S::datasource_version),
      field("datasourceEnvironmentId", &S::datasource_environment_id),
      field("datasourceEnvironmentName", &S::datasource_environment_name),
      field("datasourceEnvironmentColor", &S::datasource_environment_color),
      field("path", &S::path),
      field("metadata", &S::metadata),
      field("score", &S::score),
  };
};

template <>
struct vn::json::Record<vn::records::MetadataSearchPage> {
  using P = vn::records::MetadataSearchPage;
  static constexpr std::string_view name = "MetadataSearchPage";
  // `has_more` is snake_case although the hits inside use camelCase keys such as `datasourceId`.
  static constexpr auto fields = std::tuple{field("results", &P::results), field("count", &P::count),
                                            field("has_more", &P::has_more), field("limit", &P::limit)};
};

template <>
struct vn::json::Record<vn::records::SuggestionEntry> {
  using E = vn::records::SuggestionEntry;
  static constexpr std::string_view name = "SuggestionEntry";
  static constexpr auto fields = std::tuple{field("name", &E::name),
                                            field("type", &E::type),
                                            field("datasourceName", &E::datasource_name),
                                            field("datasourceType", &E::datasource_type),
                                            field("path", &E::path),
                                            field("score", &E::score)};
};

template <>
struct vn::json::Record<vn::records::SearchSuggestion> {
  static constexpr std::string_view name = "SearchSuggestion";
  // The list sits under a key, so the reply is an object and not a bare array.
  static constexpr auto fields =
      std::tuple{field("suggestions", &vn::records::SearchSuggestion::suggestions)};
};
