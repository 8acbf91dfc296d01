/*
 * Walks the keys of one Redis database and hands them to a writer in batches while reading goes
 * on. The walk makes a first SCAN alone, then sends pipelines that read one step's types and times
 * to live and fetch the next step's names. Filled batches pass through a mutex-guarded queue to a
 * spawned writer coroutine, which groups them into larger writes; the walk waits when too many
 * rows are ahead of it, and at the end closes the queue and waits for the writer. Smaller helpers
 * find the database count, refuse cluster mode and gather the databases that could not be read.
 */
#include "kinds/redis/catalogue.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "runtime/notify.h"
#include "runtime/race.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "text/hex.h"

namespace vn::redis {

asio::awaitable<std::vector<std::uint16_t>> get_redis_database_count(RedisClient& client) {
  // Stays 16 unless the server gives a count that `reply_database_count` accepts, so a refused
  // CONFIG or an unreadable answer does not stop the caller.
  std::uint16_t n = 16;
  if (client.connected()) {
    Command c{"CONFIG", "GET", "databases"};
    auto r = co_await client.connection->command(std::move(c));
    if (r) {
      if (auto count = reply_database_count(*r)) n = *count;
    }
  }
  std::vector<std::uint16_t> out(n);
  // A count of 3 gives 0, 1, 2. The count is at most 65535, so `i` reaches it without wrapping and
  // the loop ends.
  for (std::uint16_t i = 0; i < n; ++i) out[i] = i;
  co_return out;
}

asio::awaitable<std::optional<std::string>> cluster_mode_refusal(RedisClient& client) {
  if (!client.connected()) co_return std::nullopt;
  Command c{"INFO", "cluster"};
  auto r = co_await client.connection->command(std::move(c));
  // A failed INFO counts as no refusal: the walk is turned away only on the server's clear
  // statement.
  if (!r || !r->root().has_bytes()) co_return std::nullopt;
  const std::string_view info = r->root().bytes();
  // Goes line by line and compares whole lines, so a longer value such as `cluster_enabled:10`
  // does not match. INFO ends its lines with CR LF, hence the trimmed `\r`.
  for (std::size_t at = 0; at < info.size();) {
    std::size_t end = info.find('\n', at);
    if (end == std::string_view::npos) end = info.size();
    std::string_view line = info.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "cluster_enabled:1")
      co_return std::string(kClusterNotSupported) +
          ": the server runs in cluster mode, where each node holds only a part of the keys";
    // Without a final newline `end` is the size of the text, so `at` passes it and the loop ends.
    at = end + 1;
  }
  co_return std::nullopt;
}

asio::awaitable<Result<ScanStep>> scan_redis_db_keys(RedisClient& client, std::uint16_t d,
                                                     std::uint64_t cursor, std::uint64_t count) {
  // The pattern `*` takes every key. `scan_keys` selects `d` first and puts the failure prefixes
  // on, which `walk_redis_db_keys` later compares.
  co_return co_await scan_keys(client, d, cursor, "*", count);
}

namespace {

RedisKeyEntry key_entry(const Bytes& key, const ReplyView& type, const ReplyView& ttl) {
  RedisKeyEntry e;
  // Only this stored name is escaped; the commands that ask about the key use its raw bytes.
  e.key_name = text::escaped_text(key);
  e.key_type = (type.type() == ReplyType::status || type.type() == ReplyType::bulk)
                   ? std::string(type.bytes())
                   : std::string("unknown");
  // -1 is also what TTL answers for a key without an expiry, so an unanswered TTL reads the same
  // as no expiry.
  e.ttl = ttl.type() == ReplyType::integer ? ttl.integer() : -1;
  return e;
}

}  // namespace

