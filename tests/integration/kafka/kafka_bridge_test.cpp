/*
 * Drives the bridge program's Kafka commands end to end against a mock cluster, once directly and
 * once through SOCKS5 proxies. Each test starts the mock before the bridge client, saves a data
 * source that points at one broker, then compares the JSON replies with offsets that follow from
 * the topic's setup. The proxy test also reads and edits the bridge's SQLite database while the
 * bridge runs, since the stored connection mode is not part of the replies it checks. The data
 * directory handed over in the environment is what ties the two together.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>

#include "bridge_answers.h"
#include "bridge_client.h"
#include "kafka_process.h"
#include "socks5_fake.h"
#include "temp_dir.h"
#include "test_env.h"

namespace vn::testing {
namespace {

using nlohmann::json;

class KafkaBridge : public ::testing::Test {
 protected:
  // The data directory set here must stay the one that local_value and local_sql open, or they
  // would look at a different database from the bridge's.
  std::map<std::string, std::string> bridge_env() const {
    return {{"VARNITUDE_DATA_DIR", (dir_.path / "data").string()},
            {"XDG_DATA_HOME", (dir_.path / "xdg").string()},
            {"TZ", "Asia/Shanghai"}};
  }
  // Returns the new source's id, or an empty string if the reply has none. The counter goes up
  // first, so the names within a test run "k 1", "k 2" and so on.
  std::string create(BridgeClient& b, const std::string& host, unsigned port) {
    json config = {{"name", "k " + std::to_string(++created_)}, {"type", "kafka"}, {"host", host}, {"port", port}};
    return ok(b.call("create_data_source", {{"config", config}})).value("id", "");
  }
  // One value of the local database, read beside the running program.
  std::string local_value(const std::string& sql) {
    // An empty result means that the open, the prepare or the step gave no row, so a comparison
    // with "0" also proves that the row exists.
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open((dir_.path / "data" / "data.db").c_str(), &db) == SQLITE_OK) {
      // The bridge may hold a lock on the same file, so wait up to 5 seconds for it instead of
      // failing at once.
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      // The text belongs to the statement, so it is copied into out before this call. Finalizing
      // must also come before the close, which refuses while a statement is open.
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  // A failed ASSERT_EQ leaves only this helper; the calling test goes on.
  void local_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path / "data" / "data.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Keeps the reply's order, so the comparisons check the sorting as well as the content.
  std::vector<std::int64_t> offsets(const json& messages) {
    std::vector<std::int64_t> out;
    for (const auto& m : messages) out.push_back(m["offset"].get<std::int64_t>());
    return out;
  }

  TempDir dir_{"vn-kafka-bridge"};
  int created_ = 0;
};

TEST_F(KafkaBridge, BrowseCommandsAndTheirArguments) {
  KafkaProcess cluster(VN_KAFKA_MOCK, {"--brokers", "3", "--topic", "orders:2:5:20"});
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  const std::string id = create(b, "127.0.0.1", cluster.broker_port(1));
  EXPECT_EQ(ok(b.call("get_kafka_topics", {{"id", id}})), json::array({"orders"}));
  EXPECT_EQ(ok(b.call("get_kafka_partitions", {{"id", id}, {"topic", "orders"}})), json::array({0, 1}));
  json newest = ok(b.call("get_kafka_messages", {{"id", id}, {"topic", "orders"}, {"partition", 0}, {"limit", 2}}));
  // Each partition holds five messages, offsets 0 to 4. With no start offset, a limit of 2 takes
  // the last two, newest first.
  EXPECT_EQ(offsets(newest), (std::vector<std::int64_t>{4, 3}));
  EXPECT_EQ(newest[0]["key"], "k4");
  EXPECT_EQ(newest[0]["partition"], 0);
  EXPECT_EQ(newest[0]["value"].get<std::string>().rfind("v4xx", 0), 0u);
  // The start offset is inclusive: from 1 with a limit of 2 the read covers 1 and 2, and the reply
  // still lists the newest first.
  EXPECT_EQ(offsets(ok(b.call("get_kafka_messages", {{"id", id},
                                                      {"topic", "orders"},
                                                      {"partition", 1},
                                                      {"startOffset", 1},
                                                      {"limit", 2}}))),
            (std::vector<std::int64_t>{2, 1}));
  // A null start offset is accepted like an absent one, and without a limit all five messages come
  // back.
  EXPECT_EQ(ok(b.call("get_kafka_messages", {{"id", id}, {"topic", "orders"}, {"partition", 1}, {"startOffset", nullptr}}))
                .size(),
            5u);

  const json base = {{"id", id}, {"topic", "orders"}, {"partition", 0}};
  struct Bad {
    std::string key;
    json value;
  };
  // Each case spoils one argument of a valid call: a negative, a fraction, a value one above the
  // 32-bit signed maximum, and a number sent as text.
  for (const Bad& bad : {Bad{"limit", -1}, Bad{"limit", 2.5}, Bad{"partition", 2147483648LL}, Bad{"startOffset", "1"}}) {
    json args = base;
    args[bad.key] = bad.value;
    EXPECT_EQ(err(b.call("get_kafka_messages", args)).rfind("invalid args `" + bad.key + "` for command `get_kafka_messages`: ", 0),
              0u)
        << bad.key << " " << bad.value.dump();
  }
  EXPECT_EQ(err(b.call("get_kafka_messages", {{"id", id}, {"topic", "orders"}})),
            "invalid args `partition` for command `get_kafka_messages`: command get_kafka_messages missing required "
            "key partition");
  // Topic names are case-sensitive, so "Orders" does not match "orders".
  EXPECT_EQ(err(b.call("get_kafka_partitions", {{"id", id}, {"topic", "Orders"}})),
            "Failed to get partitions: Topic Orders not found");
  EXPECT_EQ(err(b.call("get_kafka_messages", {{"id", id}, {"topic", "orders"}, {"partition", 5}})),
            "Failed to get messages: Failed to get partition client: Partition 5 not found in topic orders");
  EXPECT_EQ(b.finish(), 0);
}

TEST_F(KafkaBridge, FallbackAndBothProxies) {
  KafkaProcess cluster(VN_KAFKA_MOCK, {"--brokers", "3", "--topic", "orders:3:4:10"});
  Socks5Fake vpn(Socks5Mode::relay);  // relays every name to 127.0.0.1
  BridgeClient b(VARNITUDE_EXE, bridge_env());
  // The .invalid domain is reserved and never resolves, so a direct connection must fail, while
  // the relay can still reach the broker on its real port.
  const std::string hidden = create(b, "only-the-proxy.invalid", cluster.broker_port(1));
  const std::string mode = "SELECT use_proxy FROM datasources WHERE id = '" + hidden + "'";
  // No proxy set: the direct failure, nothing stored.
  EXPECT_EQ(err(b.call("get_kafka_topics", {{"id", hidden}})).rfind("Failed to get topics: Connection failed: ", 0), 0u);
  EXPECT_EQ(local_value(mode), "0");
  // With one: the retry goes through it, and the mode that worked is stored.
  ok(b.call("set_socks5_proxy", {{"addr", vpn.address()}}));
  EXPECT_EQ(offsets(ok(b.call("get_kafka_messages", {{"id", hidden}, {"topic", "orders"}, {"partition", 2}}))),
            (std::vector<std::int64_t>{3, 2, 1, 0}));
  EXPECT_EQ(local_value(mode), "1");
  // The cluster's own answer never switches the mode back, whatever its words.
  EXPECT_EQ(err(b.call("get_kafka_partitions", {{"id", hidden}, {"topic", "proxy dns timed out"}})),
            "Failed to get partitions: Topic proxy dns timed out not found");
  EXPECT_EQ(local_value(mode), "1");

  // The checks above need no outside servers and have already run by now. Missing servers fail the
  // test in CI but only skip the rest elsewhere.
  if (!env("VN_TEST_SOCKS5_PORT") || !env("VN_TEST_SOCKS5_AUTH_PORT")) {
    const std::string why = "SOCKS5 test servers not set: run through with-servers.sh";
    if (::vn::testing::in_ci()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const std::string host = *env("VN_TEST_SOCKS5_HOST");
  const std::string plain = host + ":" + *env("VN_TEST_SOCKS5_PORT");
  const std::string auth_port = *env("VN_TEST_SOCKS5_AUTH_PORT");
  const std::string login = *env("VN_TEST_SOCKS5_AUTH_USER") + ":" + *env("VN_TEST_SOCKS5_AUTH_PASSWORD") + "@" +
                            host + ":" + auth_port;
  const std::string id = create(b, "127.0.0.1", cluster.broker_port(1));
  // This broker is reachable directly, so the proxy mode is stored by hand; starting in direct
  // mode, the call would succeed without touching the proxy.
  local_sql("UPDATE datasources SET use_proxy = 1 WHERE id = '" + id + "'");
  for (const std::string& proxy : {plain, login}) {
    ok(b.call("set_socks5_proxy", {{"addr", proxy}}));
    EXPECT_EQ(offsets(ok(b.call("get_kafka_messages", {{"id", id}, {"topic", "orders"}, {"partition", 1}, {"limit", 2}}))),
              (std::vector<std::int64_t>{3, 2}))
        << proxy;
  }
  EXPECT_EQ(b.finish(), 0);
}

}  // namespace
}  // namespace vn::testing
