#include "search/scoring.h"

#include <algorithm>
#include <string>

#include "text/case.h"

namespace vn::search {

// Built with floating-point contraction off, so every product and sum rounds to a float in the
// order written and the scores are the same on every machine.
float score_search_match(std::string_view name, std::string_view path, std::string_view query) {
  const std::string n = text::to_lower(name);
  const std::string p = text::to_lower(path);
  const std::string q = text::to_lower(query);
  const float name_len = static_cast<float>(name.size());
  const float query_len = static_cast<float>(query.size());
  const float path_len = static_cast<float>(path.size());
  // The lengths are those of the texts as given, while matching uses their lower case, whose
  // length may differ (Ω, İ); the ratio is held at 1 so no score leaves its range.
  const auto length_ratio = [&] { return std::min(query_len / name_len, 1.0f); };

  float name_score = 0.0f;
  if (n == q) {
    name_score = 100.0f;
  } else if (n.starts_with(q)) {
    name_score = length_ratio() * 15.0f + 80.0f;
  } else if (auto i = n.find(q); i != std::string::npos) {
    const float offset = static_cast<float>(i);
    name_score = length_ratio() * 10.0f + ((1.0f - std::min(offset / name_len, 0.5f)) * 20.0f + 60.0f);
  }

  float path_score = 0.0f;
  if (auto j = p.find(q); j != std::string::npos) {
    const float offset = static_cast<float>(j);
    path_score = (1.0f - std::min(offset / std::max(path_len, 1.0f), 0.5f)) * 20.0f + 40.0f;
  }
  return std::max(name_score, path_score);
}

}  // namespace vn::search
