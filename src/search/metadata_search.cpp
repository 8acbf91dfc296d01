/*
 * Answers the two searches over the local cache by running a job on a database connection, then
 * scoring and sorting what it found. A job that needs the object copy while its first making is
 * under way hands back that copy instead of rows; the coroutine waits for it and runs the same job
 * again. Work that a search only discovers, an outdated copy or expired keys, is spawned
 * separately, so the reply does not wait for it. The flag copies_stopped ties the making of copies
 * in the background to the runtime's stop.
 */
#include "search/metadata_search.h"

#include <algorithm>
#include <atomic>

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "registry/key_expiry.h"
#include "database/database.h"
#include "runtime/spawn.h"
#include "search/cache_lookup.h"
#include "search/local_call.h"
#include "search/object_copy.h"
#include "search/scoring.h"
#include "text/utf8.h"

namespace vn::search {
namespace {

// Each look-up of a full search has its own row limit, so up to 400 hits are scored before the
// page is cut.
constexpr std::size_t kObjectRows = 200;
constexpr std::size_t kKeyRows = 200;
// Ten objects and five keys make at most 15 suggestions, so a caller's limit of 20 still yields no
// more than 15.
constexpr std::size_t kSuggestionObjectRows = 10;
constexpr std::size_t kSuggestionKeyRows = 5;
// Every key binds two parameters, its id and its sync time, so a full chunk binds 200.
constexpr std::size_t kExpiredChunk = 100;

// Set once the runtime stops: a copy being made ends, and no other is begun.
std::atomic<bool> copies_stopped{false};

std::string db_path(std::int32_t db_index) {
  return fmt::format("DB{}", db_index);
}

// Highest score first. The sort must be stable: hits of equal score keep the order of the
// look-ups, with objects ahead of keys because they were added first.
template <class T, class Score>
void stable_sort_by_score(std::vector<T>& items, Score score) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return score(a) > score(b); });
}

// A missing list and an empty one both mean that no filter was given.
bool has(const std::optional<std::vector<std::string>>& list) {
  return list && !list->empty();
}

std::vector<std::string> values(const std::optional<std::vector<std::string>>& list) {
  return list ? *list : std::vector<std::string>{};
}

}  // namespace

asio::awaitable<Result<records::SearchSuggestion>> search_suggestions(const database::DatabaseState* db,
                                                                      std::string query,
                                                                      std::optional<std::uint64_t> limit) {
  const std::string trimmed(text::trim(query));
  // The length counts bytes, not characters: a lone "é" takes two bytes in UTF-8 and is searched,
  // a lone "e" is not.
  if (trimmed.size() < 2) co_return records::SearchSuggestion{};
  struct Found {
    std::vector<ObjectHit> objects;
    std::vector<KeyHit> keys;
    bool outdated_copy = false;
    std::shared_ptr<ObjectCopy> wait_for;  // asked again once this first copy is made
  };
  auto fail = [](const std::string& e) { return errf("Suggestion search failed: {}", e); };
  // The job owns copies of what it needs, since it runs on a database connection while this
  // coroutine is suspended, and it may run more than once.
  auto job = [trimmed, fail](database::Connection& c) -> Result<Found> {
    if (auto pending = first_copy_being_made(c)) return Found{{}, {}, false, std::move(pending)};
    CacheQuery q;
    q.value = fmt::format("%{}%", trimmed);
    q.limit = kSuggestionObjectRows;
    Found found;
    auto objects = lookup_objects(c, q);
    if (!objects) return fail(objects.error());
    q.limit = kSuggestionKeyRows;
    auto keys = lookup_keys(c, q);
    if (!keys) return errf("Redis suggestion search failed: {}", keys.error());
    // The outdated mark is read after the object look-up because that look-up is what sets it.
    return Found{std::move(*objects), std::move(*keys), object_copy_outdated(c), nullptr};
  };
  auto found = co_await on_local_database(db, job, fail);
  // A loop rather than a single retry: the awaited making may fail and another search may begin
  // the next one before this job runs again.
  while (found && found->wait_for) {
    co_await wait_for_object_copy(std::move(found->wait_for));
    found = co_await on_local_database(db, job, fail);
  }
  if (!found) co_return Err{std::move(found).error()};
  if (found->outdated_copy) {
    // Failing to get the pool is ignored here: the suggestions are already found, and the mark
    // stays set for a later search to act on.
    if (auto pool = co_await database::get_db_pool(*db)) {
      auto executor = co_await asio::this_coro::executor;
      runtime::spawn(executor, make_search_copy(*pool));
    }
  }

  records::SearchSuggestion reply;
  for (auto& o : found->objects) {
    // The score must be taken before the name and path are moved into the suggestion on the next
    // lines.
    float score = score_search_match(o.name, o.path, trimmed);
    reply.suggestions.push_back({std::move(o.name), std::move(o.type), std::move(o.datasource_name),
                                 std::move(o.datasource_type), std::move(o.path), score});
  }
  for (auto& k : found->keys) {
    // A key has no path of its own, so its database stands in for one: index 3 gives "DB3", which
    // is scored and shown like an object's path.
    std::string path = db_path(k.db_index);
    float score = score_search_match(k.key_name, path, trimmed);
    reply.suggestions.push_back(
        {std::move(k.key_name), "redis_key", std::move(k.datasource_name), "redis", std::move(path), score});
  }
  stable_sort_by_score(reply.suggestions, [](const records::SuggestionEntry& e) { return e.score.value; });
  // No limit keeps 5, a limit of 0 is raised to 1, and one of 50 is lowered to 20.
  const std::size_t keep = limit ? std::clamp<std::uint64_t>(*limit, 1, 20) : 5;
  if (reply.suggestions.size() > keep) reply.suggestions.resize(keep);
  co_return reply;
}

