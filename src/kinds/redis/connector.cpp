/*
 * Opens a Redis source through the connect frame, answers its test and version calls, and copies
 * its key names into the key cache. new_redis_connector hands the frame a step that opens the link
 * and wraps it, with its tunnel, in a connector. sync_metadata waits for the writer's turn, lists
 * the databases and gives each to sync_db, which walks the keys through callbacks that check for
 * cancel, write rows and report progress. run_keys runs on across the databases, and a cancel
 * travels as the text kSyncCancelled, which must stay distinct from real failures.
 */
#include "kinds/redis/connector.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "connect/connect_frame.h"
#include "kinds/redis/catalogue.h"
#include "kinds/redis/key_cache.h"
#include "log/log.h"
#include "progress/progress.h"
#include "query/version_rules.h"
#include "records/sync_events.h"
#include "registry/context.h"
#include "runtime/blocking.h"
#include "runtime/race.h"
#include "runtime/timer.h"
#include "sync/run_services.h"
#include "text/time.h"

namespace vn::redis {
namespace {

using sync::kSyncCancelled;

// Holds the client by reference, so the client has to outlive the wait; sync_metadata passes its
// own member.
asio::awaitable<Result<std::vector<std::uint16_t>>> database_list(RedisClient& client) {
  co_return co_await get_redis_database_count(client);
}

asio::awaitable<Result<KeyWriterTurn>> writer_turn(std::string datasource_id) {
  co_return co_await wait_for_key_writer_turn(std::move(datasource_id));
}

// Owns one link and the tunnel it may run through. The methods of the interface are const although
// commands change the link, hence the mutable client.
class RedisConnector : public connect::DataSourceConnector {
 public:
  RedisConnector(std::unique_ptr<RedisConnection> connection, std::shared_ptr<net::Socks5Tunnel> tunnel,
                 ConnectorOptions options)
      : tunnel_(std::move(tunnel)), options_(options) {
    client_.connection = std::move(connection);
  }

  // Any reply that is not an error passes the test; its text is not compared.
  asio::awaitable<Result<bool>> test_connection() const override {
    if (!client_.connected()) co_return err(std::string(kNotConnected));
    Command ping{"PING"};
    auto r = co_await client_.connection->command(std::move(ping));
    if (!r) co_return errf("Connection test failed: {}", r.error());
    co_return true;
  }

  // Walks the INFO reply line by line: "redis_version:7.2.4" followed by CR LF gives "7.2.4". The
  // views point into the reply held by r, so the version is copied before r goes.
  asio::awaitable<Result<std::string>> get_version() const override {
    if (!client_.connected()) co_return err(std::string(kNotConnected));
    Command info{"INFO", "server"};
    auto r = co_await client_.connection->command(std::move(info));
    if (!r) co_return errf("Failed to get server info: {}", r.error());
    std::string_view text = r->root().bytes();
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      // Without a newline, end is npos and the line is the whole rest, so a last line without an
      // ending is still examined.
      std::string_view line = text.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      constexpr std::string_view kPrefix = "redis_version:";
      if (line.substr(0, kPrefix.size()) == kPrefix) {
        std::string_view v = line.substr(kPrefix.size());
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        co_return std::string(v);
      }
      // Must come before the advance: npos + 1 wraps to 0, which would remove nothing and loop
      // forever.
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
    co_return err("Failed to parse Redis version");
  }

  records::VersionCompatibility check_version_compatibility(std::string_view version) const override {
    return query::check_version_compatibility("redis", version);
  }

  asio::awaitable<Result<connect::SyncSummary>> sync_metadata(const connect::SyncRun& run) const override;

 private:
  // Keys of one database: its count, or the error that ended it. `absent` is set when the server
  // answered its SELECT that it has no such database.
  asio::awaitable<Result<std::uint32_t>> sync_db(const connect::SyncRun& run, std::uint16_t d,
                                                 std::uint32_t& run_keys, bool& absent) const;

