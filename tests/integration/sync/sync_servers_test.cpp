// Metadata syncs of the harness's MariaDB, PostgreSQL and Redis servers through a real
// `varnitude serve --stdio`: the rows the cache holds afterwards, the `sync-progress` events of
// the run, pause and cancel of a live run, and the proxy fallback.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_answers.h"
#include "bridge_client.h"
#include "database/connection.h"
#include "redis_fake.h"
#include "socks5_fake.h"
#include "temp_dir.h"
#include "test_env.h"
#include "wire_relay.h"

namespace vn::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

#define VN_NEED(var)                                                                 \
  do {                                                                               \
    if (!env(var)) {                                                                 \
      const std::string why_ = std::string(var) + " is not set: run through with-servers.sh"; \
      if (::vn::testing::in_ci()) FAIL() << why_;                          \
      GTEST_SKIP() << why_;                                                          \
    }                                                                                \
  } while (0)

unsigned port_of(const char* var) {
  return static_cast<unsigned>(std::stoi(*env(var)));
}

bool ended(const json& payload) {
  const std::string status = payload.value("status", "");
  return status == "completed" || status == "failed" || status == "cancelled";
}

class SyncServers : public ::testing::Test {
 protected:
  std::map<std::string, std::string> bridge_env() const {
    return {{"VARNITUDE_DATA_DIR", (dir_.path / "data").string()},
            {"XDG_DATA_HOME", (dir_.path / "xdg").string()}};
  }

  // A saved source. Its creation check stores its verdict and then starts a sync of its own: the
  // source is handed back once that run has ended, and its events are dropped.
  std::string create(BridgeClient& b, json config) {
    config["name"] = "src " + std::to_string(++created_);
    json made = ok(b.call("create_data_source", {{"config", config}}));
    const std::string id = made.value("id", "");
    EXPECT_FALSE(id.empty()) << made.dump();
    settled_start_.clear();
    const std::vector<json> events = run_events(b, id);
    settled_start_ = events.empty() ? "" : events.back().value("start_time", "");
    settle(b, id);
    b.others.clear();
    return id;
  }

