#pragma once

// The two look-ups of a search over the local cache: objects of metadata_objects whose name or
// path matches, and key names of redis_keys that match, each in name order and cut at a limit.
// Values are always bound; the query's own "%" and "_" keep their LIKE meaning (a wildcard, not
// a change of the statement). Names that tie are ordered by path and id (objects) or by id (keys).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "database/connection.h"

namespace vn::search {

struct ObjectHit {
  std::string id;
  std::string name;
  std::string type;
  std::string datasource_id;
  std::string datasource_type;
  std::string datasource_name;
  std::string datasource_version;  // empty when the source has none
  std::optional<std::string> environment_id;
  std::optional<std::string> environment_name;
  std::optional<std::string> environment_color;
  std::string path;
};

struct KeyHit {
  std::string id;
  std::string datasource_id;
  std::int32_t db_index = 0;
  std::string key_name;
  std::string key_type;
  std::int64_t ttl = -1;
  std::string synced_at;
  std::string datasource_name;
  std::string datasource_version;
  std::optional<std::string> environment_id;
  std::optional<std::string> environment_name;
  std::optional<std::string> environment_color;
};

struct CacheQuery {
  bool exact = false;
  std::string value;  // "%query%" for LIKE, the query itself for exact equality
  std::vector<std::string> datasource_types;
  std::vector<std::string> object_types;  // objects only
  std::vector<std::string> datasource_ids;
  std::size_t limit = 200;
};

// The statements as such: every row is looked at.
// `also`: one more fixed condition on the rows (none when empty).
Result<std::vector<ObjectHit>> find_objects_by_statement(database::Connection& c, const CacheQuery& q,
                                                         std::string_view also = {});
Result<std::vector<KeyHit>> find_keys_by_statement(database::Connection& c, const CacheQuery& q);

// Reading the rows of those statements.
Result<ObjectHit> object_hit_from_row(const database::Row& row);
Result<KeyHit> key_hit_from_row(const database::Row& row);

// The select lists and joins, for readers that pick rows by id.
extern const char* const kObjectSelect;
extern const char* const kKeySelect;

// ", ?" lists: "?, ?, ?" for n values (n >= 1), joined by `separator`.
std::string placeholders(std::size_t n, std::string_view separator = ", ");

}  // namespace vn::search