asio::awaitable<Result<EntriesThenScan>> read_key_entries_then_scan(RedisClient& client, std::uint16_t d,
                                                                    const std::vector<Bytes>& keys,
                                                                    std::optional<std::uint64_t> cursor,
                                                                    std::uint64_t count) {
  if (!client.connected()) co_return Err{std::string(kNotConnected)};
  EntriesThenScan out;
  // Nothing to read and no step to fetch costs no round trip. An empty key list with a cursor
  // still goes on, because a SCAN step may bring no names before the iteration is over.
  if (keys.empty() && !cursor) co_return out;
  std::vector<Command> commands;
  commands.reserve(2 * keys.size() + 2);
  // The order of the commands fixes where each reply is found. With 3 keys, reply 0 is SELECT, 1
  // to 3 are TYPE, 4 to 6 are TTL and 7 is the SCAN, if asked for.
  commands.push_back({"SELECT", std::to_string(d)});
  for (const Bytes& k : keys) commands.push_back({"TYPE", k});
  for (const Bytes& k : keys) commands.push_back({"TTL", k});
  if (cursor)
    commands.push_back({"SCAN", std::to_string(*cursor), "MATCH", "*", "COUNT", std::to_string(count)});
  auto replies = co_await client.connection->pipeline(std::move(commands), kScanReply);
  if (!replies) co_return errf("Failed to get key types batch: {}", replies.error());
  // Has to be checked before any other reply is used: after a refused SELECT the rest of the
  // pipeline ran against whichever database was selected before.
  if (replies->front().root().is_error())
    co_return errf("Failed to select database: {}", replies->front().root().bytes());
  out.entries.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const ReplyView type = (*replies)[1 + i].root();
    const ReplyView ttl = (*replies)[1 + keys.size() + i].root();
    // A key gone since the SCAN named it (TYPE none, TTL -2) is no key of the server's.
    if ((type.has_bytes() && !type.is_error() && type.bytes() == "none") ||
        (ttl.type() == ReplyType::integer && ttl.integer() == -2))
      continue;
    out.entries.push_back(key_entry(keys[i], type, ttl));
  }
  // The SCAN was queued last, so its reply is the last one. Its failure goes into `out.scan`
  // rather than ending the call, which keeps the entries already read.
  if (cursor) {
    const Reply& scan = replies->back();
    if (scan.root().is_error()) {
      out.scan = errf("Failed to scan keys: {}", scan.root().bytes());
    } else if (auto step = reply_scan(client, scan); !step) {
      out.scan = errf("Failed to scan keys: {}", step.error());
    } else {
      out.scan = std::move(*step);
    }
  }
  co_return out;
}

asio::awaitable<Result<std::vector<RedisKeyEntry>>> read_key_entries(RedisClient& client, std::uint16_t d,
                                                                     const std::vector<Bytes>& keys) {
  auto read = co_await read_key_entries_then_scan(client, d, keys, std::nullopt, 0);
  if (!read) co_return Err{std::move(read).error()};
  co_return std::move(read->entries);
}

bool link_lost(const RedisClient& client) {
  return !client.connected() || !client.connection->is_open();
}

namespace {

// How the first step of a database fails when the server has no database of that number: its
// SELECT answered the one error a server gives for that, after the step's own prefix.
constexpr std::string_view kNoSuchDatabase = "Failed to select database: ERR DB index is out of range";

// The batches between the walk and its writer.
struct WriteQueue {
  // Guards the plain fields below, which the walk and the writer both use; neither holds it across
  // a `co_await`.
  std::mutex mutex;
  std::deque<KeyBatch> queued;
  // Runs parallel to `queued`: both are pushed and popped together, and each flag says whether its
  // batch reached `batch_rows`.
  std::deque<bool> full;
  // Falls only after a write succeeded, while `waiting` falls as soon as the writer takes a batch.
  // The walk's bound uses this one, so rows inside a running write still count.
  std::size_t rows = 0;  // queued or being written
  std::size_t waiting = 0;  // queued, not yet taken by the writer
  bool closed = false;   // no more batches come
  std::optional<std::string> failure;
  std::uint32_t written = 0;
  runtime::Notify work;   // for the writer: batches came, or the queue closed
  runtime::Notify room;   // for the walk: rows were written, or the writer failed
  runtime::Notify ended;  // the writer is done
};

// Each write takes a whole group of queued rows (`group_rows`, at most `rows_per_write`), or what is
// left once the queue is closed: each commit writes every page it changed, so a write of more rows
// writes fewer pages a row. The walk reads on until `group_rows` are queued, so a group never
// waits for rows that cannot come.
asio::awaitable<void> write_queue(std::shared_ptr<WriteQueue> q, std::size_t rows_per_write,
                                  std::size_t group_rows,
                                  std::function<asio::awaitable<Result<void>>(std::vector<KeyBatch>)> write,
                                  std::function<asio::awaitable<void>(std::uint32_t, bool)> after_write) {
  try {
    for (;;) {
      std::vector<KeyBatch> batches;
      std::vector<bool> full;
      bool closed = false;
      {
        std::lock_guard lock(q->mutex);
        closed = q->closed;
        std::size_t rows = 0;
        // With groups of 20,000 rows and batches of 500, the writer takes nothing at 19,500
        // waiting rows and 40 batches at 20,000. Once closed, it takes whatever is there.
        const bool whole_group = closed || q->waiting >= group_rows;
        // The first batch is taken whatever its size, so a batch larger than `rows_per_write` is
        // still written, alone.
        while (whole_group && !q->queued.empty() &&
               (batches.empty() || rows + q->queued.front()->size() <= rows_per_write)) {
          rows += q->queued.front()->size();
          q->waiting -= q->queued.front()->size();
          batches.push_back(std::move(q->queued.front()));
          full.push_back(q->full.front());
          q->queued.pop_front();
          q->full.pop_front();
        }
      }
      // `closed` was read under the same lock that found the queue empty, so no batch can be left
      // behind by this exit. A wake-up with too few rows simply goes round and waits again.
      if (batches.empty()) {
        if (closed) break;
        co_await q->work.notified();
        continue;
      }
      // The sizes are noted first because the batches are moved into `write`, and the counts are
      // needed after it.
      std::vector<std::size_t> sizes;
      for (const KeyBatch& b : batches) sizes.push_back(b->size());
      Result<void> r = co_await write(std::move(batches));
      if (!r) {
        std::lock_guard lock(q->mutex);
        q->failure = std::move(r).error();
        break;
      }
      // Reports batch by batch although the write was one: two batches of 500 give 500, then 1000
      // for the first group. The callback runs outside the lock.
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::uint32_t written = 0;
        {
          std::lock_guard lock(q->mutex);
          q->written += static_cast<std::uint32_t>(sizes[i]);
          q->rows -= sizes[i];
          written = q->written;
        }
        if (after_write) co_await after_write(written, full[i]);
      }
      q->room.notify_one();
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(q->mutex);
    q->failure = fmt::format("Failed to batch insert redis_keys: {}", e.what());
  }
  // Every way out of the loop comes here, so a walk waiting for room wakes and sees the failure,
  // and `finish` can return.
  q->room.notify_one();
  q->ended.notify_one();
}

template <class T>
asio::awaitable<Result<T>> raced(const KeyWalk& walk, asio::awaitable<Result<T>> op) {
  // Without a `stop` the operation is awaited plainly. With one, an empty race result means the
  // stop ended first.
  if (!walk.stop) co_return co_await std::move(op);
  auto r = co_await runtime::race(std::move(op), walk.stop());
  if (!r) co_return Err{walk.stopped_text};
  co_return std::move(*r);
}

}  // namespace

