#pragma once

// The local cache of a Redis source's key names (table redis_keys) as both of its writers
// keep it, the key mirror and the connector's metadata sync, by one rule:
// - rows are upserted in place (the row id depends on the source, database and key name only)
//   under the run's batch id, many rows a statement, values bound, never spliced into the text;
// - when a database has been read to its end, that database's rows of other batches go (keys
//   that no longer exist), in one short transaction; a database whose read failed or was
//   cancelled deletes nothing, so every row left is a key that existed;
// - after a complete run, the rows of databases the server no longer lists go;
// - one writer of a source's keys at a time (wait_for_key_writer_turn): the sweep of a run
//   would otherwise take the rows another run of the same source has just written.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "connect/connector.h"
#include "database/connection.h"
#include "runtime/keyed_turns.h"

namespace vn::redis {

struct RedisKeyEntry {
  std::string key_name;  // as shown: valid UTF-8 unchanged, other bytes escaped
  std::string key_type;  // TYPE's answer; "unknown" when it had none
  std::int64_t ttl = -1;
};
// A batch of entries shared by its reader and its writer.
using KeyBatch = std::shared_ptr<const std::vector<RedisKeyEntry>>;

// Multi-row statements that write each row in place (a row stored under an id for the same key
// keeps its place, a row of another key under that id is replaced), on one connection inside the
// caller's transaction; the statement of a full chunk is prepared once for every write of the
// value. Each chunk's rows go in id order, the chunks in entry order, so that keys read together
// lie together. "Failed to batch insert redis_keys: {}".
class RedisKeyUpsert {
 public:
  explicit RedisKeyUpsert(database::Connection& c) : c_(c) {}
  Result<void> write(std::string_view datasource_id, std::uint16_t db, const std::vector<RedisKeyEntry>& entries,
                     std::string_view synced_at, std::string_view batch_id);

 private:
  database::Connection& c_;
  std::optional<database::Statement> full_;
};
Result<void> upsert_redis_keys(database::Connection& c, std::string_view datasource_id, std::uint16_t db,
                               const std::vector<RedisKeyEntry>& entries, std::string_view synced_at,
                               std::string_view batch_id);
// Runs `write` (one write of the key cache, on `c` inside the caller's transaction) with the
// connection's page cache bounded to 128 MiB and none of the file mapped, its own settings back
// after: a write of many keys changes and reads more pages than the program should keep
// resident for it.
Result<void> with_bounded_page_memory(database::Connection& c, const std::function<Result<void>()>& write);
// Rows one write of the key cache takes at most: each write is one transaction, whose commit
// writes every page it changed, so more rows a commit write fewer pages a row.
inline constexpr std::size_t kKeyRowsPerWrite = 20'000;
// The database's rows of other batches (the database was read to its end).
Result<void> delete_stale_redis_keys(database::Connection& c, std::string_view datasource_id,
                                     std::uint16_t db, std::string_view batch_id);
// Rows of databases at or above `databases` (no longer listed).
Result<void> delete_unlisted_redis_dbs(database::Connection& c, std::string_view datasource_id,
                                       std::uint32_t databases);

// A run's turn to write one source's keys, from its first write to its last sweep. Turns are
// served in arrival order; the turn ends when the value is destroyed. A wait abandoned by
// cancellation takes no turn.
using KeyWriterTurn = runtime::KeyedTurns::Turn;
asio::awaitable<KeyWriterTurn> wait_for_key_writer_turn(std::string datasource_id);
// Runs holding or waiting for a turn of the source.
std::size_t key_writers_of(std::string_view datasource_id);

// The connector's writer: the batches in one transaction under the sync's write permit, each
// batch its own statement and time stamp (the first batch's taken right after the begin, each
// later one's right before it is written), up to five attempts with pauses of 100 to 400 ms, the
// wait for the permit and the pauses raced against the run's cancel ("SYNC_CANCELLED"). No
// entries: nothing happens.
asio::awaitable<Result<void>> write_redis_key_cache_batches(const connect::SyncRun& run, std::uint16_t db,
                                                            std::vector<KeyBatch> batches);
asio::awaitable<Result<void>> write_redis_key_cache_batch(const connect::SyncRun& run, std::uint16_t db,
                                                          KeyBatch entries);
// The end of a database read to its end, under the same permit.
asio::awaitable<Result<void>> finish_redis_key_cache_db(const connect::SyncRun& run, std::uint16_t db);
asio::awaitable<Result<void>> drop_unlisted_redis_key_dbs(const connect::SyncRun& run,
                                                          std::uint32_t databases);

}  // namespace vn::redis
