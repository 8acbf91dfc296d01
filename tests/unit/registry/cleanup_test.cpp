/*
 * Tests how data sources and their dependent rows are deleted, with real SQL against the fixture's
 * database. Rows are mostly inserted directly, then a deletion runs and the tests look at what is
 * left, at the returned error and at the captured log. Deleting a source is refused while its sync
 * runs or waits, and cached Redis keys go afterwards in the background. The rest covers chunked
 * deletion, with its passes, its wait for a connection and its cascades, and the rule that decides
 * when a Redis key has expired.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixture.h"
#include "log/log.h"
#include "progress/progress.h"
#include "registry/chunk_delete.h"
#include "registry/store.h"
#include "text/time.h"

namespace vn::registry::testing {
namespace {

class CleanupTest : public RegistryFixture {
 protected:
  // The sync registry is reached without a context or pool, so its entries do not go away with a
  // test's database. Several tests use the id "s", and a leftover running entry would make their
  // deletions fail; hence the clearing before and after each test.
  void SetUp() override {
    RegistryFixture::SetUp();
    run(sync::clear_sync_registry_for_tests());
  }
  void TearDown() override {
    run(sync::clear_sync_registry_for_tests());
    RegistryFixture::TearDown();
  }
  // The id doubles as the name. The helper returns void because ASSERT_TRUE needs that; a failed
  // insert leaves the helper but does not stop the test that called it.
  void source(const std::string& id, const std::string& type) {
    ASSERT_TRUE(pool_->execute(
        "INSERT INTO datasources (id, name, type, host, port) VALUES (?, ?, ?, 'h', 1)", {id, id, type}));
  }
  // synced_at is stored as the text given, with no check, which lets a test plant timestamps that
  // do not parse. The id is also the key's name.
  void key(const std::string& source, const std::string& id, std::int64_t ttl, const std::string& synced_at) {
    ASSERT_TRUE(
        pool_->execute("INSERT INTO redis_keys (id, datasource_id, db_index, key_name, key_type, ttl, "
                       "synced_at) VALUES (?, ?, 0, ?, 'string', ?, ?)",
                       {id, source, id, ttl, synced_at}));
  }
};

TEST_F(CleanupTest, DeleteRefusesWhileASyncRunsOrWaits) {
  source("s", "mysql");
  run(sync::start_sync_progress("s", "s", "mysql"));
  EXPECT_EQ(run(delete_data_source(ctx_, "s")).error(), "该数据源正在同步中，请先取消同步后再删除");
  // Queueing the same id replaces the running state with the waiting one, which has a refusal text
  // of its own. Neither refusal may touch the row, as the count below confirms.
  run(sync::queue_sync_progress("s", "s", "mysql"));
  EXPECT_EQ(run(delete_data_source(ctx_, "s")).error(), "该数据源正在排队等待同步，请先取消同步后再删除");
  EXPECT_EQ(count("SELECT COUNT(*) FROM datasources"), 1);
  run(sync::start_sync_progress("s", "s", "mysql"));
  // A paused sync no longer blocks the deletion. The sync is started again first, so that the
  // pause acts on a running one.
  EXPECT_TRUE(run(sync::pause_sync_progress("s")));
  EXPECT_TRUE(run(delete_data_source(ctx_, "s")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM datasources"), 0);
}

TEST_F(CleanupTest, DeleteAnswersAndCleansCachedRowsInTheBackground) {
  source("s", "redis");
  log::ScopedCapture capture;
  key("s", "k1", -1, "2026-01-01T00:00:00+00:00");
  EXPECT_TRUE(run(delete_data_source(ctx_, "s")));
  EXPECT_TRUE(capture.sink().contains("Datasource s deleted"));
  // The deletion answers before the cached rows are gone, and the log line is the test's sign that
  // the background work has ended. The wait gives up after 500 * 10 ms, about five seconds;
  // counting the rows earlier would race with the cleanup.
  for (int i = 0; i < 500 && !capture.sink().contains("[DeleteCleanup] Done for s in "); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(capture.sink().contains("[DeleteCleanup] Done for s in "));
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys"), 0);
  EXPECT_TRUE(run(delete_data_source(ctx_, "never-there"))) << "an unknown id deletes nothing and succeeds";
}

TEST_F(CleanupTest, ChunkDeleteRunsPassesUntilNothingMatches) {
  source("s", "redis");
  for (int i = 0; i < 25; ++i) key("s", "k" + std::to_string(i), -1, "x");
  key("s", "other", 5, "x");
  // At four rows a pass, 25 matching rows need at least seven passes, six full ones and one for
  // the last row. The values are bound as text, yet "-1" must match the ttl stored as a number.
  // The row with ttl 5 is the one that stays.
  ASSERT_TRUE(run(chunk_delete(*pool_, "redis_keys", "datasource_id = ? AND ttl = ?", {"s", "-1"}, 4)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys"), 1);
  log::ScopedCapture capture;
  // A failing statement is both returned to the caller and logged, each with the table's name.
  auto failed = run(chunk_delete(*pool_, "no_such_table", "1 = 1", {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to delete from no_such_table: ", 0), 0u);
  EXPECT_TRUE(capture.sink().contains("chunk_delete error on no_such_table: "));
}

// The wait for a connection holds no thread: a deletion abandoned in the pool's line leaves it.
TEST_F(CleanupTest, ChunkDeleteWaitsForAConnectionWithoutHoldingAThread) {
  source("s", "redis");
  key("s", "k1", -1, "x");
  database::Pool one = single_connection_pool();
  EXPECT_TRUE(
      leaves_the_line_when_abandoned(one, chunk_delete(one, "redis_keys", "datasource_id = ?", {"s"})));
  // The pool has a single connection, so this second deletion can finish only if the abandoned one
  // has not kept it or blocked the line.
  EXPECT_TRUE(run(chunk_delete(one, "redis_keys", "datasource_id = ?", {"s"})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys"), 0);
}

// Metadata rows go children first; what is deleted in the end is what the condition and the
// cascade pick: the other batches' rows, and a child of theirs that the condition itself spares.
TEST_F(CleanupTest, ChunkDeleteOfMetadataKeepsWhatTheCascadeKeeps) {
  // The same data goes through both entry points, the one that takes a pool and the one that works
  // on a connection already held, and both must leave the same rows.
  for (bool on_connection : {false, true}) {
    SCOPED_TRACE(on_connection ? "chunk_delete_on" : "chunk_delete");
    // The second round inserts the same ids again, so removing the sources must also take the
    // first round's metadata rows with them.
    ASSERT_TRUE(pool_->execute("DELETE FROM datasources"));
    source("s", "mysql");
    source("o", "mysql");
    // A null parent or batch is bound as SQL NULL. The check comes before the pointer is used as
    // text, since building a string from a null pointer is undefined.
    auto object = [&](const std::string& id, const std::string& ds, const char* parent, const char* batch) {
      ASSERT_TRUE(pool_->execute(
          "INSERT INTO metadata_objects (id, datasource_id, name, type, path, parent_id, sync_batch_id) "
          "VALUES (?, ?, ?, 'table', ?, ?, ?)",
          {id, ds, id, id, parent == nullptr ? database::Param(nullptr) : database::Param(parent),
           batch == nullptr ? database::Param(nullptr) : database::Param(batch)}));
    };
    // The cast gives the three list entries one type; a bare nullptr beside string literals would
    // not let the loop deduce it.
    for (const char* batch : {"old", static_cast<const char*>(nullptr), "new"}) {
      const std::string b = batch == nullptr ? "null" : batch;
      object(b + "-db", "s", nullptr, batch);
      for (int i = 0; i < 7; ++i) object(b + "-t" + std::to_string(i), "s", (b + "-db").c_str(), batch);
    }
    // This row belongs to the batch to keep, but its parent does not. The condition picks 16 rows,
    // 8 old and 8 without a batch, and the cascade takes this one as the 17th.
    object("new-under-old", "s", "old-db", "new");
    object("other-source", "o", nullptr, "old");
    // NULL needs its own test, because in SQL a comparison of NULL with != is not true and rows
    // without a batch would be passed over.
    const std::string condition = "datasource_id = ? AND (sync_batch_id IS NULL OR sync_batch_id != ?)";
    const std::vector<std::string> values{"s", "new"};
    if (on_connection) {
      auto conn = pool_->acquire_blocking();
      ASSERT_TRUE(conn);
      ASSERT_TRUE(chunk_delete_on(conn->get(), "metadata_objects", condition, values, 3));
    } else {
      ASSERT_TRUE(run(chunk_delete(*pool_, "metadata_objects", condition, values, 3)));
    }
    auto rows = pool_->fetch_all("SELECT id FROM metadata_objects ORDER BY id");
    ASSERT_TRUE(rows);
    std::string left;
    for (const auto& r : *rows) left += *r.text("id") + " ";
    EXPECT_EQ(left, "new-db new-t0 new-t1 new-t2 new-t3 new-t4 new-t5 new-t6 other-source ");
  }
}

TEST_F(CleanupTest, ExpiredRedisKeysEdgeCases) {
  const auto now = *text::parse_rfc3339("2026-03-01T12:00:00+00:00");
  source("m", "mysql");
  source("r", "redis");
  EXPECT_EQ(run(cleanup_expired_redis_keys(ctx_, "m", now)).error(),
            "Data source type is 'mysql', expected 'redis'");
  EXPECT_EQ(run(cleanup_expired_redis_keys(ctx_, "x", now)).error(), "Data source not found");
  log::ScopedCapture capture;
  EXPECT_EQ(take(run(cleanup_expired_redis_keys(ctx_, "r", now))).cleaned_count, 0u);
  EXPECT_TRUE(capture.sink().contains("[Cleanup] Cleaned up 0 expired Redis keys for datasource r"));

  // A negative ttl means the key does not expire by this rule, however old its sync time is.
  key("r", "no-expiry", -1, "2020-01-01T00:00:00+00:00");
  key("r", "minus-two", -2, "2020-01-01T00:00:00+00:00");
  // A key is expired once synced_at plus ttl is at or before now. With ttl 0, a sync time equal to
  // now is removed, and one a second later stays.
  key("r", "ttl0-now", 0, "2026-03-01T12:00:00Z");
  key("r", "ttl0-future", 0, "2026-03-01T12:00:01+00:00");
  // The same boundary with fractions: 11:59:00.1 plus 60 s is 12:00:00.1 and stays, while 11:59:00
  // plus 60 s is exactly now and goes. The second one also shows that a space is accepted in place
  // of the T.
  key("r", "ttl60-59.9s", 60, "2026-03-01T11:59:00.1+00:00");
  key("r", "ttl60-60s", 60, "2026-03-01 11:59:00+00:00");
  // A time without an offset, or one that does not parse, gives no expiry moment, so the key is
  // kept. Read as UTC, the first would have expired almost an hour ago.
  key("r", "no-offset", 1, "2026-03-01T11:00:00");
  key("r", "junk", 1, "yesterday");
  EXPECT_EQ(take(run(cleanup_expired_redis_keys(ctx_, "r", now))).cleaned_count, 2u);
  std::vector<std::string> left;
  for (const auto& row : take(pool_->fetch_all("SELECT id FROM redis_keys ORDER BY id")))
    left.push_back(*row.text("id"));
  EXPECT_EQ(left, (std::vector<std::string>{"junk", "minus-two", "no-expiry", "no-offset", "ttl0-future",
                                            "ttl60-59.9s"}));
}

TEST_F(CleanupTest, ExpiredKeysBehindAnUnexpiredBatchAreFound) {
  const auto now = *text::parse_rfc3339("2026-03-01T12:00:00+00:00");
  source("r", "redis");
  for (int i = 0; i < 1200; ++i) {
    const bool expired = i >= 600;  // the first two batches hold nothing expired
    // Four digits keep the ids in the same order as text and as numbers, so the 600 expired keys
    // sort last. A scan that stopped at the first batch with nothing to delete would report 0.
    key("r", fmt::format("k{:04}", i), expired ? 1 : -1, "2026-03-01T00:00:00+00:00");
  }
  EXPECT_EQ(take(run(cleanup_expired_redis_keys(ctx_, "r", now))).cleaned_count, 600u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys"), 600);
}

}  // namespace
}  // namespace vn::registry::testing