asio::awaitable<Result<records::MetadataSearchPage>> run_metadata_search(
    const database::DatabaseState* db, std::string query, std::optional<records::SearchFilters> filters,
    UtcClock now) {
  const std::string trimmed(text::trim(query));
  if (trimmed.empty()) co_return records::MetadataSearchPage{};
  // An empty clock would throw when called, so the system clock takes its place.
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  if (db == nullptr) co_return err(database::kDatabaseNotInitialized);
  // The pool is fetched before searching because the background work below needs it; without it
  // the search fails here.
  auto pool = co_await database::get_db_pool(*db);
  if (!pool) co_return Err{std::move(pool).error()};

  const records::SearchFilters f = filters.value_or(records::SearchFilters{});
  const bool exact = f.exact_match.value_or(false);
  log::info(kSearchLogTarget, "[Search] query='{}', exact_match={}", trimmed, exact);

  const auto& types = f.object_types;
  // With no types, or with "table" and "redis_key" together, both look-ups run; "redis_key" alone
  // skips the objects, and "table" alone skips the keys.
  const bool only_keys = types && types->size() == 1 && (*types)[0] == "redis_key";
  const bool search_objects = !only_keys;
  const bool search_keys =
      !has(types) || std::find(types->begin(), types->end(), "redis_key") != types->end();

  CacheQuery q;
  q.exact = exact;
  // An exact search compares the trimmed query as it is; otherwise it becomes a LIKE pattern,
  // "user" giving "%user%".
  q.value = exact ? trimmed : fmt::format("%{}%", trimmed);
  q.datasource_types = values(f.datasource_types);
  q.datasource_ids = values(f.datasource_ids);

  struct Found {
    std::vector<records::SearchResultItem> hits;
    std::vector<ExpiredKey> expired;
    bool outdated_copy = false;
    std::shared_ptr<ObjectCopy> wait_for;  // asked again once this first copy is made
  };
  auto fail = [](const std::string& e) { return errf("Search failed: {}", e); };
  // The lambda is mutable because the two look-ups share its q, each setting its own object types
  // and limit before use.
  auto job = [q, search_objects, search_keys, object_types = values(types), trimmed, now,
              fail](database::Connection& c) mutable -> Result<Found> {
    Found found;
    if (search_objects) {
      // Asked only when objects are wanted, so a search for keys alone never waits for the copy.
      found.wait_for = first_copy_being_made(c);
      if (found.wait_for) return found;
      q.object_types = object_types;
      q.limit = kObjectRows;
      auto objects = lookup_objects(c, q);
      if (!objects) return fail(objects.error());
      found.outdated_copy = object_copy_outdated(c);
      log::info(kSearchLogTarget, "[Search] metadata_objects query returned {} rows", objects->size());
      for (auto& o : *objects) {
        records::SearchResultItem item;
        item.score = score_search_match(o.name, o.path, trimmed);
        item.id = std::move(o.id);
        item.name = std::move(o.name);
        item.type = std::move(o.type);
        item.datasource_id = std::move(o.datasource_id);
        item.datasource_type = std::move(o.datasource_type);
        item.datasource_name = std::move(o.datasource_name);
        item.datasource_version = std::move(o.datasource_version);
        item.datasource_environment_id = std::move(o.environment_id);
        item.datasource_environment_name = std::move(o.environment_name);
        item.datasource_environment_color = std::move(o.environment_color);
        item.path = std::move(o.path);
        item.metadata = nullptr;
        found.hits.push_back(std::move(item));
      }
    }
    if (search_keys) {
      // The type filter names kinds of objects and has no meaning for keys, so it is dropped
      // before the key look-up.
      q.object_types.clear();
      q.limit = kKeyRows;
      auto keys = lookup_keys(c, q);
      if (!keys) return errf("Redis key search failed: {}", keys.error());
      for (auto& k : *keys) {
        if (registry::redis_key_expired(k.ttl, k.synced_at, text::to_epoch_time(now()))) {
          // The sync time goes along with the id so that the deletion can tell this row from one
          // cached again since.
          found.expired.push_back({std::move(k.id), std::move(k.synced_at)});
          continue;
        }
        // The time left is worked out from the sync: a ttl of 300 cached 120 seconds ago leaves
        // 180, never below 0. If the elapsed time is not known, the full ttl is given. A ttl of -1
        // stays -1, and other values leave null.
        nlohmann::json remaining = nullptr;
        if (k.ttl > 0) {
          auto elapsed = registry::seconds_since_sync(k.synced_at, text::to_epoch_time(now()));
          remaining = elapsed ? std::max<std::int64_t>(k.ttl - *elapsed, 0) : k.ttl;
        } else if (k.ttl == -1) {
          remaining = -1;
        }
        records::SearchResultItem item;
        // The path is set first because the score on the next line reads it from the item.
        item.path = db_path(k.db_index);
        item.score = score_search_match(k.key_name, item.path, trimmed);
        item.metadata = nlohmann::json{{"db_index", k.db_index},
                                       {"key_type", k.key_type},
                                       {"synced_at", k.synced_at},
                                       {"ttl", k.ttl},
                                       {"ttl_remaining", std::move(remaining)}};
        item.id = std::move(k.id);
        item.name = std::move(k.key_name);
        item.type = "redis_key";
        item.datasource_id = std::move(k.datasource_id);
        item.datasource_type = "redis";
        item.datasource_name = std::move(k.datasource_name);
        item.datasource_version = std::move(k.datasource_version);
        item.datasource_environment_id = std::move(k.environment_id);
        item.datasource_environment_name = std::move(k.environment_name);
        item.datasource_environment_color = std::move(k.environment_color);
        found.hits.push_back(std::move(item));
      }
    }
    return found;
  };
  // The first copy of a large cache takes a while to make: it is waited for here, off the
  // database's threads, so that searches meanwhile neither hold those threads nor outlast their
  // own stop.
  auto found = co_await registry::on_connection(db, job, fail);
  while (found && found->wait_for) {
    co_await wait_for_object_copy(std::move(found->wait_for));
    found = co_await registry::on_connection(db, job, fail);
  }
  if (!found) co_return Err{std::move(found).error()};

  if (!found->expired.empty()) {
    auto executor = co_await asio::this_coro::executor;
    // The deletion takes over the expired list and its own copy of the pool, so neither depends on
    // this coroutine's lifetime.
    runtime::spawn(executor, delete_expired_redis_keys(std::move(found->expired), *pool));
  }
  if (found->outdated_copy) {
    auto executor = co_await asio::this_coro::executor;
    runtime::spawn(executor, make_search_copy(*pool));
  }

  records::MetadataSearchPage page;
  page.results = std::move(found->hits);
  // Reading the score without a check relies on both loops of the job having set it on every hit.
  stable_sort_by_score(page.results, [](const records::SearchResultItem& i) { return i.score->value; });
  // Must be decided before the cut: 150 hits with a page limit of 100 give has_more as true and a
  // count of 100.
  page.has_more = page.results.size() > records::kSearchPageLimit;
  if (page.has_more) page.results.resize(records::kSearchPageLimit);
  page.count = page.results.size();
  // Counted after the cut, so the log splits the page that is returned, not everything found.
  const auto keys = static_cast<std::size_t>(std::count_if(
      page.results.begin(), page.results.end(), [](const auto& i) { return i.type == "redis_key"; }));
  log::info(kSearchLogTarget, "[Search] total results: {} (metadata_objects={}, redis_keys={})", page.count,
            page.count - keys, keys);
  co_return page;
}

