#pragma once

// Large deletes of the metadata cache in bounded passes, so one delete of millions of rows
// neither holds the write lock for long nor starves the other tasks.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "database/pool.h"

namespace vn::registry {

inline constexpr std::int64_t kChunkDeleteLimit = 50'000;

// Deletes the rows of `table` matching `condition` (fixed SQL of the caller, `?` bound to
// `values` in order) at most `limit` rows per statement, yielding between passes, until a pass
// deletes nothing. Fails with "Failed to delete from {table}: {error}"; earlier passes stay done.
asio::awaitable<Result<void>> chunk_delete(database::Pool pool, std::string table, std::string condition,
                                           std::vector<std::string> values,
                                           std::int64_t limit = kChunkDeleteLimit);

// The same passes on one connection, inside a blocking call of the caller's (each pass its own
// statement, so the write lock is let go between passes).
Result<void> chunk_delete_on(database::Connection& c, const std::string& table, const std::string& condition,
                             const std::vector<std::string>& values, std::int64_t limit = kChunkDeleteLimit);

}  // namespace vn::registry
