#pragma once

// sync_redis_keys: the key names of every database of a saved Redis source, with their types
// and times to live, copied into the local cache (redis_keys) under a batch id of the run's
// own, with `redis-sync-progress` events. The cache keeps the rule of key_cache.h: a database
// read to its end loses its stale rows, one that failed loses nothing.
//
// A run waits for the turn of any other writer of the same source's keys (another
// sync_redis_keys, a metadata sync) before it starts, so that no run's sweep takes the rows of
// another.
//
// A database that could not be read (refused by the server, lost to the link or to a failed
// write) does not stop the run, but the run ends "failed", naming each such database and why
// ("Databases not read: db1: ...; db4-db15: ...") in the last event, the source's last-sync
// columns and the reply. Only a SELECT that the server answers "ERR DB index is out of range"
// is skipped: the server has no such database. A link that timed out ends the walk there (the
// server no longer answers: its next database would wait out the same deadline), and so does
// the run's own deadline; the databases after it are named as not read. A run that could read
// no database at all fails with the first database's text, and one on a server in cluster mode
// (which reads nothing) with its own.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/redis/client.h"

namespace vn::redis {

struct MirrorOptions {
  std::function<void(std::string_view event, std::string payload_json)> emit;  // none: no events
  std::chrono::milliseconds pause_after_db{50};
  std::uint64_t scan_count = 1000;
  // Rows a batch; a write (one transaction, whose commit writes every page it changed) takes
  // 20,000 queued rows (one batch, when that is larger), the last write of a database what is left.
  std::size_t batch_rows = 20'000;
  // Awaited after each write of rows has been committed (tests hold a run there).
  std::function<asio::awaitable<void>()> after_write;
  // The whole walk of the databases: past it the database being read ends as failed and no other
  // is read. Set for the largest honest servers (65,536 databases and the pause after each, a
  // hundred million keys over a slow route); a server that stops answering ends the run sooner.
  std::chrono::milliseconds run_deadline{std::chrono::hours(2)};
};

inline constexpr std::string_view kMirrorFallbackLog =
    "Redis sync connection failed, retrying with proxy fallback";

asio::awaitable<Result<void>> sync_redis_keys(RedisAccess access, MirrorOptions options, std::string id);

}  // namespace vn::redis
