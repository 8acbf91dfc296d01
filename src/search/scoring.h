#pragma once

// The relevance of one search hit: 0 to 100 from its name, its path and the user's query.

#include <string_view>

namespace vn::search {

// 100 for an equal name, 80..95 for a name prefix, 70..90 for a name containment, 50..60 for a
// path containment, else 0; matching is on the full Unicode lower case, offsets in bytes, all
// arithmetic in 32-bit floats. Pure.
float score_search_match(std::string_view name, std::string_view path, std::string_view query);

}  // namespace vn::search
