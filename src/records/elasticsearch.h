#pragma once

// Elasticsearch replies, picked out of the server's parsed answers by member name. A member that
// is missing or of another type falls back (empty text, null, 0, empty list); building never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace vn::records {

struct ElasticsearchIndex {
  std::string name;
  std::optional<std::string> health;
  std::optional<std::string> status;
  std::optional<std::string> docs_count;
  std::optional<std::string> store_size;
  bool operator==(const ElasticsearchIndex&) const = default;
};

struct ElasticsearchMapping {
  std::string index_name;
  nlohmann::json mappings;
};

struct ElasticsearchHit {
  std::string index;
  std::string id;
  std::optional<double> score;
  nlohmann::json source;
  nlohmann::json highlight;
};

struct ElasticsearchSearchResult {
  std::int64_t total = 0;
  std::optional<std::string> total_relation;
  std::vector<ElasticsearchHit> hits;
  std::optional<nlohmann::json> aggregations;  // left out of the JSON when unset
};

// The answer of /_cat/indices?format=json; indices whose name starts with "." are dropped.
std::vector<ElasticsearchIndex> indices_from_answer(const nlohmann::json& answer);
ElasticsearchMapping mapping_from_answer(const nlohmann::json& answer, std::string index_name);
ElasticsearchHit hit_from_element(const nlohmann::json& element);
// `with_aggregations` for the raw query search only; a null or missing member leaves it unset.
ElasticsearchSearchResult search_result_from_answer(const nlohmann::json& answer, bool with_aggregations);
// The same, moving `_source`, `highlight` and `aggregations` out of the answer instead of copying.
ElasticsearchSearchResult search_result_from_answer(nlohmann::json&& answer, bool with_aggregations);
ElasticsearchMapping mapping_from_answer(nlohmann::json&& answer, std::string index_name);

}  // namespace vn::records

template <>
struct vn::json::Record<vn::records::ElasticsearchIndex> {
  using I = vn::records::ElasticsearchIndex;
  static constexpr std::string_view name = "ElasticsearchIndex";
  static constexpr auto fields =
      std::tuple{field("name", &I::name), field("health", &I::health), field("status", &I::status),
                 field("docs_count", &I::docs_count), field("store_size", &I::store_size)};
};

template <>
struct vn::json::Record<vn::records::ElasticsearchMapping> {
  using M = vn::records::ElasticsearchMapping;
  static constexpr std::string_view name = "ElasticsearchMapping";
  static constexpr auto fields =
      std::tuple{field("index_name", &M::index_name), field("mappings", &M::mappings)};
};

template <>
struct vn::json::Record<vn::records::ElasticsearchHit> {
  using H = vn::records::ElasticsearchHit;
  static constexpr std::string_view name = "ElasticsearchHit";
  static constexpr auto fields =
      std::tuple{field("index", &H::index), field("id", &H::id), field("score", &H::score),
                 field("source", &H::source), field("highlight", &H::highlight)};
};

template <>
struct vn::json::Record<vn::records::ElasticsearchSearchResult> {
  using S = vn::records::ElasticsearchSearchResult;
  static constexpr std::string_view name = "ElasticsearchSearchResult";
  static constexpr auto fields =
      std::tuple{field("total", &S::total), field("total_relation", &S::total_relation),
                 field("hits", &S::hits), field("aggregations", &S::aggregations, omit_if_none)};
};
