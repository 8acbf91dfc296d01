/*
 * Turns a kind's listings into metadata rows, written in batches, while the run's progress is kept
 * current. Both walks start with begin_walk, send listed objects through the control check, the
 * progress step, the counters and the Batch, and end in finish. Names and types are moved into the
 * rows, so progress, path and counts must be taken from an object before its row is built.
 * Failures leave through an early return, past the last write and past finish, so a broken run
 * logs no completion.
 */
#include "sync/walk.h"

#include <fmt/format.h>

#include "log/log.h"
#include "progress/progress.h"

namespace vn::sync {

namespace {

std::string format_count(const std::string& pattern, std::size_t n) {
  return fmt::format(fmt::runtime(pattern), n);
}

// The rows not yet written, and the write once they reach the batch size.
class Batch {
 public:
  // A size of 0 becomes 1, so full() holds from the first row on.
  Batch(const connect::SyncRun& run, std::size_t size) : run_(run), size_(size == 0 ? 1 : size) {
    rows_.reserve(size_);
  }

  void add(MetadataObject row) { rows_.push_back(std::move(row)); }
  bool full() const { return rows_.size() >= size_; }

  // The rows are cleared only after a successful write; after a failure they stay here and go away
  // with the Batch when the walk returns.
  asio::awaitable<Result<void>> write() {
    Result<void> written = co_await write_metadata_batch(run_, rows_);
    if (written) rows_.clear();
    co_return written;
  }

