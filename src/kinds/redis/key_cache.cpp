/*
 * Keeps the rows of redis_keys in step with what a run has read. The coroutines taking a SyncRun
 * wrap a plain function on a connection into a write attempt and hand it to run_write_attempts;
 * the plain functions work inside the caller's transaction. Rows are written under the run's batch
 * id first, and the sweeps then delete by that id or by database number, so a sweep belongs after
 * the last write it covers. None of the writing functions takes the source's turn itself: the
 * caller holds it across the whole sequence.
 */
#include "kinds/redis/key_cache.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "kinds/redis/key_rows.h"
#include "sync/run_services.h"
#include "text/time.h"

namespace vn::redis {

namespace {

// Rows a statement: small enough that preparing it costs little, large enough that stepping
// it is few calls. One statement of this size serves every full chunk of a write.
constexpr std::size_t kRowsPerStatement = std::min<std::size_t>(500, query::kRedisKeyRowsPerStatement);

// One set of turns for the whole process, so that runs started from different places queue on the
// same source id.
const runtime::KeyedTurns& writer_turns() {
  // Never destroyed: turns may end during exit.
  static const runtime::KeyedTurns* turns = new runtime::KeyedTurns();
  return *turns;
}

}  // namespace

// The caller must keep the returned value until its last sweep: dropping it at once ends the turn
// before anything is written.
asio::awaitable<KeyWriterTurn> wait_for_key_writer_turn(std::string datasource_id) {
  co_return co_await writer_turns().wait_for(std::move(datasource_id));
}

std::size_t key_writers_of(std::string_view datasource_id) {
  return writer_turns().users(datasource_id);
}

// Cuts the entries into chunks of at most 500 rows and runs one upsert a chunk, with a second
// statement only where the upsert left a row alone. It stops at the first failure; chunks already
// run are left to the caller's transaction.
Result<void> RedisKeyUpsert::write(std::string_view datasource_id, std::uint16_t db,
                                   const std::vector<RedisKeyEntry>& entries, std::string_view synced_at,
                                   std::string_view batch_id) {
  auto fail = [](const std::string& e) { return errf("Failed to batch insert redis_keys: {}", e); };
  std::vector<std::string> ids;
  // Positions are sorted instead of the entries, which are const and shared; ids[i] and entries[at
  // + i] therefore still name the same key.
  std::vector<std::uint32_t> order;
  std::vector<database::Param> values;
  for (std::size_t at = 0; at < entries.size(); at += kRowsPerStatement) {
    const std::size_t n = std::min(kRowsPerStatement, entries.size() - at);
    ids.clear();
    for (std::size_t i = 0; i < n; ++i)
      ids.push_back(query::redis_key_row_id(datasource_id, db, entries[at + i].key_name));
    // Rows go in id order, so the primary key's index is filled page by page. Entries with one id
    // (a key the scan returned twice) keep their order: the later one still replaces the earlier.
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&ids](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
    // Eight values a row, in the column order of the statement text; a full chunk binds 4000.
    values.clear();
    for (std::uint32_t i : order) {
      const RedisKeyEntry& e = entries[at + i];
      values.insert(values.end(), {ids[i], datasource_id, static_cast<long long>(db), e.key_name, e.key_type,
                                   static_cast<long long>(e.ttl), synced_at, batch_id});
    }
    // The text depends on the row count, so only full chunks can share full_. With 1200 entries
    // the chunks hold 500, 500 and 200 rows: the first two run full_, the last prepares a
    // statement of its own in tail.
    std::optional<database::Statement> tail;
    std::optional<database::Statement>& statement = n == kRowsPerStatement ? full_ : tail;
    if (!statement) {
      auto prepared = c_.prepare(query::redis_key_upsert_statement(n));
      if (!prepared) return fail(prepared.error());
      statement.emplace(std::move(*prepared));
    }
    auto changed = statement->run_with(values);
    if (!changed) return fail(changed.error());
    // The upsert skips a row whose id is held by another key, and a skipped row is not counted:
    // 499 changed of 500 means one such row.
    if (static_cast<std::size_t>(*changed) == n) continue;
    // A row of another key holds one of these ids: the chunk again, replacing it.
    auto replace = c_.prepare(query::redis_key_insert_statement(n));
    if (!replace) return fail(replace.error());
    if (auto r = replace->run_with(values); !r) return fail(r.error());
  }
  return Result<void>{};
}

Result<void> upsert_redis_keys(database::Connection& c, std::string_view datasource_id, std::uint16_t db,
                               const std::vector<RedisKeyEntry>& entries, std::string_view synced_at,
                               std::string_view batch_id) {
  RedisKeyUpsert upsert(c);
  return upsert.write(datasource_id, db, entries, synced_at, batch_id);
}

// The limits apply to the connection, not to the transaction, hence the explicit return to the old
// values at the end.
Result<void> with_bounded_page_memory(database::Connection& c, const std::function<Result<void>()>& write) {
  constexpr std::int64_t kCacheBytes = 128ll << 20;
  auto cache = c.fetch_one_int("PRAGMA cache_size");
  auto page = c.fetch_one_int("PRAGMA page_size");
  auto mapped = c.fetch_one_int("PRAGMA mmap_size");
  // Without all three values the old settings could not be put back, so the write runs with the
  // settings as they are.
  if (!cache || !page || !mapped) return write();
  // A negative size is in KiB, a positive one in pages.
  const std::int64_t cache_bytes = *cache < 0 ? -*cache * 1024 : *cache * *page;
  // Only a setting above its limit is changed. A cache_size of 50000 pages of 4096 bytes is
  // 204800000 bytes, over 134217728, and becomes -131072 (KiB); a cache_size of -2000 is 2048000
  // bytes and stays.
  std::string bound;
  if (cache_bytes > kCacheBytes) bound += fmt::format("PRAGMA cache_size = -{};", kCacheBytes / 1024);
  if (*mapped > 0) bound += "PRAGMA mmap_size = 0;";
  if (bound.empty()) return write();
  (void)c.execute_batch(bound);
  // The result is held, not returned at once, so that the settings go back after a failed write
  // too.
  Result<void> r = write();
  (void)c.execute_batch(fmt::format("PRAGMA cache_size = {}; PRAGMA mmap_size = {};", *cache, *mapped));
  return r;
}

Result<void> delete_stale_redis_keys(database::Connection& c, std::string_view datasource_id,
                                     std::uint16_t db, std::string_view batch_id) {
  // In SQL, NULL != ? is not true, so rows without a batch id need the IS NULL test to be deleted.
  auto r = c.execute(
      "DELETE FROM redis_keys WHERE datasource_id = ? AND db_index = ? AND (sync_batch_id IS NULL OR "
      "sync_batch_id "
      "!= ?)",
      {datasource_id, static_cast<long long>(db), batch_id});
  if (!r) return errf("Failed to delete from redis_keys: {}", r.error());
  return Result<void>{};
}

// `databases` is a count, not the highest index: with 16, rows of databases 0 to 15 stay and those
// from 16 up go. A count of 0 matches every row of the source.
Result<void> delete_unlisted_redis_dbs(database::Connection& c, std::string_view datasource_id,
                                       std::uint32_t databases) {
  auto r = c.execute("DELETE FROM redis_keys WHERE datasource_id = ? AND db_index >= ?",
                     {datasource_id, static_cast<long long>(databases)});
  if (!r) return errf("Failed to delete from redis_keys: {}", r.error());
  return Result<void>{};
}

asio::awaitable<Result<void>> write_redis_key_cache_batches(const connect::SyncRun& run, std::uint16_t db,
                                                            std::vector<KeyBatch> batches) {
  // Null batches must go before the loop below dereferences them; when nothing is left, no write
  // attempt is started.
  std::erase_if(batches, [](const KeyBatch& b) { return !b || b->empty(); });
  if (batches.empty()) co_return Result<void>{};
  // The body may run several times, so it owns its values and leaves the batches unmoved for the
  // next attempt. Repeating is harmless: the same keys give the same ids.
  sync::WriteAttempt body = [id = run.datasource_id, batch = run.batch_id, db, batches = std::move(batches)](
                                database::Connection& c, const std::string& now) -> Result<void> {
    return with_bounded_page_memory(c, [&]() -> Result<void> {
      // One value for all batches of an attempt, so full_ is prepared at most once. It is made
      // anew for each attempt, because its statement belongs to that attempt's connection.
      RedisKeyUpsert upsert(c);
      for (std::size_t i = 0; i < batches.size(); ++i) {
        const std::string at = i == 0 ? now : text::rfc3339_utc_now();
        VN_TRY(upsert.write(id, db, *batches[i], at, batch));
      }
      return Result<void>{};
    });
  };
  co_return co_await sync::run_write_attempts(run, std::move(body));
}

asio::awaitable<Result<void>> write_redis_key_cache_batch(const connect::SyncRun& run, std::uint16_t db,
                                                          KeyBatch entries) {
  // A null or empty batch is dropped by the call below and counts as success.
  std::vector<KeyBatch> batches{std::move(entries)};
  co_return co_await write_redis_key_cache_batches(run, db, std::move(batches));
}

// Call it only after the database's last batch was written under the same run: keys still waiting
// to be written carry an older batch id and would lose their rows.
asio::awaitable<Result<void>> finish_redis_key_cache_db(const connect::SyncRun& run, std::uint16_t db) {
  sync::WriteAttempt body = [id = run.datasource_id, batch = run.batch_id, db](database::Connection& c,
                                                                               const std::string&) {
    return with_bounded_page_memory(c, [&] { return delete_stale_redis_keys(c, id, db, batch); });
  };
  co_return co_await sync::run_write_attempts(run, std::move(body));
}

// Needs the source's turn and a complete run, as it deletes whatever the batch id of the rows.
asio::awaitable<Result<void>> drop_unlisted_redis_key_dbs(const connect::SyncRun& run,
                                                          std::uint32_t databases) {
  sync::WriteAttempt body = [id = run.datasource_id, databases](database::Connection& c, const std::string&) {
    return with_bounded_page_memory(c, [&] { return delete_unlisted_redis_dbs(c, id, databases); });
  };
  co_return co_await sync::run_write_attempts(run, std::move(body));
}

}  // namespace vn::redis