asio::awaitable<KeyWalkEnd> walk_redis_db_keys(RedisClient& client, std::uint16_t d, const KeyWalk& walk) {
  KeyWalkEnd end;
  auto batch = std::make_shared<std::vector<RedisKeyEntry>>();
  std::vector<KeyBatch> filled;
  auto queue = std::make_shared<WriteQueue>();
  bool writing = false;  // the writer runs
  auto add = [&](std::vector<RedisKeyEntry>& entries) {
    for (RedisKeyEntry& e : entries) {
      // The reserve is capped at 4096 entries so that a large `batch_rows` does not claim its
      // whole memory for a small database.
      if (batch->empty()) batch->reserve(std::min<std::size_t>(walk.batch_rows, 4096));
      batch->push_back(std::move(e));
      if (batch->size() >= walk.batch_rows) {
        filled.push_back(std::move(batch));
        // A fresh vector replaces the one given away, so the walk does not touch a batch the
        // writer may be reading.
        batch = std::make_shared<std::vector<RedisKeyEntry>>();
      }
    }
    // Counts the entries made, not the names scanned: keys that vanished before TYPE or TTL are
    // already left out.
    end.keys += static_cast<std::uint32_t>(entries.size());
  };
  // Queues the filled batches (with the last, shorter one when `last`), then waits while the
  // rows ahead of the writes reach their bound. The writer's failure, once there was one.
  auto hand_over = [&](bool last) -> asio::awaitable<Result<void>> {
    // Sized before the last batch joins, so everything `add` filled is marked full and only the
    // remainder gets `false`.
    std::vector<bool> full(filled.size(), true);
    if (last && !batch->empty()) {
      filled.push_back(std::move(batch));
      full.push_back(false);
      batch = std::make_shared<std::vector<RedisKeyEntry>>();
    }
    // A database without keys therefore starts no writer, and `finish` returns at once.
    if (filled.empty()) co_return Result<void>{};
    {
      std::lock_guard lock(queue->mutex);
      if (queue->failure) co_return Err{*queue->failure};
      for (std::size_t i = 0; i < filled.size(); ++i) {
        queue->rows += filled[i]->size();
        queue->waiting += filled[i]->size();
        queue->queued.push_back(std::move(filled[i]));
        queue->full.push_back(full[i]);
      }
    }
    filled.clear();
    if (!writing) {
      writing = true;
      // The writer must not wait for more rows than the walk may queue. With `rows_ahead` 10,000
      // and `rows_per_write` 20,000 the group is 10,000; waiting for 20,000 would leave both sides
      // waiting for each other.
      const std::size_t group_rows = std::max<std::size_t>(1, std::min(walk.rows_per_write, walk.rows_ahead));
      runtime::spawn(write_queue(queue, walk.rows_per_write, group_rows, walk.write, walk.after_write));
    }
    queue->work.notify_one();
    for (;;) {
      {
        std::lock_guard lock(queue->mutex);
        if (queue->failure) co_return Err{*queue->failure};
        // With a bound of 40,000, 20,000 rows being written and 20,000 queued hold the walk here
        // until that write is done and 20,000 remain.
        if (queue->rows < walk.rows_ahead) break;
      }
      co_await queue->room.notified();
    }
    co_return Result<void>{};
  };
  // Lets the writer write what is queued and end.
  auto finish = [&]() -> asio::awaitable<Result<void>> {
    if (!writing) co_return Result<void>{};
    {
      std::lock_guard lock(queue->mutex);
      queue->closed = true;
    }
    queue->work.notify_one();
    co_await queue->ended.notified();
    std::lock_guard lock(queue->mutex);
    // Read only after the writer has ended, so the number is final, and it is set even when a
    // write failed.
    end.written = queue->written;
    if (queue->failure) co_return Err{*queue->failure};
    co_return Result<void>{};
  };
  auto fail = [&](std::string text) { end.failure = std::move(text); };

  bool write_failed = false;
  end.steps = 1;
  if (walk.before_step) {
    if (auto go = co_await walk.before_step(end.steps); !go) fail(std::move(go).error());
  }
  std::optional<ScanStep> step;
  if (!end.failure) {
    // The refusal of a missing database is recognised by its full text: the prefix from
    // `select_database` and the server's own error. Changing that prefix means changing
    // `kNoSuchDatabase` too, or `absent` stays false.
    auto first = co_await raced(walk, scan_redis_db_keys(client, d, 0, walk.scan_count));
    if (!first) {
      // Only the server's own word that it has no such database makes the number no loss.
      end.absent = first.error() == kNoSuchDatabase && !link_lost(client);
      fail(std::move(first).error());
    } else {
      if (walk.on_step) walk.on_step(1, 0, first->cursor, first->items.size());
      step = std::move(*first);
    }
  }
  // Each pass reads the names in hand and asks for the next. If step 1 brings 3 names and cursor
  // 7, pass one reads those 3 and scans from 7; if that brings 2 names and cursor 0, pass two
  // reads them without a SCAN and ends the loop, with `steps` at 2.
  while (step) {
    std::optional<std::uint64_t> next;
    if (step->cursor != 0) next = step->cursor;
    if (step->items.empty() && !next) break;  // the server's walk is complete
    if (next) {
      if (walk.pause_between_steps.count() > 0) co_await runtime::sleep_for(walk.pause_between_steps);
      ++end.steps;
      if (walk.before_step) {
        if (auto go = co_await walk.before_step(end.steps); !go) {
          fail(std::move(go).error());
          break;
        }
      }
    }
    auto read =
        co_await raced(walk, read_key_entries_then_scan(client, d, step->items, next, walk.scan_count));
    if (!read) {
      fail(std::move(read).error());
      break;
    }
    // Done before the SCAN's outcome is looked at, so the entries of this round trip survive a
    // failed next step.
    add(read->entries);
    if (!filled.empty()) {
      if (auto w = co_await hand_over(false); !w) {
        fail(std::move(w).error());
        write_failed = true;
        break;
      }
    }
    if (!read->scan) break;  // that was the last step
    if (!*read->scan) {
      fail(std::move(*read->scan).error());
      break;
    }
    if (walk.on_step) walk.on_step(end.steps, *next, (*read->scan)->cursor, (*read->scan)->items.size());
    step = std::move(**read->scan);
  }
  // After a failed write nothing more is queued; after a failed read the remainder goes out only
  // if the walk asks for it.
  if (!write_failed && (!end.failure || walk.write_rest_after_failure)) {
    // A failure of the read stays the walk's over one of this write.
    if (auto w = co_await hand_over(true); !w && !end.failure) fail(std::move(w).error());
  }
  // Runs after a failure as well, since the writer may still hold batches and `end.written` is set
  // here.
  if (auto w = co_await finish(); !w && !end.failure) fail(std::move(w).error());
  co_return end;
}

void UnreadDatabases::add(std::uint16_t d, std::string why) {
  // Neighbours merge only when added in ascending order. Databases 1, 2 and 4 with the same reason
  // x become `db1-db2: x; db4: x`.
  if (!spans_.empty() && spans_.back().last + 1 == d && spans_.back().why == why) {
    spans_.back().last = d;
    return;
  }
  spans_.push_back(Span{d, d, std::move(why)});
}

std::string UnreadDatabases::text() const {
  // With no spans the answer would be the bare heading, so `empty()` is the question to ask first.
  std::string out = "Databases not read: ";
  for (std::size_t i = 0; i < spans_.size(); ++i) {
    const Span& s = spans_[i];
    if (i > 0) out += "; ";
    if (s.first == s.last) {
      out += fmt::format("db{}: {}", s.first, s.why);
    } else {
      out += fmt::format("db{}-db{}: {}", s.first, s.last, s.why);
    }
  }
  return out;
}

}  // namespace vn::redis