 private:
  // Held by reference: the caller's run must outlive the walk, across all its suspensions.
  const connect::SyncRun& run_;
  std::size_t size_;
  std::vector<MetadataObject> rows_;
};

// The control check before each object. A running sync is answered without a wait (one lookup
// under the control lock, taken at once when free); a paused one, or a lock in use, goes through
// check_sync_control.
asio::awaitable<bool> object_control_check(const connect::SyncRun& run) {
  // An empty optional means there was no answer without waiting, which is different from an answer
  // of false: false ends the walk as cancelled.
  if (std::optional<bool> go = try_check_sync_control_now(run.datasource_id)) co_return *go;
  co_return co_await check_sync_control(run);
}

// An object's progress in one registry step: current database and table set, tables_synced + 1
// (a reader sees both changes or neither). Made at once when the progress lock is free.
asio::awaitable<void> object_begun(const std::string& id, const std::string& database, const std::string& table) {
  // The captured references stay valid while this coroutine is awaited, because the walks await it
  // directly and move object.name only afterwards.
  const std::function<void(SyncProgress&)> change = [&database, &table](SyncProgress& p) {
    p.current_database = database;
    p.current_table = table;
    ++p.tables_synced;
  };
  // The waiting update runs only when the immediate one reports that it did nothing, so an object
  // is counted once.
  if (!try_update_sync_progress_now(id, change)) co_await update_sync_progress(id, change);
}

void count_below(WalkCounts& counts, const std::string& type) {
  ++counts.objects;
  ++counts.objects_below;
  ++counts.by_type[type];
}

// The summary's number is counts.objects, which includes database rows: 2 databases holding 3
// tables give 5, while objects_below is 3. A kind without a message function gets an empty
// message.
asio::awaitable<connect::SyncSummary> finish(const connect::SyncRun& run, const std::string& log_target,
                                             const std::function<std::string(const WalkCounts&)>& log_text,
                                             const std::function<std::string(const WalkCounts&)>& message,
                                             const WalkCounts& counts) {
  // Not throttled, so the final progress is sent even if another emit has just gone out.
  co_await emit_sync_progress_now(run);
  if (log_text) log::info(log_target, "{}", log_text(counts));
  co_return connect::SyncSummary{message ? message(counts) : std::string(), counts.objects};
}

// The start log, the first (throttled) emit and the kind's readiness check.
asio::awaitable<Result<void>> begin_walk(const connect::SyncRun& run, const std::string& log_target,
                                         const std::string& start_log,
                                         const std::function<std::optional<std::string>()>& not_ready) {
  if (!start_log.empty()) log::info(log_target, "{}", start_log);
  co_await emit_sync_progress_throttled(run);
  if (not_ready) {
    if (std::optional<std::string> problem = not_ready()) co_return err(std::move(*problem));
  }
  co_return Result<void>{};
}

}  // namespace

// The walk is taken by value, so the kind's callbacks and texts live in this coroutine's frame
// until it ends; `target` refers into it.
asio::awaitable<Result<connect::SyncSummary>> walk_catalogue(const connect::SyncRun& run,
                                                             CatalogueWalk walk) {
  const std::string& id = run.datasource_id;
  const std::string& target = walk.log_target;
  if (Result<void> ready = co_await begin_walk(run, target, walk.start_log, walk.not_ready); !ready) {
    co_return Err{std::move(ready).error()};
  }

  Result<std::vector<std::string>> listing = co_await until_cancelled(run, walk.list_databases());
  if (!listing) co_return Err{std::move(listing).error()};
  std::vector<std::string> listed = std::move(*listing);
  if (!walk.found_databases_log.empty())
    log::info(target, "{}", format_count(walk.found_databases_log, listed.size()));
  std::vector<std::string> databases;
  databases.reserve(listed.size());
  // Kept names are moved in listing order. The log line above counts them before the filter,
  // whereas the totals below use the filtered number.
  for (std::string& name : listed) {
    if (!walk.keep_database || walk.keep_database(name)) databases.push_back(std::move(name));
  }
  listed = {};

  const auto total_databases = static_cast<std::uint32_t>(databases.size());
  // Tables are unknown until their database is listed, so the total starts at 0 and grows:
  // databases with 3 and 2 objects take it through 0, 3 and 5.
  std::uint32_t total_tables = 0;
  co_await set_sync_totals(id, total_databases, total_tables);
  co_await emit_sync_progress_throttled(run);

  WalkCounts counts;
  Batch batch(run, walk.batch_size);
  for (const std::string& database : databases) {
    if (!co_await check_sync_control(run)) co_return err(kSyncCancelled);
    log::info(target, "Processing database: {}", database);
    co_await set_current_database(id, database);
    co_await emit_sync_progress_throttled(run);

    // Made here rather than by the writer, because the object rows below need it as their parent
    // id.
    const std::string database_id = new_object_id();
    // Added ahead of its objects, so the parent is written in the same batch as its children or an
    // earlier one. With no full() check here a batch can pass its size: 499 waiting rows, this one
    // and the next object make 501 before a write.
    batch.add(MetadataObject{database_id, database, "database", database, std::nullopt});
    ++counts.objects;
    ++counts.databases;

    Result<std::vector<CatalogueObject>> found = co_await until_cancelled(run, walk.list_objects(database));
    if (!found) co_return Err{std::move(found).error()};
    std::vector<CatalogueObject> objects = std::move(*found);
    log::info(target, "{}",
              walk.found_objects_log
                  ? walk.found_objects_log(database, objects)
                  : fmt::format("Found {} tables in database {}", objects.size(), database));
    // Raised before the objects are walked, so the total already covers them when tables_synced
    // starts to climb.
    total_tables += static_cast<std::uint32_t>(objects.size());
    co_await set_sync_totals(id, total_databases, total_tables);

    for (CatalogueObject& object : objects) {
      if (!co_await object_control_check(run)) co_return err(kSyncCancelled);
      co_await object_begun(id, database, object.name);
      // Built while object.name is still intact, since the row below moves it away. Database
      // "shop" and object "orders" give "shop.orders" unless the kind supplied a path.
      std::string path =
          object.path.empty() ? fmt::format("{}.{}", database, object.name) : std::move(object.path);
      count_below(counts, object.type);
      batch.add(MetadataObject{new_object_id(), std::move(object.name), std::move(object.type),
                               std::move(path), database_id});
      if (batch.full()) {
        if (Result<void> written = co_await batch.write(); !written) co_return Err{written.error()};
        co_await emit_sync_progress_throttled(run);
      }
    }
    // Also reached for a database with no objects, but not after a cancel or a failed write.
    co_await finish_database_progress(id, 0);
    co_await emit_sync_progress_throttled(run);
  }
  // Writes what is left below the batch size. One database with 1200 tables makes 1201 rows,
  // written at size 500 as 500, 500 and 201. It comes before finish, so completion is reported
  // only once the rows are written.
  if (Result<void> written = co_await batch.write(); !written) co_return Err{written.error()};
  co_return co_await finish(run, target, walk.completion_log, walk.completion_message, counts);
}

asio::awaitable<Result<connect::SyncSummary>> walk_flat_catalogue(const connect::SyncRun& run,
                                                                  FlatCatalogueWalk walk) {
  const std::string& id = run.datasource_id;
  const std::string& target = walk.log_target;
  if (Result<void> ready = co_await begin_walk(run, target, walk.start_log, walk.not_ready); !ready) {
    co_return Err{std::move(ready).error()};
  }

  Result<std::vector<CatalogueObject>> found = co_await until_cancelled(run, walk.list_objects());
  if (!found) co_return Err{std::move(found).error()};
  std::vector<CatalogueObject> objects = std::move(*found);
  if (!walk.found_objects_log.empty())
    log::info(target, "{}", format_count(walk.found_objects_log, objects.size()));
  // One listing gives the whole number, so the total is set once and does not grow during the
  // walk.
  co_await set_sync_totals(id, 0, static_cast<std::uint32_t>(objects.size()));
  co_await emit_sync_progress_throttled(run);

  WalkCounts counts;
  Batch batch(run, walk.batch_size);
  const std::string no_database;
  for (CatalogueObject& object : objects) {
    if (!co_await object_control_check(run)) co_return err(kSyncCancelled);
    co_await object_begun(id, no_database, object.name);
    // The name is copied, not moved, when it doubles as the path, because the row still needs it
    // as its name.
    std::string path = object.path.empty() ? object.name : std::move(object.path);
    count_below(counts, object.type);
    batch.add(MetadataObject{new_object_id(), std::move(object.name), std::move(object.type), std::move(path),
                             std::nullopt});
    if (batch.full()) {
      if (Result<void> written = co_await batch.write(); !written) co_return Err{written.error()};
      co_await emit_sync_progress_throttled(run);
    }
  }
  // Called even when nothing is left: 200 objects at size 100 are written in the loop, and this
  // call then passes an empty list.
  if (Result<void> written = co_await batch.write(); !written) co_return Err{written.error()};
  co_return co_await finish(run, target, walk.completion_log, walk.completion_message, counts);
}

}  // namespace vn::sync