  // Waits until the source has no live run: its entry gone (the last step of a run that failed
  // or was cancelled) or completed (a completed entry stays); the start time of a completed one
  // ("" for none).
  std::string settle(BridgeClient& b, const std::string& id) {
    for (int i = 0; i < 1200; ++i) {
      json p = ok(b.call("get_sync_progress", {{"id", id}}));
      if (p.is_null()) return "";
      if (p.value("status", "") == "completed") return p.value("start_time", "");
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "the source's run did not end";
    return "";
  }

  // Every `sync-progress` payload of `id` from a run other than the settled one, up to and with
  // the first that ends the run.
  std::vector<json> run_events(BridgeClient& b, const std::string& id) {
    std::vector<json> out;
    auto take = [&](const std::string& line) {
      json v = json::parse(line, nullptr, false);
      if (v.value("event", "") != "sync-progress") return false;
      const json& p = v["payload"];
      if (p.value("datasource_id", "") != id || p.value("start_time", "") == settled_start_) return false;
      out.push_back(p);
      return ended(p);
    };
    while (!b.others.empty()) {
      std::string line = b.others.front();
      b.others.erase(b.others.begin());
      if (take(line)) return out;
    }
    while (auto line = b.read_line(60s)) {
      if (take(*line)) return out;
    }
    ADD_FAILURE() << "no end of the run of " << id;
    return out;
  }

  // A started manual sync and its events, once the run has ended.
  std::vector<json> sync(BridgeClient& b, const std::string& id) {
    json started = ok(b.call("sync_metadata", {{"id", id}}));
    EXPECT_EQ(started.value("message", ""), "同步已开始") << started.dump();
    std::vector<json> events = run_events(b, id);
    settled_start_ = events.empty() ? "" : events.back().value("start_time", "");
    settle(b, id);
    return events;
  }

  // One value of the cache file, read while the program runs.
  std::string cache(const std::string& sql, std::vector<std::string> values = {}) {
    auto c = database::Connection::open(dir_.path / "data" / "data.db");
    if (!c) return "<" + c.error() + ">";
    (void)c->execute_batch("PRAGMA busy_timeout = 5000;");
    auto stmt = c->prepare(sql);
    if (!stmt) return "<" + stmt.error() + ">";
    std::vector<database::Param> params(values.begin(), values.end());
    if (auto bound = stmt->bind_all(params); !bound) return "<" + bound.error() + ">";
    auto row = stmt->fetch_optional();
    if (!row) return "<" + row.error() + ">";
    if (!*row) return "<none>";
    const database::Value* v = (*row)->find((*row)->column_names().front());
    if (const auto* t = std::get_if<std::string>(v)) return *t;
    if (const auto* n = std::get_if<std::int64_t>(v)) return std::to_string(*n);
    return "<null>";
  }
  // The rows a search shows of a source: its current batch, or all of them without one.
  std::string visible(const std::string& id, const std::string& where) {
    return cache(
        "SELECT COUNT(*) FROM metadata_objects o JOIN datasources d ON d.id = o.datasource_id WHERE d.id = ? "
        "AND (d.sync_batch_id IS NULL OR o.sync_batch_id = d.sync_batch_id) AND " +
            where,
        {id});
  }

  TempDir dir_{"vn-sync-servers"};
  std::string settled_start_;
  int created_ = 0;
};

// The harness's MariaDB, as its administrator.
void maria(const std::vector<std::string>& statements) {
  MYSQL* m = mysql_init(nullptr);
  ASSERT_NE(mysql_real_connect(m, env("VN_TEST_MYSQL_HOST")->c_str(), env("VN_TEST_MYSQL_USER")->c_str(),
                               env("VN_TEST_MYSQL_PASSWORD")->c_str(), nullptr, port_of("VN_TEST_MYSQL_PORT"),
                               nullptr, 0),
            nullptr)
      << mysql_error(m);
  for (const std::string& sql : statements) {
    ASSERT_EQ(mysql_query(m, sql.c_str()), 0) << sql << ": " << mysql_error(m);
  }
  mysql_close(m);
}

json maria_config(unsigned port) {
  return {{"type", "mysql"},
          {"host", *env("VN_TEST_MYSQL_HOST")},
          {"port", port},
          {"username", *env("VN_TEST_MYSQL_USER")},
          {"password", *env("VN_TEST_MYSQL_PASSWORD")}};
}

constexpr int kWideTables = 520;

TEST_F(SyncServers, MariaDbSyncStoresEveryTableAndAPausedRunCancelsToTheLastBatch) {
  VN_NEED("VN_TEST_MYSQL_PORT");
  // More tables than one batch holds, in a database beside a small one.
  std::vector<std::string> setup = {"CREATE DATABASE IF NOT EXISTS vn_sync_wide",
                                    "CREATE DATABASE IF NOT EXISTS vn_sync_narrow",
                                    "CREATE TABLE IF NOT EXISTS vn_sync_narrow.only (x INT) ENGINE=MyISAM",
                                    "CREATE OR REPLACE VIEW vn_sync_narrow.seen AS SELECT x FROM vn_sync_narrow.only"};
  for (int i = 0; i < kWideTables; ++i)
    setup.push_back("CREATE TABLE IF NOT EXISTS vn_sync_wide.t" + std::to_string(i) + " (x INT) ENGINE=MyISAM");
  maria(setup);

  // Through a relay with a round trip of 40 ms: on an idle machine the whole run takes a few
  // milliseconds, less than it takes the pause below to come after the start.
  vn::testing::WireRelay relay("127.0.0.1", static_cast<std::uint16_t>(port_of("VN_TEST_MYSQL_PORT")),
                               std::chrono::milliseconds(20));
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::string id = create(b, maria_config(relay.port()));
  std::vector<json> events = sync(b, id);
  ASSERT_FALSE(events.empty());
  const json& last = events.back();
  EXPECT_EQ(last["status"], "completed") << last.dump();
  EXPECT_EQ(last["tables_synced"], last["total_tables"]) << last.dump();
  EXPECT_GE(last["total_tables"].get<int>(), kWideTables + 2);
  EXPECT_EQ(last["databases_synced"], last["total_databases"]) << last.dump();
  EXPECT_EQ(events.front()["status"], "in_progress") << "the start is announced";
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_LE(events[i - 1]["tables_synced"].get<int>(), events[i]["tables_synced"].get<int>())
        << "progress never goes back";
  }

