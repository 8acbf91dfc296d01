#pragma once

// Environments: the named, coloured groups data sources belong to. Five presets come from the
// schema steps and can be neither changed nor deleted.

#include <asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "records/datasource.h"

namespace vn::database {
class DatabaseState;
}

namespace vn::search {

// Ascending sort order.
asio::awaitable<Result<std::vector<records::Environment>>> get_environments(
    const database::DatabaseState* db);
// `now` stamps both times ("%Y-%m-%d %H:%M:%S", UTC).
asio::awaitable<Result<records::Environment>> create_environment(const database::DatabaseState* db,
                                                                 std::string name, std::string color,
                                                                 std::chrono::system_clock::time_point now);
asio::awaitable<Result<records::Environment>> update_environment(const database::DatabaseState* db,
                                                                 std::string id, std::string name,
                                                                 std::string color,
                                                                 std::chrono::system_clock::time_point now);
asio::awaitable<Result<void>> delete_environment(const database::DatabaseState* db, std::string id);

}  // namespace vn::search
