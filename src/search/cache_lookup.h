#pragma once

// The look-ups a search runs; see cache_queries.h for what they answer.

#include "search/cache_queries.h"

namespace vn::search {

Result<std::vector<ObjectHit>> lookup_objects(database::Connection& c, const CacheQuery& q);
Result<std::vector<KeyHit>> lookup_keys(database::Connection& c, const CacheQuery& q);

}  // namespace vn::search
