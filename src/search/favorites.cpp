/*
 * Reads and changes the favorites table through jobs run by on_local_database. The two reads that
 * return whole favourites share one joined SELECT, which adds the data source's name and its
 * environment to each row. Removing, renaming and updating differ only in their SQL and values, so
 * they pass both to changed_rows, which binds the values in order and reports whether a row was
 * matched. A statement that matches nothing is a false result there, not an error.
 */
#include "search/favorites.h"

#include "registry/context.h"
#include "search/local_call.h"

namespace vn::search {
namespace {

// The inner join leaves out a favourite whose data source has no row, while the left join keeps
// one whose data source has no environment and gives NULL for the environment's name and colour.
// The text ends in a newline, so callers append ORDER BY or WHERE directly.
constexpr std::string_view kJoined =
    "SELECT f.id, f.datasource_id, f.datasource_type, f.object_type, f.object_name,\n"
    "f.object_path, f.navigation_metadata, f.created_at, f.updated_at,\n"
    "ds.name as datasource_name,\n"
    "ds.environment_id as datasource_environment_id,\n"
    "e.name as datasource_environment_name,\n"
    "e.color as datasource_environment_color\n"
    "FROM favorites f\n"
    "JOIN datasources ds ON f.datasource_id = ds.id\n"
    "LEFT JOIN environments e ON ds.environment_id = e.id\n";

// Builds the error wording for one command: prefix "Failed to add favorite" and cause "x" give
// "Failed to add favorite: x". The function returned keeps only a view of the prefix, so the text
// must outlive it; the callers here pass string literals.
auto failing(std::string_view prefix) {
  return [prefix](const std::string& e) { return errf("{}: {}", prefix, e); };
}

// One changing statement; true when it matched a row.
asio::awaitable<Result<bool>> changed_rows(const database::DatabaseState* db, std::string sql,
                                           std::vector<std::string> values, std::string_view failure) {
  auto fail = failing(failure);
  // SQL and values move into the job, because it runs after this coroutine has been suspended and
  // must not depend on the caller's strings.
  auto job = [sql = std::move(sql), values = std::move(values),
              fail](database::Connection& c) -> Result<bool> {
    // Gathers the failures of preparing, binding and running into one result, so that a single
    // check below adds the prefix to whichever occurred.
    auto run = [&]() -> Result<std::int64_t> {
      auto stmt = VN_TRY(c.prepare(sql));
      std::vector<database::Param> params(values.begin(), values.end());
      VN_TRY(stmt.bind_all(params));
      return stmt.run();
    }();
    if (!run) return fail(run.error());
    return *run != 0;
  };
  co_return co_await on_local_database(db, std::move(job), fail);
}

}  // namespace

asio::awaitable<Result<std::vector<records::Favorite>>> get_favorites(const database::DatabaseState* db) {
  auto fail = failing("Failed to fetch favorites");
  auto job = [fail](database::Connection& c) -> Result<std::vector<records::Favorite>> {
    auto rows = c.fetch_all(fmt::format("{}ORDER BY f.created_at DESC", kJoined));
    if (!rows) return fail(rows.error());
    // Decodes the rows as one batch: a decoding error replaces the list.
    auto list = records::favorites_from_rows(*rows);
    if (!list) return fail(list.error());
    return list;
  };
  co_return co_await on_local_database(db, std::move(job), fail);
}

asio::awaitable<Result<records::Favorite>> add_favorite(const database::DatabaseState* db,
                                                        records::AddFavoriteRequest request) {
  auto fail = failing("Failed to add favorite");
  auto job = [r = std::move(request), fail](database::Connection& c) -> Result<records::Favorite> {
    // The id is made here rather than by the database, so the re-read below can ask for exactly
    // the row this call tried to insert.
    const std::string id = registry::new_uuid();
    const std::string navigation = records::navigation_text(r.navigation_metadata);
    // OR IGNORE makes a uniqueness conflict skip the insert without an error, so success here does
    // not prove that a row was written. created_at is not listed and takes the column's default.
    auto inserted = c.execute(
        "INSERT OR IGNORE INTO favorites (id, datasource_id, datasource_type, object_type, object_name, "
        "object_path, navigation_metadata, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
        {id, r.datasource_id, r.datasource_type, r.object_type, r.object_name, r.object_path, navigation});
    if (!inserted) return fail(inserted.error());
    // This look-up tells an insert from a skipped one: after a conflict the older row has another
    // id, so nothing is found under the new one. It also supplies the joined data source and
    // environment fields that the request lacks.
    auto row = c.fetch_optional(fmt::format("{}WHERE f.id = ?", kJoined), {id});
    if (!row) return errf("Failed to fetch favorite: {}", row.error());
    // An empty optional means the query worked but found no row, which is a different message from
    // the failed query above.
    if (!*row) return err("Favorite not found after insert (duplicate?)");
    auto decoded = records::favorite_from_row(**row);
    if (!decoded) return errf("Failed to fetch favorite: {}", decoded.error());
    return records::favorite_from_favorite_row(std::move(decoded).value());
  };
  co_return co_await on_local_database(db, std::move(job), fail);
}

asio::awaitable<Result<bool>> remove_favorite(const database::DatabaseState* db, std::string id) {
  // Not a coroutine itself: it returns the awaitable of changed_rows, which takes its strings by
  // value, so nothing refers to this function's parameters once it has returned. The same holds
  // for the other callers of changed_rows.
  return changed_rows(db, "DELETE FROM favorites WHERE id = ?", {std::move(id)}, "Failed to remove favorite");
}

asio::awaitable<Result<bool>> remove_favorite_by_path(const database::DatabaseState* db,
                                                      std::string datasource_id, std::string object_type,
                                                      std::string object_path) {
  // Matches on the object instead of the favourite's id, for callers that know only what was
  // bookmarked. The three conditions are the ones is_favorited counts by, so both speak of the
  // same rows.
  return changed_rows(db,
                      "DELETE FROM favorites WHERE datasource_id = ? AND object_type = ? AND object_path = ?",
                      {std::move(datasource_id), std::move(object_type), std::move(object_path)},
                      "Failed to remove favorite");
}

asio::awaitable<Result<bool>> is_favorited(const database::DatabaseState* db, std::string datasource_id,
                                           std::string object_type, std::string object_path) {
  auto fail = failing("Failed to check favorite");
  auto job = [ds = std::move(datasource_id), type = std::move(object_type), path = std::move(object_path),
              fail](database::Connection& c) -> Result<bool> {
    auto count = c.fetch_one_int(
        "SELECT COUNT(*) FROM favorites WHERE datasource_id = ? AND object_type = ? AND object_path = ?",
        {ds, type, path});
    if (!count) return fail(count.error());
    return *count > 0;
  };
  co_return co_await on_local_database(db, std::move(job), fail);
}

asio::awaitable<Result<bool>> rename_favorite(const database::DatabaseState* db, std::string id,
                                              std::string object_name) {
  // The values follow the placeholders, not the parameters: the new name comes first and the id
  // last.
  return changed_rows(db, "UPDATE favorites SET object_name = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                      {std::move(object_name), std::move(id)}, "Failed to rename favorite");
}

asio::awaitable<Result<bool>> update_favorite(const database::DatabaseState* db,
                                              records::UpdateFavoriteRequest request) {
  // Turned into text before the request's other fields are moved out below. Only name, path and
  // navigation change; the data source and object type stay as stored.
  std::string navigation = records::navigation_text(request.navigation_metadata);
  return changed_rows(db,
                      "UPDATE favorites SET object_name = ?, object_path = ?, navigation_metadata = ?, "
                      "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                      {std::move(request.object_name), std::move(request.object_path), std::move(navigation),
                       std::move(request.id)},
                      "Failed to update favorite");
}

}  // namespace vn::search
