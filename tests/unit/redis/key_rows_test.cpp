/*
 * Checks the ids of stored Redis keys and the batched insert that writes their rows. An id is
 * derived from datasource, database index and key name, and serves as the primary key, so writing
 * a key again hits its earlier row. The insert test follows the order a writer needs: build the
 * rows, prepare a statement for their number, bind every value, run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/connection.h"
#include "kinds/redis/key_rows.h"

namespace vn::query {
namespace {

TEST(RedisKeyRows, IdsFromTheUnescapedName) {
  // b3sum of "ds-1:0:user:1" and of "ds-1:0:it's".
  EXPECT_EQ(redis_key_row_id("ds-1", 0, "user:1"), "1b044b454859d867");
  // The quote enters the hash as it is, not doubled as in an SQL literal.
  EXPECT_EQ(redis_key_row_id("ds-1", 0, "it's"), "f5895a0d0ea708f5");
  EXPECT_NE(redis_key_row_id("ds-1", 0, "k"), redis_key_row_id("ds-1", 1, "k"));
  EXPECT_EQ(redis_key_row_id("ds-1", 3, "k"), redis_key_row_id("ds-1", 3, "k"));
}

// Key names are bound, so quotes, a NUL byte and SQL text in a name are stored as they are, and
// the same key written twice replaces its row.
TEST(RedisKeyRows, BoundRowsStoreAnyName) {
  auto conn = database::Connection::open(":memory:");
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(conn->execute_batch(
      "CREATE TABLE redis_keys (id TEXT PRIMARY KEY, datasource_id TEXT NOT NULL, db_index INTEGER NOT NULL, "
      "key_name TEXT NOT NULL, key_type TEXT NOT NULL, ttl INTEGER NOT NULL, synced_at TEXT NOT NULL, "
      "sync_batch_id TEXT)"));
  // The first and last rows are the same key with another type, ttl and batch. The name with a NUL
  // needs its length of 3, or it would end after a.
  const std::vector<RedisKeyRow> rows = {
      redis_key_row("ds-1", 0, "it's", "string", -1, "2026-01-01T00:00:00+00:00", "b1"),
      redis_key_row("ds-1", 0, std::string("a\0b", 3), "hash", 42, "2026-01-01T00:00:00+00:00", "b1"),
      redis_key_row("ds-1", 2, "x'); DROP TABLE redis_keys; --", "set", -2, "2026-01-01T00:00:00+00:00",
                    "b1"),
      redis_key_row("ds-1", 0, "it's", "list", 7, "2026-01-02T00:00:00+00:00", "b2"),
  };
  // Rows 0 to 2 go in first and row 3 alone after them, so the replacement happens across two
  // statements.
  for (std::size_t batch = 0; batch < 2; ++batch) {
    const std::size_t first = batch == 0 ? 0 : 3;
    const std::size_t count = batch == 0 ? 3 : 1;
    auto stmt = conn->prepare(redis_key_insert_statement(count));
    ASSERT_TRUE(stmt) << stmt.error();
    // SQLite numbers parameters from 1, and p runs on across rows: with eight values a row, the
    // second row starts at 9.
    int p = 1;
    for (std::size_t i = first; i < first + count; ++i) {
      const auto& r = rows[i];
      ASSERT_TRUE(stmt->bind(p++, r.id));
      ASSERT_TRUE(stmt->bind(p++, r.datasource_id));
      ASSERT_TRUE(stmt->bind(p++, r.db_index));
      ASSERT_TRUE(stmt->bind(p++, r.key_name));
      ASSERT_TRUE(stmt->bind(p++, r.key_type));
      ASSERT_TRUE(stmt->bind(p++, r.ttl));
      ASSERT_TRUE(stmt->bind(p++, r.synced_at));
      ASSERT_TRUE(stmt->bind(p++, r.sync_batch_id));
    }
    ASSERT_TRUE(stmt->run());
  }
  auto stored = conn->fetch_all("SELECT id, key_name, key_type, ttl FROM redis_keys ORDER BY key_name");
  ASSERT_TRUE(stored) << stored.error();
  // Four rows were written, but the two for it's share an id, so three remain.
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ(*(*stored)[0].text("key_name"), std::string("a\0b", 3));
  EXPECT_EQ(*(*stored)[1].text("key_name"), "it's");
  EXPECT_EQ(*(*stored)[1].text("key_type"), "list");
  EXPECT_EQ(*(*stored)[1].int64("ttl"), 7);
  // The id is that of the first write, while type and ttl come from the second.
  EXPECT_EQ(*(*stored)[1].text("id"), rows[0].id);
  EXPECT_EQ(*(*stored)[2].text("key_name"), "x'); DROP TABLE redis_keys; --");
}

}  // namespace
}  // namespace vn::query