  const std::string batch = cache("SELECT sync_batch_id FROM datasources WHERE id = ?", {id});
  EXPECT_EQ(cache("SELECT COUNT(DISTINCT sync_batch_id) FROM metadata_objects WHERE datasource_id = ?", {id}),
            "1")
      << "the creation check's batch is gone";
  EXPECT_EQ(visible(id, "o.type = 'table' AND o.path LIKE 'vn\\_sync\\_wide.%' ESCAPE '\\'"),
            std::to_string(kWideTables));
  EXPECT_EQ(cache("SELECT COUNT(*) FROM metadata_objects t JOIN metadata_objects d ON d.id = t.parent_id "
                  "WHERE t.datasource_id = ? AND d.path = 'vn_sync_wide' AND d.type = 'database'",
                  {id}),
            std::to_string(kWideTables))
      << "every table hangs below its database";
  EXPECT_EQ(visible(id, "o.path IN ('vn_sync_narrow.only', 'vn_sync_narrow.seen')"), "2");
  EXPECT_EQ(visible(id, "o.path IN ('mysql', 'information_schema', 'performance_schema')"), "0");
  EXPECT_EQ(cache("SELECT status FROM sync_logs WHERE datasource_id = ? ORDER BY start_time DESC LIMIT 1", {id}),
            "success");
  json source = ok(b.call("get_data_source", {{"id", id}}));
  EXPECT_EQ(source["lastSyncStatus"], "success") << source.dump();

  // A run paused at once waits at its next check; a cancel then ends it and keeps the last batch.
  json started = ok(b.call("sync_metadata", {{"id", id}}));
  ASSERT_EQ(started.value("message", ""), "同步已开始");
  EXPECT_EQ(ok(b.call("pause_sync", {{"id", id}})), true);
  json paused = ok(b.call("get_sync_progress", {{"id", id}}));
  EXPECT_EQ(paused["status"], "paused") << paused.dump();
  EXPECT_EQ(ok(b.call("sync_metadata", {{"id", id}}))["message"], "同步正在进行中");
  EXPECT_EQ(ok(b.call("cancel_sync", {{"id", id}})), true);
  events = run_events(b, id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "cancelled") << events.back().dump();
  bool saw_pause = false;
  for (const json& e : events) saw_pause = saw_pause || e["status"] == "paused";
  EXPECT_TRUE(saw_pause) << "the pause is announced";
  // The event comes from the command; the run's own ending follows once the waiting run wakes,
  // and its last step removes the entry.
  settle(b, id);
  const std::string last_log =
      "SELECT status || ' ' || COALESCE(error_message, '') FROM sync_logs WHERE datasource_id = ? "
      "ORDER BY start_time DESC LIMIT 1";
  EXPECT_EQ(cache(last_log, {id}), "failed 用户取消");
  EXPECT_EQ(cache("SELECT last_sync_status || ' ' || last_sync_message FROM datasources WHERE id = ?", {id}),
            "failed 用户取消");
  EXPECT_EQ(cache("SELECT sync_batch_id FROM datasources WHERE id = ?", {id}), batch);
  EXPECT_EQ(cache("SELECT COUNT(*) FROM metadata_objects WHERE datasource_id = ? AND sync_batch_id != ?",
                  {id, batch}),
            "0")
      << "the cancelled run's rows are gone";
  EXPECT_EQ(visible(id, "o.type = 'table' AND o.path LIKE 'vn\\_sync\\_wide.%' ESCAPE '\\'"),
            std::to_string(kWideTables));
  EXPECT_EQ(b.finish(), 0);
}

TEST_F(SyncServers, MariaDbFallbackTakesTheOtherRouteAndKeepsIt) {
  VN_NEED("VN_TEST_MYSQL_PORT");
  maria({"CREATE DATABASE IF NOT EXISTS vn_sync_narrow",
         "CREATE TABLE IF NOT EXISTS vn_sync_narrow.only (x INT) ENGINE=MyISAM"});
  BridgeClient b(VARNITUDE_EXE, bridge_env());

  // Through a dead proxy: refused, so the retry goes direct and the direct way is stored.
  const std::string direct = create(b, maria_config(port_of("VN_TEST_MYSQL_PORT")));
  ok(b.call("set_socks5_proxy", {{"addr", "127.0.0.1:" + std::to_string(closed_port())}}));
  ASSERT_EQ(cache("UPDATE datasources SET use_proxy = 1 WHERE id = ? RETURNING use_proxy", {direct}), "1");
  std::vector<json> events = sync(b, direct);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "completed") << events.back().dump();
  EXPECT_EQ(cache("SELECT use_proxy FROM datasources WHERE id = ?", {direct}), "0");
  EXPECT_EQ(visible(direct, "o.path = 'vn_sync_narrow.only'"), "1") << "one row, not one per attempt";
  EXPECT_LE(events.back()["tables_synced"].get<int>(), events.back()["total_tables"].get<int>());

  // A source whose own address refuses, reached only through a proxy that relays to the server.
  Socks5Fake relay(Socks5Mode::relay, static_cast<std::uint16_t>(port_of("VN_TEST_MYSQL_PORT")));
  ok(b.call("set_socks5_proxy", {{"addr", relay.address()}}));
  const std::string hidden = create(b, maria_config(closed_port()));
  (void)cache("UPDATE datasources SET use_proxy = 0 WHERE id = ? RETURNING use_proxy", {hidden});
  events = sync(b, hidden);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "completed") << events.back().dump();
  EXPECT_EQ(cache("SELECT use_proxy FROM datasources WHERE id = ?", {hidden}), "1");
  EXPECT_EQ(visible(hidden, "o.path = 'vn_sync_narrow.only'"), "1");
  EXPECT_EQ(b.finish(), 0);
}

