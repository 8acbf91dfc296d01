/*
 * Runs each look-up on the copy obtained for the connection, passing that connection and the query
 * along.
 */
#include "search/cache_lookup.h"

#include "search/key_copy.h"
#include "search/object_copy.h"

namespace vn::search {

Result<std::vector<ObjectHit>> lookup_objects(database::Connection& c, const CacheQuery& q) {
  return find_objects_in_copy(*object_copy_for(c), c, q);
}

Result<std::vector<KeyHit>> lookup_keys(database::Connection& c, const CacheQuery& q) {
  return find_keys_in_copy(*key_copy_for(c), c, q);
}

}  // namespace vn::search