asio::awaitable<void> delete_expired_redis_keys(std::vector<ExpiredKey> keys, database::Pool pool) {
  const std::size_t total = keys.size();
  // 250 keys go out as 0 to 100, 100 to 200 and 200 to 250, each chunk as a statement on a pooled
  // connection.
  for (std::size_t start = 0; start < keys.size(); start += kExpiredChunk) {
    const std::size_t end = std::min(keys.size(), start + kExpiredChunk);
    std::vector<ExpiredKey> chunk(std::make_move_iterator(keys.begin() + static_cast<std::ptrdiff_t>(start)),
                                  std::make_move_iterator(keys.begin() + static_cast<std::ptrdiff_t>(end)));
    // The chunk is moved into the job, which keeps the strings alive for as long as the job
    // itself.
    auto job = [chunk = std::move(chunk)](database::Connection& c) -> Result<void> {
      std::string where;
      // Only placeholders go into the statement's text: two keys give "(id = ? AND synced_at = ?)
      // OR (id = ? AND synced_at = ?)".
      for (std::size_t i = 0; i < chunk.size(); ++i)
        where += i == 0 ? "(id = ? AND synced_at = ?)" : " OR (id = ? AND synced_at = ?)";
      auto stmt = VN_TRY(c.prepare(fmt::format("DELETE FROM redis_keys WHERE {}", where)));
      std::vector<database::Param> params;
      params.reserve(chunk.size() * 2);
      // The values must follow the placeholders' order, id and then sync time for each key,
      // because binding goes by position.
      for (const auto& k : chunk) {
        params.emplace_back(k.id);
        params.emplace_back(k.synced_at);
      }
      VN_TRY(stmt.bind_all(params));
      VN_TRY(stmt.run());
      return ok();
    };
    (void)co_await database::with_pool_connection(pool, std::move(job));
  }
  log::info(kSearchLogTarget, "[Search] Cleaned up {} expired Redis keys", total);
}

asio::awaitable<void> make_search_copy(database::Pool pool) {
  if (copies_stopped.load()) co_return;
  // The flag is passed by address, so a stop that comes after the check above still reaches a
  // making already under way.
  auto job = [](database::Connection& c) { return refresh_object_copy(c, &copies_stopped); };
  auto made = co_await database::with_pool_connection(std::move(pool), std::move(job));
  // A making that fails once the stop is set is expected, so it is not logged as a warning.
  if (!made && !copies_stopped.load())
    log::warn(kSearchLogTarget, "[Search] Failed to make the search copy: {}", made.error());
}

void stop_search_copies() {
  // Nothing here sets the flag back, so the stop holds for the rest of the process.
  copies_stopped.store(true);
}

}  // namespace vn::search