// Makes `n` sources of the MariaDB behind `port` back to back, without waiting for anything.
std::vector<std::string> make_sources(BridgeClient& b, unsigned port, int n, const std::string& prefix) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    json config = maria_config(port);
    config["name"] = prefix + std::to_string(i);
    ids.push_back(ok(b.call("create_data_source", {{"config", config}})).value("id", ""));
  }
  return ids;
}

// The `sync-progress` statuses the bridge sent so far, as "id status".
std::vector<std::string> announced(const BridgeClient& b) {
  std::vector<std::string> out;
  for (const std::string& line : b.others) {
    json v = json::parse(line, nullptr, false);
    if (v.value("event", "") != "sync-progress") continue;
    out.push_back(v["payload"].value("datasource_id", "") + " " + v["payload"].value("status", ""));
  }
  return out;
}

// Six sources made at once, more than there are sync workers: each first sync runs, the later
// ones once a worker is free, and the cache holds every source's tables.
TEST_F(SyncServers, SixSourcesMadeAtOnceEachGetTheirFirstSync) {
  VN_NEED("VN_TEST_MYSQL_PORT");
  maria({"CREATE DATABASE IF NOT EXISTS vn_sync_narrow",
         "CREATE TABLE IF NOT EXISTS vn_sync_narrow.only (x INT) ENGINE=MyISAM"});
  // A round trip of 60 ms: a run takes longer than making the six does.
  vn::testing::WireRelay relay("127.0.0.1", static_cast<std::uint16_t>(port_of("VN_TEST_MYSQL_PORT")),
                               std::chrono::milliseconds(30));
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::vector<std::string> ids = make_sources(b, relay.port(), 6, "six ");
  // Until every run has stored its outcome on its source and the queued ones' rows are gone
  // (their workers' last step), within one minute for all.
  const std::string synced =
      "SELECT COUNT(*) FROM datasources WHERE last_sync_status = 'success' AND name LIKE 'six %'";
  const std::string queue_rows = "SELECT COUNT(*) FROM sync_queue";
  for (int i = 0; i < 2400 && (cache(synced) != "6" || cache(queue_rows) != "0"); ++i)
    std::this_thread::sleep_for(25ms);
  (void)ok(b.call("get_all_sync_progress"));  // the events sent so far come before its answer
  for (const std::string& id : ids) {
    EXPECT_EQ(cache("SELECT last_sync_status FROM datasources WHERE id = ?", {id}), "success") << id;
    EXPECT_EQ(visible(id, "o.path = 'vn_sync_narrow.only'"), "1") << id;
  }
  int waited = 0;
  for (const std::string& seen : announced(b)) waited += seen.ends_with(" queued") ? 1 : 0;
  EXPECT_GE(waited, 1) << "no first sync had to wait: the six did not overlap";
  EXPECT_EQ(cache(queue_rows), "0");
  EXPECT_EQ(b.finish(), 0);
}