  std::shared_ptr<net::Socks5Tunnel> tunnel_;  // declared first: it goes last
  mutable RedisClient client_;
  ConnectorOptions options_;
};

// run_keys and absent are set even when the walk fails, because the caller weighs a failure by the
// keys already read.
asio::awaitable<Result<std::uint32_t>> RedisConnector::sync_db(const connect::SyncRun& run, std::uint16_t d,
                                                               std::uint32_t& run_keys, bool& absent) const {
  if (!client_.connected()) co_return err(std::string(kNotConnected));
  const std::string name = fmt::format("db{}", d);
  // Keys of the run before this database: with the rows of it written, the run's count at each
  // write.
  const std::uint32_t before = run_keys;
  // The callbacks below are coroutine lambdas whose captures live in the lambda objects, so walk
  // has to stay alive until the walk has ended; awaiting it in this function ensures that.
  KeyWalk walk;
  walk.scan_count = options_.scan_count;
  walk.batch_rows = options_.batch_entries;
  walk.pause_between_steps = options_.pause_between_steps;
  walk.write_rest_after_failure = false;
  walk.before_step = [&run](std::uint64_t) -> asio::awaitable<Result<void>> {
    // Returning this exact text lets sync_metadata tell a cancel from a failed database by
    // comparing the error.
    if (!co_await sync::check_sync_control(run)) co_return err(kSyncCancelled);
    co_return Result<void>{};
  };
  // Complements the check before each step with a wait that ends on a cancel.
  walk.stop = [&run]() { return sync::wait_for_sync_cancel(run); };
  walk.stopped_text = kSyncCancelled;
  walk.on_step = [](std::uint64_t step, std::uint64_t cursor, std::uint64_t next, std::size_t keys) {
    log::debug(kConnectorLogTarget, "SCAN iteration {}: cursor={} -> new_cursor={}, keys_count={}", step, cursor,
               next, keys);
  };
  // A small batch setting cannot push the write size below kKeyRowsPerWrite, while a larger one
  // raises it. The rows allowed ahead are twice that size: 2000 for writes of 1000.
  walk.rows_per_write = std::max(options_.batch_entries, kKeyRowsPerWrite);
  walk.rows_ahead = 2 * walk.rows_per_write;
  walk.write = [run, d](std::vector<KeyBatch> batches) -> asio::awaitable<Result<void>> {
    co_return co_await write_redis_key_cache_batches(run, d, std::move(batches));
  };
  walk.after_write = [run, name, before, hook = options_.after_write](std::uint32_t written,
                                                                     bool full) -> asio::awaitable<void> {
    if (hook) co_await hook();
    // written counts this database alone. With 300 keys from earlier databases and 200 written
    // here, the progress shows 500.
    const std::uint32_t total = before + written;
    co_await sync::set_tables_synced(run.datasource_id, total);
    co_await sync::emit_sync_progress_throttled(run);
    // The current table entry carries the database's name and the run's count, and changes only
    // when full is set.
    if (full) co_await sync::set_current_table(run.datasource_id, name, std::to_string(total));
  };
  const KeyWalkEnd walked = co_await walk_redis_db_keys(client_, d, walk);
  // Added before the failure is looked at, so keys read ahead of an error still count for the run.
  run_keys += walked.keys;
  absent = walked.absent;
  // An incomplete walk leaves here, before the sweep: keys it never reached would otherwise be
  // taken for deleted ones and lose their cache rows.
  if (walked.failure) co_return Err{*walked.failure};
  log::info(kConnectorLogTarget, "SCAN completed for db{}: iterations={}, total_keys={}", d, walked.steps,
            walked.keys);
  // Read to its end: the keys the server no longer has leave the cache.
  auto swept = co_await finish_redis_key_cache_db(run, d);
  // A failed sweep makes the database count as failed, although its keys are already in run_keys.
  if (!swept) co_return Err{std::move(swept).error()};
  co_return walked.keys;
}

// A failure of one database ends the run only while no key has been read; later failures are
// collected and the run succeeds with a note.
asio::awaitable<Result<connect::SyncSummary>> RedisConnector::sync_metadata(
    const connect::SyncRun& run) const {
  log::info(kConnectorLogTarget, "Redis sync_metadata: datasource_id={}", run.datasource_id);
  co_await sync::emit_sync_progress_throttled(run);
  if (!client_.connected()) co_return err(std::string(kNotConnected));
  // A cluster node holds only a part of the keys: its walk would stand for all of them.
  if (auto cluster = co_await cluster_mode_refusal(client_)) co_return Err{std::move(*cluster)};
  // The turn is taken before the databases are listed and stays in this local until the function
  // returns, so it covers the walks and the final drop. The wait itself also ends on a cancel.
  auto turn = co_await sync::until_cancelled(run, writer_turn(run.datasource_id));
  if (!turn) co_return Err{std::move(turn).error()};
  auto dbs = co_await sync::until_cancelled(run, database_list(client_));
  if (!dbs) co_return Err{std::move(dbs).error()};
  // Serves as the progress total and, at the end, as the argument for dropping cached databases no
  // longer listed.
  const auto total = static_cast<std::uint32_t>(dbs->size());
  co_await sync::set_sync_totals(run.datasource_id, total, 0);
  co_await sync::emit_sync_progress_throttled(run);
  std::uint32_t done = 0, objects = 0, run_keys = 0;
  // Cleared by any skipped database, which then holds back the final drop of cached databases.
  bool all_read = true;
  // The databases skipped after a failure, with why: the run says so, though it succeeds.
  UnreadDatabases unread;
  for (std::uint16_t d : *dbs) {
    if (!co_await sync::check_sync_control(run)) co_return err(kSyncCancelled);
    const std::string name = fmt::format("db{}", d);
    co_await sync::set_current_database(run.datasource_id, name);
    co_await sync::emit_sync_progress_throttled(run);
    // The database gets a metadata row of its own before its keys are read. If that write fails it
    // is logged, and the keys are still synced.
    std::vector<sync::MetadataObject> object{{sync::new_object_id(), name, "redis_db", name, std::nullopt}};
    if (auto w = co_await sync::write_metadata_batch(run, object); !w)
      log::error(kConnectorLogTarget, "Failed to insert redis_db metadata for {}: {}", name, w.error());
    ++objects;
    bool absent = false;
    auto keys = co_await sync_db(run, d, run_keys, absent);
    if (keys) {
      // The running count, not this database's: with 3 keys in db0 and 4 in db1, the second pass
      // reports 7 while the log line says 4.
      const std::uint32_t k = run_keys;
      co_await sync::set_sync_totals(run.datasource_id, total, k);
      log::info(kConnectorLogTarget, "Synced {} keys from db{}", *keys, d);
    } else if (keys.error() == kSyncCancelled) {
      // A cancel ends the run as cancelled wherever it is noticed.
      co_return err(kSyncCancelled);
    } else if (absent) {
      // A number the server has no database for (the list was assumed): nothing to read.
      all_read = false;
      // An absent database is logged as information, and it is not added to unread, so the summary
      // does not name it.
      log::info(kConnectorLogTarget, "Skipped db{}: {}", d, keys.error());
    } else {
      all_read = false;
      log::error(kConnectorLogTarget, "Failed to sync keys for DB {}: {}", d, keys.error());
      // run_keys includes what this database gave before it failed. If db0 is empty and db1 fails
      // at once, the run fails; if db0 gave 10 keys, db1 is only noted as unread.
      if (run_keys == 0) co_return errf("Failed to sync Redis DB {}: {}", d, keys.error());
      log::warn(kConnectorLogTarget, "Partial sync completed for datasource {}, some keys may be missing",
                run.datasource_id);
      unread.add(d, keys.error());
    }
    // Runs for skipped databases too, so the progress moves on whatever happened to this one.
    co_await sync::finish_database_progress(run.datasource_id, 0);
    co_await sync::emit_sync_progress_throttled(run);
    // A database not read is not done: the summary counts the others and names it.
    if (keys || absent) ++done;
    // The pause follows each database that did not end the run, the last one included.
    co_await runtime::sleep_for(options_.pause_after_db);
  }
  if (all_read) {
    // Reached only when each listed database was read to its end; a failure here fails the whole
    // run, although the keys are already written.
    if (auto dropped = co_await drop_unlisted_redis_key_dbs(run, total); !dropped)
      co_return Err{std::move(dropped).error()};
  }
  co_await sync::emit_sync_progress_now(run);
  log::info(kConnectorLogTarget, "Redis sync completed: {} databases, total keys {}", done, run_keys);
  // done and objects can differ: with 16 databases listed and one failed after others gave keys,
  // the message says 15 while objects is 16.
  connect::SyncSummary summary{fmt::format("同步完成：{} 个数据库", done), objects, std::nullopt};
  if (!unread.empty()) {
    // The message becomes the source's last-sync message: it names them too.
    summary.unread = unread.text();
    // The same text goes into the summary's own field and onto the end of the message.
    summary.message += "；" + *summary.unread;
  }
  co_return summary;
}

}  // namespace

// Accepts one leading plus and then digits only: "3", "+3" and "003" give 3. "+", "++3", "-1",
// "3a" and "70000" give nothing, as does an absent name.
std::optional<std::uint16_t> redis_db_index(const std::optional<std::string>& database) {
  if (!database) return std::nullopt;
  std::string_view s = *database;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Also covers a lone plus, which is empty once the sign is gone.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Time-outs and limits keep their defaults. A database name that is no number leaves db unset, so
// the set-up sends no SELECT and the link stays on the server's default database.
LinkSettings record_from(const connect::ConnectionConfig& config) {
  LinkSettings link;
  link.host = config.host;
  link.port = config.port;
  link.password = config.password;
  link.db = redis_db_index(config.database);
  return link;
}

asio::awaitable<Result<connect::ConnectorBox>> new_redis_connector(connect::ConnectionConfig config,
                                                                   ConnectorOptions options) {
  // The last text is the same prefix that the step below puts before its own errors.
  connect::ConnectRules rules{options.connect_deadline, "Redis connection timed out",
                              "Failed to connect to Redis: "};
  const LinkSettings base = record_from(config);
  // base is copied on each call, so every attempt starts from the same settings and only host and
  // port come from the target.
  connect::ConnectStep step = [base, options](connect::ConnectTarget target) {
    // The inner lambda captures nothing and takes its values as parameters: those are kept in the
    // coroutine itself, whereas captures would be lost if the lambda object went before the
    // coroutine finished.
    return [](connect::ConnectTarget target, LinkSettings link,
              ConnectorOptions options) -> asio::awaitable<Result<connect::ConnectorBox>> {
      link.host = target.host;
      link.port = target.port;
      link.ping_after_setup = true;
      auto conn = co_await RedisConnection::open(std::move(link));
      if (!conn) co_return errf("Failed to connect to Redis: {}", conn.error());
      // The tunnel moves into the connector together with the link that runs through it; after a
      // failed open it is released with target.
      co_return std::make_unique<RedisConnector>(std::move(*conn), std::move(target.tunnel), options);
    }(std::move(target), base, options);
  };
  co_return co_await connect::connect_under_deadline(config, rules, std::move(step));
}

}  // namespace vn::redis
