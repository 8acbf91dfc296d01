#pragma once

// A compact copy, in memory, of the cached Redis key names in name order, for the key look-up
// of a search (the statement walks every key for a rare query). Keys are written in place, so
// the copy is held against the file's own change counter, read on a private connection: it is
// used only while nobody has committed anything since it was made; after a change the statement
// answers, and the copy is made again once the file has been quiet between two searches.

#include <memory>
#include <vector>

#include "base/result.h"
#include "database/connection.h"
#include "search/cache_queries.h"

namespace vn::search {

class KeyCopy;

std::shared_ptr<KeyCopy> key_copy_for(database::Connection& c);

// The rows the key statement would answer for q (same rows, same order, same cut).
Result<std::vector<KeyHit>> find_keys_in_copy(KeyCopy& copy, database::Connection& c, const CacheQuery& q);

}  // namespace vn::search
