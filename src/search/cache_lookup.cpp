#include "search/cache_lookup.h"

namespace vn::search {

Result<std::vector<ObjectHit>> lookup_objects(database::Connection& c, const CacheQuery& q) {
  return find_objects_by_statement(c, q);
}

Result<std::vector<KeyHit>> lookup_keys(database::Connection& c, const CacheQuery& q) {
  return find_keys_by_statement(c, q);
}

}  // namespace vn::search
