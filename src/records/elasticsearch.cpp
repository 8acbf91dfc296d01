#include "records/elasticsearch.h"

#include <limits>
#include <utility>

namespace vn::records {

namespace {

const nlohmann::json* member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json& value, std::string_view name) {
  const auto* m = member(value, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::int64_t total_of(const nlohmann::json* t) {
  if (!t) return 0;
  const nlohmann::json* v = t->is_object() ? member(*t, "value") : t;
  if (!v) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(u)
               : 0;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return 0;
}

}  // namespace

std::vector<ElasticsearchIndex> indices_from_answer(const nlohmann::json& answer) {
  std::vector<ElasticsearchIndex> out;
  if (!answer.is_array()) return out;
  for (const auto& element : answer) {
    ElasticsearchIndex index;
    index.name = string_member(element, "index").value_or("");
    if (!index.name.empty() && index.name.front() == '.') continue;
    index.health = string_member(element, "health");
    index.status = string_member(element, "status");
    index.docs_count = string_member(element, "docs.count");
    index.store_size = string_member(element, "store.size");
    out.push_back(std::move(index));
  }
  return out;
}

ElasticsearchMapping mapping_from_answer(const nlohmann::json& answer, std::string index_name) {
  ElasticsearchMapping m;
  if (const auto* index = member(answer, index_name)) {
    if (const auto* mappings = member(*index, "mappings")) m.mappings = *mappings;
  }
  m.index_name = std::move(index_name);
  return m;
}

ElasticsearchHit hit_from_element(const nlohmann::json& element) {
  ElasticsearchHit h;
  h.index = string_member(element, "_index").value_or("");
  h.id = string_member(element, "_id").value_or("");
  if (const auto* score = member(element, "_score"); score && score->is_number())
    h.score = score->get<double>();
  if (const auto* source = member(element, "_source")) h.source = *source;
  if (const auto* highlight = member(element, "highlight")) h.highlight = *highlight;
  return h;
}

ElasticsearchSearchResult search_result_from_answer(const nlohmann::json& answer, bool with_aggregations) {
  ElasticsearchSearchResult r;
  const nlohmann::json* hits = member(answer, "hits");
  const nlohmann::json* total = hits ? member(*hits, "total") : nullptr;
  r.total = total_of(total);
  if (total) r.total_relation = string_member(*total, "relation");
  if (const auto* list = hits ? member(*hits, "hits") : nullptr; list && list->is_array()) {
    r.hits.reserve(list->size());
    for (const auto& element : *list) r.hits.push_back(hit_from_element(element));
  }
  if (with_aggregations) {
    if (const auto* aggregations = member(answer, "aggregations"); aggregations && !aggregations->is_null()) {
      r.aggregations = *aggregations;
    }
  }
  return r;
}

namespace {

nlohmann::json* member(nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

ElasticsearchHit hit_from_element(nlohmann::json&& element) {
  ElasticsearchHit h;
  h.index = string_member(element, "_index").value_or("");
  h.id = string_member(element, "_id").value_or("");
  if (const auto* score = member(element, "_score"); score && score->is_number())
    h.score = score->get<double>();
  if (auto* source = member(element, "_source")) h.source = std::move(*source);
  if (auto* highlight = member(element, "highlight")) h.highlight = std::move(*highlight);
  return h;
}

}  // namespace

ElasticsearchSearchResult search_result_from_answer(nlohmann::json&& answer, bool with_aggregations) {
  ElasticsearchSearchResult r;
  nlohmann::json* hits = member(answer, "hits");
  const nlohmann::json* total = hits ? member(std::as_const(*hits), "total") : nullptr;
  r.total = total_of(total);
  if (total) r.total_relation = string_member(*total, "relation");
  if (auto* list = hits ? member(*hits, "hits") : nullptr; list && list->is_array()) {
    r.hits.reserve(list->size());
    for (auto& element : *list) r.hits.push_back(hit_from_element(std::move(element)));
  }
  if (with_aggregations) {
    if (auto* aggregations = member(answer, "aggregations"); aggregations && !aggregations->is_null()) {
      r.aggregations = std::move(*aggregations);
    }
  }
  return r;
}

ElasticsearchMapping mapping_from_answer(nlohmann::json&& answer, std::string index_name) {
  ElasticsearchMapping m;
  if (auto* index = member(answer, index_name)) {
    if (auto* mappings = member(*index, "mappings")) m.mappings = std::move(*mappings);
  }
  m.index_name = std::move(index_name);
  return m;
}

}  // namespace vn::records
