#pragma once

// Counts over the local database: saved data sources by kind, cached objects by type and by
// their source's kind, and cached Redis key names.

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "records/results.h"

namespace vn::database {
class DatabaseState;
}

namespace vn::search {

asio::awaitable<Result<records::SystemStats>> get_system_stats(const database::DatabaseState* db);

}  // namespace vn::search
