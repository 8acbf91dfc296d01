#pragma once

// Moving the local database to another folder while the application runs.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "database/database.h"

namespace vn::platform {
class Paths;
}

namespace vn::database {

// Opens a fresh pool on `data.db` in `folder` (none: the data folder) and puts it into the
// slot; the handle it replaces is released (its holders keep working on their file). When
// the state was never initialised the new pool is opened and released again.
// Removes the copies that relocations into `folder` left behind when they were cut short (the
// process ended mid-copy): only those of processes no longer running, never a live one's.
void remove_stale_copies(const std::filesystem::path& folder);

asio::awaitable<Result<void>> reconnect_database(DatabaseState& state, const platform::Paths& paths,
                                                 std::optional<std::string> folder);

// The command `migrate_database`: `new_dir` is the folder from the front end (empty text: the
// data folder), absolute. Copies the database there as one consistent, verified copy,
// records the folder as `cache_directory` and switches the application to the copy. On any
// failure the previous pool is back in the slot and the original file is untouched.
asio::awaitable<Result<void>> migrate_database(DatabaseState& state, const platform::Paths& paths,
                                               std::string new_dir);

}  // namespace vn::database
