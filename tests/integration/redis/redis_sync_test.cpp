/*
 * Tests the two writers that copy a Redis server's keys into the local redis_keys table: the
 * mirror, sync_redis_keys, and the connector's sync_metadata. Both walk the databases, read names,
 * types and TTLs, write them in batches under a batch id and drop rows the server no longer has.
 * The servers are redis-server processes of the tests' own or fakes that script each reply, and
 * the checks read the table, the source's last-sync columns, the progress events or the summary. A
 * Gate holds a run right after a written batch, so that a second writer or a blocking script
 * arrives at a known point. Connector runs need an entry in the sync registry first, which
 * sync_run makes.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kinds/redis/connector.h"
#include "kinds/redis/key_cache.h"
#include "kinds/redis/key_rows.h"
#include "kinds/redis/mirror.h"
#include "progress/progress.h"
#include "redis_fake.h"
#include "redis_fixture.h"
#include "runtime/notify.h"

namespace vn::redis::testing {
namespace {

using vn::testing::RedisFake;

// Holds characters with a meaning in URLs, a space and letters of two bytes, so a login that
// altered or cut the password would fail.
const std::string kPassword = "p@ss w\xc3\xb6rd \xc3\xa9/?";

// Computes a row id apart from the code under test: the first 16 hex digits of the BLAKE3 digest,
// by the b3sum tool. The text goes through a file, so its length and bytes do not matter to the
// shell. If the tool gives no output the result is empty and the comparison fails.
std::string b3sum(const std::string& text) {
  char tmpl[] = "/tmp/vn-b3-XXXXXX";
  int fd = ::mkstemp(tmpl);
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
  std::string out;
  if (FILE* p = ::popen(("b3sum --no-names " + std::string(tmpl)).c_str(), "r")) {
    std::array<char, 128> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
  }
  ::unlink(tmpl);
  return out.substr(0, 16);
}

class RedisSync : public RedisFixture {
 protected:
  // A server with 4 databases, a password with "@", " " and "é", and CONFIG renamed away.
  std::unique_ptr<OwnRedisServer> own_server() {
    // The variable tells that the tests run under the server script. Callers skip the test on a
    // null pointer.
    if (!env("VN_TEST_REDIS_HOST")) return nullptr;
    auto s = std::make_unique<OwnRedisServer>(std::vector<std::string>{
        "--databases", "4", "--requirepass", kPassword, "--rename-command", "CONFIG", ""});
    // Tries for at least 4 seconds, 200 rounds with 20 ms between them. Opening a connection with
    // the password shows that the server answers commands, which an open port alone would not.
    for (int i = 0; i < 200; ++i) {
      LinkSettings l;
      l.host = "127.0.0.1";
      l.port = s->port();
      l.password = kPassword;
      if (run(RedisConnection::open(l))) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "own redis-server did not start";
    return nullptr;
  }
  // Gives each cached key as "db name type ttl", ordered by database and then by the bytes of the
  // name, so that tests can compare whole lists.
  std::vector<std::string> rows(const std::string& id) {
    auto r = take(pool_->with_connection([&](database::Connection& c) {
      return c.fetch_all(
          "SELECT db_index, key_name, key_type, ttl, id FROM redis_keys WHERE datasource_id = ? ORDER BY "
          "db_index, key_name",
          {id});
    }));
    std::vector<std::string> out;
    for (const auto& row : r)
      out.push_back(std::to_string(take(row.int64("db_index"))) + " " + take(row.text("key_name")) + " " +
                    take(row.text("key_type")) + " " + std::to_string(take(row.int64("ttl"))));
    return out;
  }
  // The callback keeps a reference to events, so the vector must outlive the run. The pause after
  // a database is set to 0 to keep the tests short.
  MirrorOptions mirror_options(std::vector<std::string>& events) {
    MirrorOptions o;
    o.pause_after_db = std::chrono::milliseconds(0);
    o.emit = [&events](std::string_view name, std::string payload) {
      EXPECT_EQ(name, "redis-sync-progress");
      events.push_back(std::move(payload));
    };
    return o;
  }
};

TEST_F(RedisSync, MirrorStoresEveryKeyUnderItsOwnIdAndKeepsWhatExists) {
  auto server = own_server();
  if (!server) GTEST_SKIP() << "needs redis-server (run through tests/servers/with-servers.sh)";
  add_source("m", "127.0.0.1", server->port(), kPassword);
  auto c = seed_connection("127.0.0.1", std::to_string(server->port()), 0, kPassword);
  const std::string long_key(100'000, 'k');
  // Five keys go to database 0 and one to database 2. The SELECT leaves this connection on
  // database 2, which is why the later DEL selects 0 again first.
  seed(*c, {{"SET", "a", "1"},
            {"SET", std::string("k\xff", 2), "v"},
            {"SET", std::string("n\0l", 3), "v"},
            {"SET", long_key, "v"},
            {"RPUSH", "l", "x"},
            {"SELECT", "2"},
            {"XADD", "st", "1-1", "f", "v"}});
  std::vector<std::string> events;
  ASSERT_TRUE(run(sync_redis_keys(access(), mirror_options(events), "m")));
  const auto got = rows("m");
  ASSERT_EQ(got.size(), 6u);
  // The order follows the stored names byte by byte: the escaped name has a backslash after its k,
  // which sorts before the second k of the long name.
  EXPECT_EQ(got[0], "0 a string -1");
  EXPECT_EQ(got[1], "0 k\\xff string -1") << "TYPE and TTL went out for the raw name";
  EXPECT_EQ(got[2], "0 " + long_key + " string -1");
  EXPECT_EQ(got[3], "0 l list -1");
  // The length of 15 counts the NUL byte inside the name, at which the literal would otherwise be
  // cut.
  EXPECT_EQ(got[4], std::string("0 n\0l string -1", 15)) << "a NUL byte stores";
  EXPECT_EQ(got[5], "2 st stream -1");
  // The id is the digest of source, database and name joined by colons, and the name goes in as it
  // is stored, with its escape, not as the raw byte.
  EXPECT_EQ(column("SELECT id FROM redis_keys WHERE key_name = ?", {"k\\xff"}), b3sum("m:0:k\\xff"));
  EXPECT_EQ(column("SELECT id FROM redis_keys WHERE key_name = ?", {long_key}), b3sum("m:0:" + long_key));
  EXPECT_EQ(column("SELECT last_sync_status FROM datasources WHERE id = 'm'"), "success");
  EXPECT_EQ(column("SELECT last_sync_message FROM datasources WHERE id = 'm'"), "已同步 6 个 Key");
  // CONFIG renamed away: 16 databases; 4 to 15 refuse their SELECT and are skipped.
  ASSERT_EQ(events.size(), 18u);
  EXPECT_EQ(
      events.front(),
      R"({"datasource_id":"m","datasource_name":"name-m","status":"in_progress","current_db":0,"total_dbs":16,"keys_synced":0,"error_message":null})");
  EXPECT_EQ(
      events[3],
      R"({"datasource_id":"m","datasource_name":"name-m","status":"in_progress","current_db":2,"total_dbs":16,"keys_synced":5,"error_message":null})");
  EXPECT_EQ(
      events.back(),
      R"({"datasource_id":"m","datasource_name":"name-m","status":"completed","current_db":16,"total_dbs":16,"keys_synced":6,"error_message":null})");

  // A key gone from the server leaves the cache; the others keep their rows.
  seed(*c, {{"SELECT", "0"}, {"DEL", "a"}});
  events.clear();
  ASSERT_TRUE(run(sync_redis_keys(access(), mirror_options(events), "m")));
  EXPECT_EQ(rows("m").size(), 5u);
  // The second run writes every remaining row again under its own batch id, so a single id is
  // left. A row with an older id would be one the run did not see.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT sync_batch_id) FROM redis_keys"), 1);

  // The server gone: the connection fails, nothing is lost.
  server->stop();
  events.clear();
  auto failed = run(sync_redis_keys(access(), mirror_options(events), "m"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().rfind("Failed to connect to Redis: Failed to connect to Redis: Connection refused", 0),
      0u)
      << failed.error();
  // The opening event and the failure: no database was begun. The rows stay because nothing was
  // read that could show them to be gone.
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(rows("m").size(), 5u);
}

// A later write of a key keeps its row in place (same rowid) with the new type, TTL, time stamp
// and batch; a row of another key that holds the same id is replaced whole, as before; a key
// given twice in one write keeps its later copy.
TEST_F(RedisSync, TheWriterUpdatesRowsInPlaceAndReplacesAnotherKeyUnderTheSameId) {
  // No server is contacted in this test; the rows go straight through upsert_redis_keys.
  add_source("w", "127.0.0.1", 1);
  const std::string a_id = query::redis_key_row_id("w", 0, "a");
  const std::string b_id = query::redis_key_row_id("w", 0, "b");
  auto write = [&](std::vector<RedisKeyEntry> entries, const std::string& at, const std::string& batch) {
    Result<void> r = pool_->with_connection(
        [&](database::Connection& c) { return upsert_redis_keys(c, "w", 0, entries, at, batch); });
    EXPECT_TRUE(r) << r.error();
  };
  write({{"a", "string", -1}, {"b", "list", 5}}, "t1", "b1");
  // SQLite gives a row that is deleted and inserted again a rowid of its own choosing, so an
  // unchanged rowid shows an update in place.
  const std::string a_rowid = "SELECT rowid FROM redis_keys WHERE id = '" + a_id + "'";
  const std::int64_t before = count(a_rowid);
  // The key stands twice in one write. The later entry, zset with TTL 7, must be the one stored.
  write({{"a", "hash", 9}, {"a", "zset", 7}}, "t2", "b2");
  EXPECT_EQ(count(a_rowid), before) << "the row moved";
  EXPECT_EQ(column("SELECT key_type || ' ' || ttl || ' ' || synced_at || ' ' || sync_batch_id FROM redis_keys "
                   "WHERE id = ?",
                   {a_id}),
            "zset 7 t2 b2");
  // Another key's row under b's id (as two names whose cut digests meet would leave it).
  take(pool_->execute("UPDATE redis_keys SET key_name = 'other' WHERE id = ?", {b_id}));
  // The id of b is now held by a row with another name, so the write meets a conflict on the id
  // and not on the name. The final count of 2 shows that the foreign row was replaced and not
  // joined by a third.
  write({{"b", "set", -1}}, "t3", "b3");
  EXPECT_EQ(column("SELECT key_name || ' ' || key_type || ' ' || sync_batch_id FROM redis_keys WHERE id = ?",
                   {b_id}),
            "b set b3");
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys"), 2);
}

// A write of keys bounds the connection's page cache and maps none of the file while it runs;
// the connection's own settings come back after, also after a failed write.
TEST_F(RedisSync, AKeyWriteBoundsThePageMemoryOfItsConnectionAndGivesItsSettingsBack) {
  for (bool fails : {false, true}) {
    // Both settings belong to one SQLite connection, so they are read before, during and after on
    // the same one.
    Result<void> checked = pool_->with_connection([&](database::Connection& c) -> Result<void> {
      // SQLite reads a negative cache size as KiB. The bound is -(128 << 10), or -131072, which is
      // 128 MiB, and a smaller number means a larger cache.
      const std::int64_t cache = take(c.fetch_one_int("PRAGMA cache_size"));
      const std::int64_t mapped = take(c.fetch_one_int("PRAGMA mmap_size"));
      EXPECT_LT(cache, -(128 << 10)) << "the local database keeps more than the bound";
      // Mapping must be on beforehand, or the 0 read inside the bounded block would prove nothing.
      EXPECT_GT(mapped, 0);
      Result<void> r = with_bounded_page_memory(c, [&]() -> Result<void> {
        EXPECT_EQ(take(c.fetch_one_int("PRAGMA cache_size")), -(128 << 10));
        EXPECT_EQ(take(c.fetch_one_int("PRAGMA mmap_size")), 0);
        if (fails) return err("no");
        return Result<void>{};
      });
      // The inner result is passed on unchanged, and the two checks after it hold for the failed
      // round as well.
      EXPECT_EQ(static_cast<bool>(r), !fails);
      EXPECT_EQ(take(c.fetch_one_int("PRAGMA cache_size")), cache);
      EXPECT_EQ(take(c.fetch_one_int("PRAGMA mmap_size")), mapped);
      return Result<void>{};
    });
    EXPECT_TRUE(checked) << checked.error();
  }
}

TEST_F(RedisSync, AWalkOfManyStepsAndBatchesStoresEveryKeyOnceWithItsTypeAndTtl) {
  auto server = own_server();
  if (!server) GTEST_SKIP() << "needs redis-server (run through tests/servers/with-servers.sh)";
  add_source("w", "127.0.0.1", server->port(), kPassword);
  auto c = seed_connection("127.0.0.1", std::to_string(server->port()), 0, kPassword);
  std::vector<Command> seeding;
  for (int i = 0; i < 300; ++i) seeding.push_back({"SET", "s:" + std::to_string(i), "v"});
  for (int i = 0; i < 100; ++i) seeding.push_back({"RPUSH", "l:" + std::to_string(i), "x"});
  // One list key gets an expiry, so a TTL matched to the wrong key in a batch would show.
  seeding.push_back({"EXPIRE", "l:7", "5000"});
  seed(*c, std::move(seeding));
  std::vector<std::string> events;
  MirrorOptions o = mirror_options(events);
  o.scan_count = 7;   // many steps, each read with the next step's SCAN
  o.batch_rows = 45;  // many batches, each its own statement
  ASSERT_TRUE(run(sync_redis_keys(access(), std::move(o), "w")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys WHERE datasource_id = 'w'"), 400);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM redis_keys WHERE key_name LIKE 's:%' AND key_type = 'string' AND ttl = -1"),
      300);
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys WHERE key_name LIKE 'l:%' AND key_type = 'list'"), 100);
  const std::string ttl = column("SELECT ttl FROM redis_keys WHERE key_name = 'l:7'");
  // The TTL runs down from 5000 while the test works, so a lower bound is checked.
  EXPECT_GT(std::stoll(ttl), 4000);
  EXPECT_EQ(column("SELECT id FROM redis_keys WHERE key_name = 's:42'"), b3sum("w:0:s:42"));
  // SCAN may return a key twice: counted as read, stored once.
  EXPECT_GE(std::stoll(column("SELECT last_sync_message FROM datasources WHERE id = 'w'").substr(10)), 400);
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().find(R"("status":"completed")"), std::string::npos);
}

TEST_F(RedisSync, AMirrorThatLosesTheLinkKeepsTheRowsOfThatDatabaseAndEndsFailed) {
  // Reports two databases, then drops the link at the first SCAN.
  RedisFake fake([](const std::vector<std::string>& c) {
    if (auto a = RedisFake::setup_answer(c)) return *a;
    // A RESP array of two strings, name and value. The number before each string is its length in
    // bytes, so a changed value needs its length changed too: 1 for "2", but 2 for "16".
    if (c[0] == "CONFIG") return RedisFake::bytes("*2\r\n$9\r\ndatabases\r\n$1\r\n2\r\n");
    if (c[0] == "TYPE") return RedisFake::bytes("+string\r\n");
    if (c[0] == "TTL") return RedisFake::bytes(":-1\r\n");
    return RedisFake::close();  // any SCAN
  });
  // Serves one database with the single key "kept", whose SCAN ends at once with cursor 0.
  RedisFake good([](const std::vector<std::string>& c) {
    if (auto a = RedisFake::setup_answer(c)) return *a;
    if (c[0] == "CONFIG") return RedisFake::bytes("*2\r\n$9\r\ndatabases\r\n$1\r\n1\r\n");
    if (c[0] == "SCAN") return RedisFake::bytes("*2\r\n$1\r\n0\r\n*1\r\n$4\r\nkept\r\n");
    if (c[0] == "TYPE") return RedisFake::bytes("+string\r\n");
    return RedisFake::bytes(":-1\r\n");
  });
  add_source("m", "127.0.0.1", good.port());
  std::vector<std::string> events;
  ASSERT_TRUE(run(sync_redis_keys(access(), mirror_options(events), "m")));
  // The same source id now points at the failing server, so the second run works on the rows the
  // first one stored.
  take(pool_->execute("UPDATE datasources SET port = ? WHERE id = 'm'",
                      {static_cast<long long>(fake.port())}));
  events.clear();
  auto r = run(sync_redis_keys(access(), mirror_options(events), "m"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to scan keys: connection reset: the server closed the connection");
  // The failed run did not see this key. Its row stays because the database was not read to the
  // end, so nothing says the key is gone.
  EXPECT_EQ(rows("m"), (std::vector<std::string>{"0 kept string -1"}));
  EXPECT_EQ(column("SELECT last_sync_status FROM datasources WHERE id = 'm'"), "failed");
  EXPECT_EQ(column("SELECT last_sync_message FROM datasources WHERE id = 'm'"), r.error());
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().find(R"("status":"failed")"), std::string::npos);
}

// Adds what a connector's run needs beyond the mirror's: an entry in the sync registry with its
// cancel signal, and a connector that does not pause between databases.
class RedisConnectorSync : public RedisSync {
 protected:
  // Registers the run before it takes the signal, because the signal is looked up by source id and
  // read here without a check. A later cancel of that id raises the signal this run holds.
  connect::SyncRun sync_run(const std::string& id, const std::string& batch) {
    connect::SyncRun r;
    r.datasource_id = id;
    r.datasource_name = "name-" + id;
    r.datasource_type = "redis";
    r.batch_id = batch;
    r.pool = *pool_;
    run(sync::start_sync_progress(id, r.datasource_name, "redis"));
    r.cancel_signal = *run(sync::get_cancel_signal(id));
    return r;
  }
  void TearDown() override {
    // Clears the entries before the fixture goes, so that no run or signal carries over into the
    // next test.
    run(sync::clear_sync_registry_for_tests());
    RedisSync::TearDown();
  }
  // A connector of the server on `port`, without pauses between databases.
  connect::ConnectorBox connector(std::uint16_t port, std::optional<std::string> password = std::nullopt) {
    connect::ConnectionConfig config;
    config.host = "127.0.0.1";
    config.port = port;
    config.password = std::move(password);
    ConnectorOptions options;
    options.pause_after_db = std::chrono::milliseconds(0);
    return take(run(new_redis_connector(config, options)));
  }
};

TEST_F(RedisConnectorSync, TestsVersionAndSyncsEveryDatabase) {
  auto server = own_server();
  if (!server) GTEST_SKIP() << "needs redis-server (run through tests/servers/with-servers.sh)";
  add_source("c", "127.0.0.1", server->port(), kPassword);
  auto seedc = seed_connection("127.0.0.1", std::to_string(server->port()), 1, kPassword);
  std::vector<Command> keys;
  // 1201 keys and the one with an expiry make 1202, which takes three batches of up to 500.
  for (int i = 0; i < 1201; ++i) keys.push_back({"SET", "k" + std::to_string(i), "v"});
  keys.push_back({"SET", "short", "v", "EX", "100"});
  seed(*seedc, std::move(keys));
  connect::ConnectionConfig config;
  config.host = "127.0.0.1";
  config.port = server->port();
  config.password = kPassword;
  config.database = "+1";
  config.params = "db=3&password=x";  // sets nothing
  ConnectorOptions options;
  options.pause_after_db = std::chrono::milliseconds(0);
  auto conn = take(run(new_redis_connector(config, options)));
  EXPECT_TRUE(take(run(conn->test_connection())));
  const std::string version = take(run(conn->get_version()));
  EXPECT_EQ(version.substr(0, 2), "7.");
  EXPECT_EQ(conn->check_version_compatibility(version), records::VersionCompatibility::supported);

  auto summary = take(run(conn->sync_metadata(sync_run("c", "batch-1"))));
  // The server has 4 databases, but CONFIG is renamed, so their number cannot be asked and 16 is
  // assumed. Those it refuses as out of range count as done.
  EXPECT_EQ(summary.message, "同步完成：16 个数据库");
  EXPECT_EQ(summary.object_count, 16u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys WHERE sync_batch_id = 'batch-1' AND db_index = 1"), 1202);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects WHERE type = 'redis_db'"), 16);
  const std::string ttl = column("SELECT ttl FROM redis_keys WHERE key_name = 'short'");
  EXPECT_GT(std::stoi(ttl), 0);
  auto progress = run(sync::read_sync_progress("c"));
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->databases_synced, 16u);
  EXPECT_EQ(progress->tables_synced, 1202u);
  // Batches of 500 written together keep each its own time stamp: 500, 500 and 202 rows.
  auto stamps = take(pool_->fetch_all(
      "SELECT COUNT(*) AS n FROM redis_keys WHERE sync_batch_id = 'batch-1' GROUP BY synced_at ORDER BY n DESC"));
  ASSERT_EQ(stamps.size(), 3u);
  EXPECT_EQ(take(stamps[0].int64("n")), 500);
  EXPECT_EQ(take(stamps[1].int64("n")), 500);
  EXPECT_EQ(take(stamps[2].int64("n")), 202);

  // A cancel before the run: cancelled, and the last good rows stay.
  connect::SyncRun cancelled = sync_run("c", "batch-2");
  run(sync::cancel_sync_progress("c"));
  EXPECT_EQ(run(conn->sync_metadata(cancelled)).error(), "SYNC_CANCELLED");
  // All rows still carry the first batch id, so the cancelled run neither wrote nor removed any.
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys WHERE sync_batch_id = 'batch-1'"), 1202);
}

// The cancel arrives while the second database's SCAN is unanswered. What the first database gave
// stays written, and the second one's old row is not removed, because its read did not finish.
TEST_F(RedisConnectorSync, ACancelWhileAScanWaitsEndsTheRunAndDeletesNothing) {
  std::atomic<int> scans{0};
  RedisFake fake([&](const std::vector<std::string>& c) {
    if (auto a = RedisFake::setup_answer(c)) return *a;
    if (c[0] == "CONFIG") return RedisFake::bytes("*2\r\n$9\r\ndatabases\r\n$1\r\n2\r\n");
    // The counter goes up only for a SCAN. The first, of database 0, returns one key and ends; the
    // next, of database 1, gets no answer and leaves the run waiting.
    if (c[0] == "SCAN" && scans++ == 0) return RedisFake::bytes("*2\r\n$1\r\n0\r\n*1\r\n$3\r\nnew\r\n");
    if (c[0] == "SCAN") return RedisFake::silent();
    if (c[0] == "TYPE") return RedisFake::bytes("+string\r\n");
    return RedisFake::bytes(":-1\r\n");
  });
  add_source("c", "127.0.0.1", fake.port());
  // An old row in database 1 from an earlier batch, which a sweep of that database would delete.
  take(
      pool_->execute("INSERT INTO redis_keys (id, datasource_id, db_index, key_name, key_type, ttl, "
                     "synced_at, sync_batch_id) "
                     "VALUES ('old1', 'c', 1, 'old', 'string', -1, 'then', 'batch-0')"));
  connect::ConnectionConfig config;
  config.host = "127.0.0.1";
  config.port = fake.port();
  auto conn = take(run(new_redis_connector(config)));
  connect::SyncRun r = sync_run("c", "batch-1");
  auto result = start(conn->sync_metadata(r));
  // Waits until the second SCAN has arrived, up to 400 rounds of 5 ms, so that the cancel meets a
  // run that is waiting for a reply.
  for (int i = 0; i < 400 && scans.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  run(sync::cancel_sync_progress("c"));
  EXPECT_EQ(result.get().error(), "SYNC_CANCELLED");
  EXPECT_EQ(rows("c"), (std::vector<std::string>{"0 new string -1", "1 old string -1"}));
}

// Holds the first run that reaches it until opened; every later pass goes through.
struct Gate {
  // Fulfilled by the first run that arrives. The test waits on its future before it starts
  // whatever must happen while that run is held.
  std::promise<void> reached;
  std::atomic<bool> used{false};
  runtime::Notify open;
  // The coroutine works on this object, so the Gate must outlive the run it is given to.
  std::function<asio::awaitable<void>()> hook() {
    return [this]() -> asio::awaitable<void> {
      // exchange returns the earlier value, so the first pass goes on and later ones return here.
      // Without it a second batch would set the promise again, which throws.
      if (used.exchange(true)) co_return;
      reached.set_value();
      co_await open.notified();
    };
  }
};

// Takes both arguments by value, so they live in the coroutine for as long as the sync runs. It
// drops the summary, which gives both kinds of writer the same future type.
asio::awaitable<Result<void>> metadata_run(connect::ConnectorBox connector, connect::SyncRun run) {
  auto summary = co_await connector->sync_metadata(run);
  if (!summary) co_return Err{std::move(summary).error()};
  co_return Result<void>{};
}

// Keeps the connector alive in the same way, for a test that wants the summary.
asio::awaitable<Result<connect::SyncSummary>> summary_of(connect::ConnectorBox connector,
                                                         connect::SyncRun run) {
  co_return co_await connector->sync_metadata(run);
}

// Two writers of one source's keys, the first held after its first written batch while the
// second starts: the second takes its turn after the first. Run beside it, the sweep of the one
// that ends last would take the rows the other wrote of keys it had written before.
TEST_F(RedisConnectorSync, TwoWritersOfOneSourceTakeTurnsAndKeepEveryKey) {
  auto server = own_server();
  if (!server) GTEST_SKIP() << "needs redis-server (run through tests/servers/with-servers.sh)";
  add_source("t", "127.0.0.1", server->port(), kPassword);
  auto c = seed_connection("127.0.0.1", std::to_string(server->port()), 0, kPassword);
  std::vector<Command> keys;
  // 3000 keys in batches of 500 take six writes, so a mirror held after the first still has most
  // of its keys to write when the second writer starts.
  for (int i = 0; i < 3000; ++i) keys.push_back({"SET", "k" + std::to_string(i), "v"});
  seed(*c, std::move(keys));

  enum class Writer { mirror, metadata };
  int runs = 0;
  // Starts either writer on the runtime and returns its future. With a gate, the run stops after
  // its first written batch; without one it runs through.
  auto start_writer = [&](Writer w, Gate* gate) -> std::future<Result<void>> {
    const std::string batch = "batch-" + std::to_string(++runs);
    if (w == Writer::mirror) {
      MirrorOptions o;
      o.pause_after_db = std::chrono::milliseconds(0);
      o.batch_rows = 500;
      if (gate) o.after_write = gate->hook();
      return start(sync_redis_keys(access(), std::move(o), "t"));
    }
    connect::ConnectionConfig config;
    config.host = "127.0.0.1";
    config.port = server->port();
    config.password = kPassword;
    ConnectorOptions o;
    o.pause_after_db = o.pause_between_steps = std::chrono::milliseconds(0);
    if (gate) o.after_write = gate->hook();
    auto connector = take(run(new_redis_connector(config, o)));
    return start(metadata_run(std::move(connector), sync_run("t", batch)));
  };
  auto ready = [](std::future<Result<void>>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  // Until `second` ends or waits for its turn.
  auto settle = [&](std::future<Result<void>>& second) {
    // A count of 2 is the writer that holds the turn and the one that waits. The loop also ends
    // when the second run finishes, and after about a minute at the latest.
    for (int i = 0; i < 60'000 && !ready(second) && key_writers_of("t") < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };

  const std::pair<Writer, Writer> mixes[] = {
      {Writer::mirror, Writer::mirror}, {Writer::metadata, Writer::mirror}, {Writer::mirror, Writer::metadata}};
  for (auto [first, second] : mixes) {
    SCOPED_TRACE(::testing::Message() << "first " << (first == Writer::mirror ? "mirror" : "metadata")
                                    << ", second " << (second == Writer::mirror ? "mirror" : "metadata"));
    // The rows are cleared before each mix, so the 3000 counted at its end come from these two
    // runs.
    take(pool_->execute("DELETE FROM redis_keys"));
    run(sync::clear_sync_registry_for_tests());
    Gate gate;
    auto a = start_writer(first, &gate);
    // The second writer starts only when the first has written a batch and is held, so the order
    // of turns is fixed.
    ASSERT_EQ(gate.reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto b = start_writer(second, nullptr);
    settle(b);
    // Opened only after the second writer waits in line; opened earlier, the first could finish
    // before the two ever met.
    gate.open.notify_one();
    auto ra = a.get();
    EXPECT_TRUE(ra) << ra.error();
    auto rb = b.get();
    EXPECT_TRUE(rb) << rb.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys WHERE datasource_id = 't'"), 3000);
    // Both runs must leave the queue when they end, or a later writer of this source would wait
    // for a turn that does not come.
    EXPECT_EQ(key_writers_of("t"), 0u);
  }

  // A metadata sync cancelled while it waits for its turn ends at once and takes no turn.
  run(sync::clear_sync_registry_for_tests());
  Gate gate;
  auto a = start_writer(Writer::mirror, &gate);
  ASSERT_EQ(gate.reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto b = start_writer(Writer::metadata, nullptr);
  settle(b);
  EXPECT_EQ(key_writers_of("t"), 2u);
  run(sync::cancel_sync_progress("t"));
  // The first writer is still held at the gate here, so the cancel alone must end this wait.
  EXPECT_EQ(b.get().error(), "SYNC_CANCELLED");
  // The cancelled run has left the line, and the mirror still holds its turn. It finishes after
  // the gate opens, with all its keys.
  EXPECT_EQ(key_writers_of("t"), 1u);
  gate.open.notify_one();
  EXPECT_TRUE(a.get());
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys WHERE datasource_id = 't'"), 3000);
}

TEST_F(RedisConnectorSync, TheConstructorsFailures) {
  // Takes the connection but answers no command, so only the connect deadline of 200 ms ends the
  // attempt.
  RedisFake silent([](const std::vector<std::string>&) { return RedisFake::silent(); });
  connect::ConnectionConfig config;
  config.host = "127.0.0.1";
  config.port = silent.port();
  ConnectorOptions options;
  options.connect_deadline = std::chrono::milliseconds(200);
  EXPECT_EQ(run(new_redis_connector(config, options)).error(), "Redis connection timed out");
  config.port = 1;
  auto refused = run(new_redis_connector(config, options));
  EXPECT_EQ(
      refused.error().rfind("Failed to connect to Redis: Failed to connect to Redis: Connection refused", 0),
      0u)
      << refused.error();
  // An index may carry a plus sign. A minus sign, an empty text, a sign alone, letters after the
  // digits and 70000, which is past 16 bits, all give no index.
  EXPECT_EQ(redis_db_index(std::string("+3")), 3);
  for (const char* bad : {"-1", "abc", "", "70000", "+", "3x"})
    EXPECT_FALSE(redis_db_index(std::string(bad))) << bad;
}

}  // namespace
}  // namespace vn::redis::testing

namespace vn::redis::testing {
namespace {

// Keys the server no longer has when their TYPE and TTL are read (deleted or expired since the
// SCAN named them) are no keys: neither writer caches them, so no search finds them later.
TEST_F(RedisConnectorSync, KeysGoneSinceTheScanAreNotCached) {
  // Names three keys in one SCAN. "gone1" has the type none, and "gone2" still has a type but a
  // TTL of -2, so either answer alone must be enough to leave a key out.
  RedisFake fake([](const std::vector<std::string>& c) {
    if (auto a = RedisFake::setup_answer(c)) return *a;
    if (c[0] == "CONFIG") return RedisFake::bytes("*2\r\n$9\r\ndatabases\r\n$1\r\n1\r\n");
    if (c[0] == "SCAN")
      return RedisFake::bytes("*2\r\n$1\r\n0\r\n*3\r\n$4\r\nkept\r\n$5\r\ngone1\r\n$5\r\ngone2\r\n");
    if (c[0] == "TYPE") return RedisFake::bytes(c[1] == "gone1" ? "+none\r\n" : "+string\r\n");
    if (c[0] == "TTL") return RedisFake::bytes(c[1] == "gone2" ? ":-2\r\n" : ":-1\r\n");
    return RedisFake::bytes("$0\r\n\r\n");
  });
  add_source("g", "127.0.0.1", fake.port());
  std::vector<std::string> events;
  ASSERT_TRUE(run(sync_redis_keys(access(), mirror_options(events), "g")));
  EXPECT_EQ(rows("g"), (std::vector<std::string>{"0 kept string -1"}));
  // The count in the message leaves out the two keys that were gone.
  EXPECT_EQ(column("SELECT last_sync_message FROM datasources WHERE id = 'g'"), "已同步 1 个 Key");

  // Empties the table, so the row found afterwards was written by the connector and not by the
  // mirror.
  take(pool_->execute("DELETE FROM redis_keys"));
  connect::ConnectionConfig config;
  config.host = "127.0.0.1";
  config.port = fake.port();
  ConnectorOptions options;
  options.pause_after_db = std::chrono::milliseconds(0);
  auto conn = take(run(new_redis_connector(config, options)));
  ASSERT_TRUE(run(conn->sync_metadata(sync_run("g", "batch-1"))));
  EXPECT_EQ(rows("g"), (std::vector<std::string>{"0 kept string -1"}));
}

// A server none of whose databases can be read, or one in cluster mode (whose node holds a part of
// the keys only), is not mirrored: both syncs fail, the mirror with the first database's text
// in its reply, its last event and the source's last-sync columns. The rows cached before stay.
TEST_F(RedisConnectorSync, AServerWhoseDatabasesCannotBeReadFailsBothSyncs) {
  if (!env("VN_TEST_REDIS_HOST")) GTEST_SKIP() << "needs redis-server (run through tests/servers/with-servers.sh)";
  struct Row {
    std::string name;
    std::vector<std::string> args;  // none: a fake server that is still loading its data
    std::string text;               // how the mirror's text starts
    bool connects = true;           // the connector's connect (its PING) stands
  };
  // The replica is pointed at a port with no master behind it, so its link stays down and it
  // answers MASTERDOWN. Its PING is refused too, which is why that row expects no connector.
  const std::string closed = std::to_string(vn::testing::closed_port());
  const std::vector<Row> table = {
      {"SELECT renamed", {"--rename-command", "SELECT", ""}, "Failed to select database: ERR unknown command"},
      {"SCAN denied", {"--user", "default", "on", "nopass", "~*", "&*", "+@all", "-scan"},
       "Failed to scan keys: NOPERM"},
      {"replica without its master",
       {"--replicaof", "127.0.0.1", closed, "--replica-serve-stale-data", "no"},
       "Failed to scan keys: MASTERDOWN",
       false},
      {"loading", {}, "Failed to select database: LOADING"},
      {"cluster node",
       {"--cluster-enabled", "yes", "--cluster-port", "{bus}", "--cluster-config-file",
        "/tmp/vn-redis-cluster-{port}.conf"},
       "Redis Cluster is not supported: the server runs in cluster mode"},
  };
  // Answers PING, so the connector can be made, and refuses everything else as a server still
  // loading its data would.
  RedisFake loading([](const std::vector<std::string>& c) {
    if (c[0] == "PING") return RedisFake::bytes("+PONG\r\n");
    return RedisFake::bytes("-LOADING Redis is loading the dataset in memory\r\n");
  });
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<OwnRedisServer> server;
    std::uint16_t port = loading.port();
    // A row without arguments uses the fake; the others start a server of their own, which stops
    // at the end of the round.
    if (!row.args.empty()) {
      server = std::make_unique<OwnRedisServer>(row.args);
      ASSERT_TRUE(server->accepting());
      port = server->port();
    }
    // All rounds share one local database, so the id carries the port to keep the sources apart.
    const std::string id = "u-" + std::to_string(port);
    add_source(id, "127.0.0.1", port);
    // A row from before the sync, for a key the server does not have. It would vanish if a failed
    // read were taken for an empty database.
    take(pool_->execute(
        "INSERT INTO redis_keys (id, datasource_id, db_index, key_name, key_type, ttl, synced_at) VALUES "
        "(?, ?, 0, 'before', 'string', -1, 't')",
        {id, id}));
    std::vector<std::string> events;
    auto mirrored = run(sync_redis_keys(access(), mirror_options(events), id));
    ASSERT_FALSE(mirrored);
    EXPECT_EQ(mirrored.error().rfind(row.text, 0), 0u) << mirrored.error();
    EXPECT_EQ(column("SELECT last_sync_status FROM datasources WHERE id = ?", {id}), "failed");
    EXPECT_EQ(column("SELECT last_sync_message FROM datasources WHERE id = ?", {id}), mirrored.error());
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().find(R"("status":"failed")"), std::string::npos);
    EXPECT_EQ(rows(id), (std::vector<std::string>{"0 before string -1"}));

    connect::ConnectionConfig config;
    config.host = "127.0.0.1";
    config.port = port;
    ConnectorOptions options;
    options.pause_after_db = std::chrono::milliseconds(0);
    auto conn = run(new_redis_connector(config, options));
    ASSERT_EQ(static_cast<bool>(conn), row.connects) << (conn ? "" : conn.error());
    if (!conn) continue;
    auto synced = run((*conn)->sync_metadata(sync_run(id, "batch-1")));
    ASSERT_FALSE(synced);
    // The text is searched for anywhere in the error, not just at its start as for the mirror.
    EXPECT_NE(synced.error().find(row.text), std::string::npos) << synced.error();
  }
}

// Key names as long as an honest server may hold: 1,200 of 8,000 bytes and one of 9 MB in one
// database. Every SCAN step holds more than 4 KiB a name; the search, the mirror and the
// connector's sync read them all.
TEST_F(RedisConnectorSync, LongKeyNamesAreSearchedMirroredAndSynced) {
  auto server = own_server();
  if (!server) GTEST_SKIP() << "needs redis-server (run through tests/servers/with-servers.sh)";
  add_source("L", "127.0.0.1", server->port(), kPassword);
  auto seedc = seed_connection("127.0.0.1", std::to_string(server->port()), 1, kPassword);
  std::vector<Command> keys;
  // The number comes first and the x characters fill up to 8000 bytes, so the names differ
  // although they have the same length.
  for (int i = 0; i < 1200; ++i) {
    std::string name = "n" + std::to_string(i);
    name.resize(8000, 'x');
    keys.push_back({"SET", name, "v"});
  }
  keys.push_back({"SET", std::string(9'000'000, 'h'), "v"});
  seed(*seedc, std::move(keys));

  auto client = take(run(connect_redis_with_fallback(access(), *pool_, "L", 1, "fallback")));
  // Both bounds, 5000 results and 100,000 scanned, lie above the 1201 keys, so has_more is false
  // only if the iteration reached its end.
  auto found = take(run(search_keys(client, 1, "*", 5000, 100'000)));
  EXPECT_EQ(found.keys.size(), 1201u);
  EXPECT_FALSE(found.has_more);

  std::vector<std::string> events;
  ASSERT_TRUE(run(sync_redis_keys(access(), mirror_options(events), "L")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys WHERE datasource_id = 'L' AND db_index = 1"), 1201);

  // Removes the mirror's rows, so the count below belongs to the connector's run.
  take(pool_->execute("DELETE FROM redis_keys"));
  auto conn = connector(server->port(), kPassword);
  auto summary = take(run(conn->sync_metadata(sync_run("L", "batch-1"))));
  EXPECT_EQ(summary.unread, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys WHERE sync_batch_id = 'batch-1' AND db_index = 1"), 1201);
}

// A database the server refuses (a script past the busy threshold, a data set still loading, a
// replica without its master, a user without the right) is a database not read: the mirror fails
// and the connector's run, which keeps the keys it read, says so, both naming it in every text
// they leave (reply, last event, the source's last-sync message, the summary). Only a SELECT
// answered "ERR DB index is out of range" is no database of the server's: skipped, no failure,
// also before any key was read.
TEST_F(RedisConnectorSync, ARefusedDatabaseIsNamedAndOnlyAMissingOneIsSkipped) {
  struct Row {
    std::string command;  // the command of database 1 that is refused
    std::string refusal;  // its error reply, without the leading '-'
    std::string step;     // the walk's text before the refusal; none: the database is skipped
    bool first_empty = false;  // database 0 holds no key: nothing is read before database 1
  };
  const Row table[] = {
      {"SELECT", "BUSY Redis is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.",
       "Failed to select database: "},
      {"SELECT", "LOADING Redis is loading the dataset in memory", "Failed to select database: "},
      {"SCAN", "MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.",
       "Failed to scan keys: "},
      {"SCAN", "NOPERM this user has no permissions", "Failed to scan keys: "},
      {"SELECT", "ERR DB index is out of range", ""},
      {"SELECT", "ERR DB index is out of range", "", true},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.refusal + (row.first_empty ? ", database 0 empty" : ""));
    // The fake's current database. It follows each accepted SELECT, so the later replies can
    // depend on it.
    std::atomic<int> selected{0};
    RedisFake fake([&](const std::vector<std::string>& c) {
      // Checked before anything else, so a refused SELECT does not change the current database.
      // SELECT is refused by its argument, while another command is refused when database 1 is the
      // current one.
      if (c[0] == row.command && (c[0] == "SELECT" ? c[1] == "1" : selected == 1))
        return RedisFake::bytes("-" + row.refusal + "\r\n");
      if (c[0] == "SELECT") selected = std::stoi(c[1]);
      if (auto a = RedisFake::setup_answer(c)) return *a;
      if (c[0] == "CONFIG") return RedisFake::bytes("*2\r\n$9\r\ndatabases\r\n$1\r\n3\r\n");
      if (c[0] == "SCAN" && selected == 0 && row.first_empty) return RedisFake::bytes("*2\r\n$1\r\n0\r\n*0\r\n");
      if (c[0] == "SCAN")
        return RedisFake::bytes("*2\r\n$1\r\n0\r\n*1\r\n$4\r\nkey" + std::to_string(selected) + "\r\n");
      if (c[0] == "TYPE") return RedisFake::bytes("+string\r\n");
      return RedisFake::bytes(":-1\r\n");
    });
    const std::string id = "p" + std::to_string(fake.port());
    add_source(id, "127.0.0.1", fake.port());
    const bool skipped = row.step.empty();
    // For a denied SCAN this reads "Databases not read: db1: Failed to scan keys: NOPERM this user
    // has no permissions".
    const std::string unread = "Databases not read: db1: " + row.step + row.refusal;

    // Each database holds one key named after its number, so the list shows which were read.
    // Database 1 is missing in every row, and database 0 as well where it is empty.
    std::vector<std::string> stored = {"0 key0 string -1", "2 key2 string -1"};
    if (row.first_empty) stored.erase(stored.begin());

    std::vector<std::string> events;
    auto mirrored = run(sync_redis_keys(access(), mirror_options(events), id));
    EXPECT_EQ(rows(id), stored);
    ASSERT_FALSE(events.empty());
    const std::string status = column("SELECT last_sync_status FROM datasources WHERE id = ?", {id});
    const std::string message = column("SELECT last_sync_message FROM datasources WHERE id = ?", {id});
    if (skipped) {
      EXPECT_TRUE(mirrored) << mirrored.error();
      EXPECT_EQ(status, "success");
      // A skipped database changes neither the status nor the message, which counts the stored
      // keys: 2, or 1 when database 0 is empty.
      EXPECT_EQ(message, fmt::format("已同步 {} 个 Key", stored.size()));
      EXPECT_NE(events.back().find(R"("status":"completed")"), std::string::npos) << events.back();
    } else {
      EXPECT_EQ(mirrored ? "<success>" : mirrored.error(), unread);
      EXPECT_EQ(status, "failed");
      EXPECT_EQ(message, unread);
      EXPECT_NE(events.back().find(R"("status":"failed")"), std::string::npos) << events.back();
      EXPECT_NE(events.back().find(R"("error_message":")" + unread + "\""), std::string::npos)
          << events.back();
    }

    take(pool_->execute("DELETE FROM redis_keys"));
    auto conn = connector(fake.port());
    auto summary = take(run(conn->sync_metadata(sync_run(id, "batch-1"))));
    EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys WHERE sync_batch_id = 'batch-1'"),
              static_cast<std::int64_t>(stored.size()));
    if (skipped) {
      EXPECT_EQ(summary.unread, std::nullopt);
      EXPECT_EQ(summary.message, "同步完成：3 个数据库");
    } else {
      EXPECT_EQ(summary.unread, unread);
      // Three databases less the refused one are 2. In the skipped case above, all 3 count as
      // done.
      EXPECT_EQ(summary.message, "同步完成：2 个数据库；" + unread) << "a database not read is not done";
    }
    run(sync::clear_sync_registry_for_tests());
  }
}

// A real server that starts a script that never ends, once the first database has been read:
// past its busy threshold it answers every other command BUSY, so no later database is read,
// and both syncs name every one of them (one entry, as they failed alike).
TEST_F(RedisConnectorSync, ABusyServerLeavesItsDatabasesNamedAsNotRead) {
  if (!env("VN_TEST_REDIS_HOST"))
    GTEST_SKIP() << "needs redis-server (run through tests/servers/with-servers.sh)";
  // After 50 ms of one script the server starts to answer other clients with BUSY, so the test
  // need not wait for the far longer default.
  OwnRedisServer server({"--busy-reply-threshold", "50"});
  ASSERT_TRUE(server.accepting());
  add_source("b", "127.0.0.1", server.port());
  auto c = seed_connection("127.0.0.1", std::to_string(server.port()), 0);
  seed(*c, {{"SET", "a", "1"}, {"SELECT", "2"}, {"SET", "c", "1"}});
  // Database 2 holds a key, yet it falls in the range of those not read, because the script starts
  // before the walk reaches it.
  const std::string unread =
      "Databases not read: db1-db15: Failed to select database: BUSY Redis is busy running a script. You can "
      "only call SCRIPT KILL or SHUTDOWN NOSAVE.";
  // The script's connection and one that waits for the first BUSY; the script is killed after.
  struct Busy {
    std::uint16_t port;
    int script = -1;
    // Sends the endless script as a plain text command on a connection that stays open and is not
    // read, since no reply comes. It then asks up to 500 times, 10 ms apart, until another
    // connection is told BUSY.
    void start() {
      script = vn::testing::connect_loopback(port);
      const std::string eval = "EVAL \"while true do end\" 0\r\n";
      ASSERT_TRUE(vn::testing::write_all(script, eval.data(), eval.size()));
      for (int i = 0; i < 500; ++i) {
        if (answer("PING\r\n").starts_with("-BUSY")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      FAIL() << "the server never answered BUSY";
    }
    // Opens a new connection for each command, because the script's own cannot be used. One read
    // of up to 256 bytes is enough for the start of a short reply; a failed or closed read gives
    // an empty string.
    std::string answer(const std::string& command) const {
      const int fd = vn::testing::connect_loopback(port);
      (void)vn::testing::write_all(fd, command.data(), command.size());
      char buf[256] = {};
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      ::close(fd);
      return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    // The server ends a killed script at its next look, a moment after it answered the kill:
    // the next sync starts once it answers again.
    ~Busy() {
      // A script descriptor of -1 means that start() did not connect, so there is nothing to kill.
      if (script < 0) return;
      (void)answer("SCRIPT KILL\r\n");
      for (int i = 0; i < 500 && !answer("PING\r\n").starts_with("+PONG"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(script);
    }
  };
  {
    Gate gate;
    MirrorOptions o;
    o.pause_after_db = std::chrono::milliseconds(0);
    std::vector<std::string> events;
    o.emit = [&events](std::string_view, std::string payload) { events.push_back(std::move(payload)); };
    o.after_write = gate.hook();
    auto mirrored = start(sync_redis_keys(access(), std::move(o), "b"));
    // The gate is reached after the key of database 0 was written, so that database counts as read
    // and the script begins before the next one.
    ASSERT_EQ(gate.reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Busy busy{server.port()};
    busy.start();
    gate.open.notify_one();
    auto r = mirrored.get();
    EXPECT_EQ(r ? "<success>" : r.error(), unread);
    EXPECT_EQ(column("SELECT last_sync_message FROM datasources WHERE id = 'b'"), unread);
    EXPECT_EQ(column("SELECT last_sync_status FROM datasources WHERE id = 'b'"), "failed");
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events.back().find(R"("status":"failed")"), std::string::npos) << events.back();
    // Only the key read before the script started is stored; the one in database 2 is not.
    EXPECT_EQ(rows("b"), (std::vector<std::string>{"0 a string -1"}));
  }
  {
    Gate gate;
    connect::ConnectionConfig config;
    config.host = "127.0.0.1";
    config.port = server.port();
    ConnectorOptions o;
    o.pause_after_db = std::chrono::milliseconds(0);
    o.after_write = gate.hook();
    // The connector is made before the script starts, while the server still answers its connect.
    auto synced = start(summary_of(take(run(new_redis_connector(config, o))), sync_run("b", "batch-1")));
    ASSERT_EQ(gate.reached.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Busy busy{server.port()};
    busy.start();
    gate.open.notify_one();
    auto summary = take(synced.get());
    EXPECT_EQ(summary.unread, unread);
    EXPECT_EQ(summary.message, "同步完成：1 个数据库；" + unread);
  }
}

// A server that takes the link and stops answering: the mirror ends at the first reply it waits
// out, not once a database. One that keeps answering slowly, step after step, ends at the run's
// own deadline.
TEST_F(RedisSync, AMirrorEndsAtALinkThatTimedOutAndAtItsOwnDeadline) {
  // Counts the SCANs that arrive, to show that the mirror does not go on to the next database
  // after a timeout.
  std::atomic<int> scans{0};
  RedisFake silent([&](const std::vector<std::string>& c) {
    if (auto a = RedisFake::setup_answer(c)) return *a;
    if (c[0] == "CONFIG") return RedisFake::bytes("*2\r\n$9\r\ndatabases\r\n$2\r\n16\r\n");
    if (c[0] == "SCAN") ++scans;
    return RedisFake::silent();
  });
  add_source("s", "127.0.0.1", silent.port());
  std::vector<std::string> events;
  const auto began = std::chrono::steady_clock::now();
  auto r = run(sync_redis_keys(access(), mirror_options(events), "s"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(kReplyTimedOut), std::string::npos) << r.error();
  EXPECT_EQ(scans.load(), 1);
  // A reply is waited for at most 2 seconds under access(). Waiting that long for each of the 16
  // databases would take 32 seconds, far above this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8));

  // Its SCAN returns cursor 1 every time, so the walk has no end of its own. Each reply takes 50
  // ms, well inside the reply timeout, which leaves the run's deadline to stop it.
  RedisFake slow([](const std::vector<std::string>& c) {
    if (auto a = RedisFake::setup_answer(c)) return *a;
    if (c[0] == "CONFIG") return RedisFake::bytes("*2\r\n$9\r\ndatabases\r\n$1\r\n2\r\n");
    if (c[0] == "SCAN") {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return RedisFake::bytes("*2\r\n$1\r\n1\r\n*1\r\n$1\r\nk\r\n");
    }
    if (c[0] == "TYPE") return RedisFake::bytes("+string\r\n");
    return RedisFake::bytes(":-1\r\n");
  });
  add_source("t", "127.0.0.1", slow.port());
  MirrorOptions o = mirror_options(events);
  // Bounds the whole run and not one reply. The error gives the figure in milliseconds, and the
  // source must still be marked as failed after it.
  o.run_deadline = std::chrono::milliseconds(1000);
  auto ended = run(sync_redis_keys(access(), o, "t"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "Redis key sync timed out after 1000 ms");
  EXPECT_EQ(column("SELECT last_sync_status FROM datasources WHERE id = 't'"), "failed");
}

}  // namespace
}  // namespace vn::redis::testing
