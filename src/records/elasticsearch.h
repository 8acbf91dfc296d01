#pragma once

// Elasticsearch replies, picked out of the server's answers by member name. A member that is
// missing or of another type falls back (empty text, null, 0, empty list). The index list and the
// search answer are read from the answer's text as it lies, member by member, so that a large
// answer never becomes a generic value whole; only a text that is not JSON fails, with the
// reader's error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "json/record.h"

namespace vn::records {

// A server value passed on: its JSON text as the writer writes the generic value ("null" when
// absent), written into a reply as it is.
struct JsonText {
  std::string text = "null";
  bool operator==(const JsonText&) const = default;
};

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
  JsonText source;
  JsonText highlight;
};

struct ElasticsearchSearchResult {
  std::int64_t total = 0;
  std::optional<std::string> total_relation;
  std::vector<ElasticsearchHit> hits;
  std::optional<JsonText> aggregations;  // left out of the JSON when unset
};

// The answer of /_cat/indices?format=json; indices whose name starts with "." are dropped. A
// text that is JSON but no array fails with "the answer is not a JSON array".
Result<std::vector<ElasticsearchIndex>> read_indices_answer(std::string_view answer);
ElasticsearchMapping mapping_from_answer(const nlohmann::json& answer, std::string index_name);
ElasticsearchMapping mapping_from_answer(nlohmann::json&& answer, std::string index_name);
// A search answer; `with_aggregations` for the raw query search only, where a null or missing
// member leaves it unset.
Result<ElasticsearchSearchResult> read_search_answer(std::string_view answer, bool with_aggregations);

}  // namespace vn::records

template <>
struct vn::json::Codec<vn::records::JsonText> {
  static void write(Writer& w, const vn::records::JsonText& v) { w.write_raw(v.text); }
};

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
