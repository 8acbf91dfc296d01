#pragma once

// Search over the local cache: the suggestions of the search box and the full metadata search,
// and the background removal of the cached Redis key names a search found expired.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "database/pool.h"
#include "records/arguments.h"
#include "records/search.h"

namespace vn::database {
class DatabaseState;
}

namespace vn::search {

inline constexpr std::string_view kSearchLogTarget = "varnitude_lib::commands::search";

using UtcClock = std::function<std::chrono::system_clock::time_point()>;

// At most `limit` suggestions (none: 5; clamped to 1..20), the best first; a query shorter than
// 2 bytes once trimmed answers an empty list without the database.
asio::awaitable<Result<records::SearchSuggestion>> search_suggestions(const database::DatabaseState* db,
                                                                      std::string query,
                                                                      std::optional<std::uint64_t> limit);

// At most 100 hits, the best first. `now` (UTC) decides which cached keys have expired; the
// expired ones are left out and removed by a detached delete_expired_redis_keys.
asio::awaitable<Result<records::MetadataSearchPage>> run_metadata_search(
    const database::DatabaseState* db, std::string query, std::optional<records::SearchFilters> filters,
    UtcClock now = {});

// A key the search found expired, with the time it was cached at.
struct ExpiredKey {
  std::string id;
  std::string synced_at;
};

// Deletes the keys in chunks of 100, each key only while its row still holds the time the search
// saw (a sync that cached it again meanwhile keeps it). Failing chunks are skipped; logs how many
// keys it was given.
asio::awaitable<void> delete_expired_redis_keys(std::vector<ExpiredKey> keys, database::Pool pool);

// Makes the search's copy of the cached objects on a pooled connection, off the caller's way:
// once at start, so the first search finds it made, and after a look-up found it outdated.
asio::awaitable<void> make_search_copy(database::Pool pool);

// Ends a copy being made and begins no other: the runtime is stopping.
void stop_search_copies();

}  // namespace vn::search
