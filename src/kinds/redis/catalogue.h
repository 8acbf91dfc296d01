#pragma once

// What the walks over a whole server (the key mirror and the connector's metadata sync) ask of
// a client: the database list, one SCAN step of one database, and the types and times to live
// of one step's keys, pipelined (TYPE alone: no value is read to learn a type); and the walk of
// one database that both make, its batches written while it reads on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "kinds/redis/client.h"
#include "kinds/redis/key_cache.h"

namespace vn::redis {

// CONFIG GET databases read as 0..65535 databases; 16 when it fails or cannot be read.
asio::awaitable<std::vector<std::uint16_t>> get_redis_database_count(RedisClient& client);

// The text that refuses a walk of a server in cluster mode (INFO cluster says cluster_enabled:1):
// each node holds only a part of the keys. Nothing when the server runs alone, or INFO says
// nothing of it.
asio::awaitable<std::optional<std::string>> cluster_mode_refusal(RedisClient& client);

// SELECT d ("Failed to select database: {}"), then SCAN cursor MATCH * COUNT `count` ("Failed to
// scan keys: {}"). The names as the server sent them (raw bytes).
asio::awaitable<Result<ScanStep>> scan_redis_db_keys(RedisClient& client, std::uint16_t d,
                                                     std::uint64_t cursor, std::uint64_t count = 2000);

// One pipeline: SELECT d, TYPE of every key, TTL of every key. A key without an answer gets
// "unknown" and -1; a key gone since the SCAN (TYPE none or TTL -2) gets no entry. The raw names go out; only the stored name is escaped. A failed pipeline:
// "Failed to get key types batch: {}".
asio::awaitable<Result<std::vector<RedisKeyEntry>>> read_key_entries(RedisClient& client, std::uint16_t d,
                                                                     const std::vector<Bytes>& keys);

// The same pipeline with the next SCAN step (cursor MATCH * COUNT `count`) at its end, when a
// cursor is given: one round trip reads one step's keys and fetches the next step's names.
// The entries stand even when only the SCAN failed ("Failed to scan keys: {}" in `scan`).
struct EntriesThenScan {
  std::vector<RedisKeyEntry> entries;
  std::optional<Result<ScanStep>> scan;
};
asio::awaitable<Result<EntriesThenScan>> read_key_entries_then_scan(RedisClient& client, std::uint16_t d,
                                                                    const std::vector<Bytes>& keys,
                                                                    std::optional<std::uint64_t> cursor,
                                                                    std::uint64_t count);

// True when the link itself was lost (not a refusal by the server, which keeps the link).
bool link_lost(const RedisClient& client);

// One database's walk, as both writers of keys make it: the first SCAN step alone (its SELECT
// tells whether the server has the database), then one round trip a step that reads the step's
// types and times to live and fetches the next step's names. The entries go to the writer in
// batches of exactly `batch_rows` (the last one of the database shorter) while the walk reads
// on: the writer waits for `rows_per_write` queued rows (or `rows_ahead`, when that is fewer) and
// takes them into one write, the rest of the database's rows into its last, and the walk waits
// once `rows_ahead` rows are queued or being written.
struct KeyWalk {
  std::uint64_t scan_count = 1000;
  std::size_t batch_rows = 500;
  std::size_t rows_per_write = 20'000;
  std::size_t rows_ahead = 40'000;
  // Between two SCAN steps: before the round trip that fetches the next one.
  std::chrono::milliseconds pause_between_steps{0};
  // Before each round trip that fetches a SCAN step, with the step's number (from 1); an error
  // ends the walk with its text.
  std::function<asio::awaitable<Result<void>>(std::uint64_t step)> before_step;
  // When set, each round trip is raced against it; when it ends first, the walk ends with
  // `stopped_text`.
  std::function<asio::awaitable<void>()> stop;
  std::string stopped_text;
  // Logs a SCAN step that came: its number, the cursor it was asked with, the next cursor and the
  // number of keys.
  std::function<void(std::uint64_t step, std::uint64_t cursor, std::uint64_t next, std::size_t keys)> on_step;
  // Writes batches, in order, as one (an error ends the walk with its text); then `after_write`
  // learns, batch by batch, the rows of the database written so far and whether the batch was a
  // full one. Both run beside the walk and own what they use.
  std::function<asio::awaitable<Result<void>>(std::vector<KeyBatch> batches)> write;
  std::function<asio::awaitable<void>(std::uint32_t written, bool full)> after_write;
  // A walk that fails still writes its last, shorter batch (the mirror keeps every key that
  // existed); the full batches read before a failure of the read are written either way.
  bool write_rest_after_failure = true;
};

struct KeyWalkEnd {
  std::uint32_t keys = 0;     // entries read
  std::uint32_t written = 0;  // rows written
  std::uint64_t steps = 0;    // SCAN steps asked for
  std::optional<std::string> failure;
  // The server answered the first SELECT that it has no such database ("ERR DB index is out of
  // range"). Any other refusal (BUSY, LOADING, MASTERDOWN, NOPERM ...) is a database not read.
  bool absent = false;
};
asio::awaitable<KeyWalkEnd> walk_redis_db_keys(RedisClient& client, std::uint16_t d, const KeyWalk& walk);

// The databases a run could not read, with why, as the run reports them: "Databases not read:
// db1: {why}; db4-db15: {why}" (neighbours that failed alike share one entry, so a server that
// refuses every command from some database on is named in one).
class UnreadDatabases {
 public:
  void add(std::uint16_t d, std::string why);
  bool empty() const { return spans_.empty(); }
  std::string text() const;

 private:
  struct Span {
    std::uint16_t first = 0, last = 0;
    std::string why;
  };
  std::vector<Span> spans_;
};

}  // namespace vn::redis
