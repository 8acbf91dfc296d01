#pragma once

// Favourites: the user's bookmarks on objects of saved data sources. Each command is one
// statement (add: the insert and its re-read) on the local database; nothing is kept in memory.

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "base/result.h"
#include "records/favorite.h"

namespace vn::database {
class DatabaseState;
}

namespace vn::search {

// Newest first.
asio::awaitable<Result<std::vector<records::Favorite>>> get_favorites(const database::DatabaseState* db);
// "Favorite not found after insert (duplicate?)" when the object already is a favourite.
asio::awaitable<Result<records::Favorite>> add_favorite(const database::DatabaseState* db,
                                                        records::AddFavoriteRequest request);
// The booleans tell whether a row was matched.
asio::awaitable<Result<bool>> remove_favorite(const database::DatabaseState* db, std::string id);
asio::awaitable<Result<bool>> remove_favorite_by_path(const database::DatabaseState* db,
                                                      std::string datasource_id, std::string object_type,
                                                      std::string object_path);
asio::awaitable<Result<bool>> is_favorited(const database::DatabaseState* db, std::string datasource_id,
                                           std::string object_type, std::string object_path);
asio::awaitable<Result<bool>> rename_favorite(const database::DatabaseState* db, std::string id,
                                              std::string object_name);
asio::awaitable<Result<bool>> update_favorite(const database::DatabaseState* db,
                                              records::UpdateFavoriteRequest request);

}  // namespace vn::search