// First syncs waiting in line do not hold the program when it quits, and run after the restart.
TEST_F(SyncServers, FirstSyncsWaitingInLineEndWithTheProgramAndRunAfterTheRestart) {
  VN_NEED("VN_TEST_MYSQL_PORT");
  maria({"CREATE DATABASE IF NOT EXISTS vn_sync_narrow",
         "CREATE TABLE IF NOT EXISTS vn_sync_narrow.only (x INT) ENGINE=MyISAM"});
  // A round trip of 600 ms: the three first runs go on for seconds.
  vn::testing::WireRelay relay("127.0.0.1", static_cast<std::uint16_t>(port_of("VN_TEST_MYSQL_PORT")),
                               std::chrono::milliseconds(300));
  std::vector<std::string> ids;
  std::vector<std::string> waiting;
  {
    BridgeClient b(VARNITUDE_EXE, bridge_env());
    ids = make_sources(b, relay.port(), 6, "line ");
    for (int i = 0; i < 1200 && waiting.size() < 3; ++i) {
      waiting.clear();
      for (const std::string& id : ids) {
        json p = ok(b.call("get_sync_progress", {{"id", id}}));
        if (p.is_object() && p.value("status", "") == "queued") waiting.push_back(id);
      }
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_EQ(waiting.size(), 3u) << "three first syncs wait for a worker";
    b.send_line(R"({"id":99,"cmd":"force_quit_app"})");
    EXPECT_EQ(b.wait_exit(std::chrono::seconds(10)), 0);
  }
  EXPECT_EQ(cache("SELECT COUNT(*) FROM sync_queue WHERE status = 'queued'"), "3");
  BridgeClient again(VARNITUDE_EXE, bridge_env());
  for (const std::string& id : waiting) {
    for (int i = 0; i < 2400; ++i) {
      if (cache("SELECT COALESCE(last_sync_status, '') FROM datasources WHERE id = ?", {id}) == "success")
        break;
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(cache("SELECT last_sync_status FROM datasources WHERE id = ?", {id}), "success") << id;
    EXPECT_EQ(visible(id, "o.path = 'vn_sync_narrow.only'"), "1") << id;
  }
  EXPECT_EQ(again.finish(), 0);
}

// The harness's PostgreSQL, as its superuser: runs `sql` on `database`.
void postgres(const std::string& database, const std::string& sql) {
  const std::string host = *env("VN_TEST_PG_HOST"), port = *env("VN_TEST_PG_PORT");
  const std::string user = *env("VN_TEST_PG_USER"), password = *env("VN_TEST_PG_PASSWORD");
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* values[] = {host.c_str(), port.c_str(), user.c_str(), password.c_str(), database.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  if (PQstatus(c) != CONNECTION_OK) {
    ADD_FAILURE() << PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
}

TEST_F(SyncServers, PostgresSyncStoresEachDatabasesObjects) {
  VN_NEED("VN_TEST_PG_PORT");
  const std::string base = *env("VN_TEST_PG_DATABASE");
  postgres(base, "DROP DATABASE IF EXISTS vn_sync_e2e");
  postgres(base, "CREATE DATABASE vn_sync_e2e");
  postgres("vn_sync_e2e",
           "CREATE SCHEMA s; CREATE TABLE s.a (x int); CREATE TABLE public.b (y int); "
           "CREATE VIEW s.v AS SELECT x FROM s.a");
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::string id = create(b, {{"type", "postgresql"},
                                    {"host", *env("VN_TEST_PG_HOST")},
                                    {"port", port_of("VN_TEST_PG_PORT")},
                                    {"username", *env("VN_TEST_PG_USER")},
                                    {"password", *env("VN_TEST_PG_PASSWORD")},
                                    {"database", base}});
  std::vector<json> events = sync(b, id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "completed") << events.back().dump();
  EXPECT_EQ(visible(id, "o.path = 'vn_sync_e2e' AND o.type = 'database'"), "1");
  EXPECT_EQ(visible(id, "o.path IN ('vn_sync_e2e.s.a', 'vn_sync_e2e.public.b') AND o.type = 'table'"), "2");
  EXPECT_EQ(visible(id, "o.path = 'vn_sync_e2e.s.v' AND o.type = 'view'"), "1");
  EXPECT_EQ(visible(id, "o.path IN ('template0', 'template1')"), "0");
  EXPECT_EQ(cache("SELECT COUNT(DISTINCT sync_batch_id) FROM metadata_objects WHERE datasource_id = ?", {id}),
            "1");

  // A table gone from the server is gone from the cache after the next run.
  postgres("vn_sync_e2e", "DROP TABLE public.b");
  events = sync(b, id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "completed");
  EXPECT_EQ(visible(id, "o.path = 'vn_sync_e2e.public.b'"), "0");
  EXPECT_EQ(visible(id, "o.path = 'vn_sync_e2e.s.a'"), "1");
  EXPECT_EQ(b.finish(), 0);
}

// Sends commands to the Redis server at `port` on one connection; the first line of each answer.
std::vector<std::string> redis(unsigned port, const std::vector<std::vector<std::string>>& commands) {
  std::vector<std::string> answers;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, env("VN_TEST_REDIS_HOST")->c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return answers;
  }
  for (const auto& words : commands) {
    std::string out = "*" + std::to_string(words.size()) + "\r\n";
    for (const std::string& w : words) out += "$" + std::to_string(w.size()) + "\r\n" + w + "\r\n";
    for (std::size_t sent = 0; sent < out.size();) {
      ssize_t n = ::write(fd, out.data() + sent, out.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    answers.push_back(answer);
  }
  ::close(fd);
  return answers;
}

TEST_F(SyncServers, RedisSyncStoresTheKeysOfEveryDatabase) {
  VN_NEED("VN_TEST_REDIS_PORT");
  const unsigned port = port_of("VN_TEST_REDIS_PORT");
  // Keys of a database of the shared server, more than one key batch of them.
  std::vector<std::string> mset = {"MSET"};
  for (int i = 0; i < 1500; ++i) {
    mset.push_back("vn:sync:e2e:" + std::to_string(i));
    mset.push_back("v");
  }
  EXPECT_EQ(redis(port, {{"SELECT", "7"}, mset}), (std::vector<std::string>{"+OK", "+OK"}));

  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::string id =
      create(b, {{"type", "redis"}, {"host", *env("VN_TEST_REDIS_HOST")}, {"port", port}});
  std::vector<json> events = sync(b, id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "completed") << events.back().dump();
  EXPECT_EQ(cache("SELECT COUNT(*) FROM redis_keys WHERE datasource_id = ? AND db_index = 7 AND key_name LIKE "
                  "'vn:sync:e2e:%'",
                  {id}),
            "1500");
  EXPECT_EQ(visible(id, "o.type = 'redis_db'"), "16");
  EXPECT_GE(events.back()["tables_synced"].get<int>(), 1500);
  EXPECT_EQ(b.finish(), 0);
}

// A Redis server whose database 1 refuses SCAN, the others read: the run succeeds with the keys
// it read, and its last event, its log entry and the source's last-sync message say which
// database it skipped and why.
TEST_F(SyncServers, ARedisSyncThatSkippedADatabaseSaysSo) {
  std::atomic<int> selected{0};
  RedisFake fake([&](const std::vector<std::string>& c) {
    if (c[0] == "SELECT") selected = std::stoi(c[1]);
    if (auto a = RedisFake::setup_answer(c)) return *a;
    if (c[0] == "INFO") {
      const std::string info = "# Server\r\nredis_version:7.2.4\r\n";
      return RedisFake::bytes("$" + std::to_string(info.size()) + "\r\n" + info + "\r\n");
    }
    if (c[0] == "CONFIG") return RedisFake::bytes("*2\r\n$9\r\ndatabases\r\n$1\r\n2\r\n");
    if (c[0] == "SCAN" && selected == 1) return RedisFake::bytes("-NOPERM this user has no permissions\r\n");
    if (c[0] == "SCAN") return RedisFake::bytes("*2\r\n$1\r\n0\r\n*1\r\n$4\r\nkept\r\n");
    if (c[0] == "TYPE") return RedisFake::bytes("+string\r\n");
    return RedisFake::bytes(":-1\r\n");
  });
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::string id = create(b, {{"type", "redis"}, {"host", "127.0.0.1"}, {"port", fake.port()}});
  std::vector<json> events = sync(b, id);
  ASSERT_FALSE(events.empty());
  const std::string skipped = "Databases not read: db1: Failed to scan keys: NOPERM this user has no permissions";
  EXPECT_EQ(events.back()["status"], "completed") << events.back().dump();
  EXPECT_EQ(events.back()["error_message"], skipped) << events.back().dump();
  EXPECT_EQ(cache("SELECT error_message FROM sync_logs WHERE datasource_id = ? AND status = 'success' ORDER BY "
                  "start_time DESC LIMIT 1",
                  {id}),
            skipped);
  // The source's last-sync message names it too, and does not count it as done.
  EXPECT_EQ(cache("SELECT last_sync_message FROM datasources WHERE id = ?", {id}),
            "同步完成：1 个数据库；" + skipped);
  EXPECT_EQ(cache("SELECT COUNT(*) FROM redis_keys WHERE datasource_id = ?", {id}), "1");
  EXPECT_EQ(b.finish(), 0);
}

}  // namespace
}  // namespace vn::testing
