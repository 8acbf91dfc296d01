/*
 * Exercises the Kafka commands and the Kafka connector against a test cluster, with fake SOCKS5
 * proxies and a silent server standing in for bad networks. The command tests store a datasource
 * row, run a command by its id, and then compare both the flattened answer and the use_proxy value
 * left in the row. The connector tests skip that lookup: host, port and proxy come from a
 * ConnectionConfig, and the results are read back from metadata_objects and the sync progress. The
 * cancellation tests need a second thread, because the call under test blocks the main one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "connect_fixture.h"
#include "kafka_cluster.h"
#include "kinds/kafka/commands.h"
#include "kinds/kafka/connector.h"
#include "log/log.h"
#include "progress/progress.h"
#include "query/cancellation.h"
#include "socks5_fake.h"

namespace vn::kinds::kafka {
namespace {

using namespace std::chrono_literals;
using connect::testing::take;
using vn::testing::KafkaCluster;

// The two cancellation tests pass a longer first value, so that the cancel and not the time limit
// ends the call.
const KafkaTimings kQuickTimings{3000ms, 100ms};

class KafkaSource : public connect::testing::ConnectFixture {
 protected:
  // Folds success and failure into one string, so a single comparison checks both. A value [0,1]
  // becomes "<ok [0,1]>", which keeps an error text from passing as a result.
  std::string answer(Result<std::string> r) { return r ? "<ok " + *r + ">" : r.error(); }
  // Reads the column back from the database, so it shows what a command really stored: "0" for
  // direct, "1" for through the proxy.
  std::string mode(const std::string& id) { return column("SELECT use_proxy FROM datasources WHERE id = ?", {id}); }
  // Hides the fixture's version and fixes the batch id to "b-" plus the source id; the sync test's
  // SQL relies on this when it looks for 'b-k'.
  connect::SyncRun sync_run(const std::string& id) { return ConnectFixture::sync_run(id, "kafka", "b-" + id); }
};

TEST_F(KafkaSource, CommandsInTheSourceFrame) {
  KafkaCluster cluster(1);
  cluster.create_topic("t", 2);
  cluster.create_topic("proxy-logs", 1);
  // Puts three messages in partition 1, at offsets 0 to 2, with values padded to 10 characters:
  // "v1" plus eight x.
  cluster.fill("t", 1, 3, 10);
  const std::uint16_t port = cluster.broker_port(1);
  add_source("k", "kafka", "127.0.0.1", port);
  // Same reachable address as "k", so only the type can be the reason for its refusal below.
  add_source("mq", "rabbitmq", "127.0.0.1", port);
  // 70000 is above 65535, the highest TCP port.
  add_source("wide", "kafka", "127.0.0.1", 70000);
  // Stored user name and password change nothing: the client never authenticates.
  take(pool_->execute("UPDATE datasources SET username = 'u' WHERE id = 'k'"));

  EXPECT_EQ(answer(run(get_kafka_partitions(ctx_, "k", "t", kQuickTimings))), "<ok [0,1]>");
  const std::string messages = answer(run(get_kafka_messages(ctx_, "k", "t", 1, 1, 1, kQuickTimings)));
  // The timestamp varies from run to run, so the text before and after it is matched separately.
  // Together the two parts also show that the message at offset 1 is the only one returned.
  EXPECT_EQ(messages.rfind(R"(<ok [{"partition":1,"offset":1,"timestamp":")", 0), 0u) << messages;
  EXPECT_NE(messages.find(R"(","key":"k1","value":"v1xxxxxxxx"}]>)"), std::string::npos) << messages;
  EXPECT_EQ(answer(run(get_kafka_topics(ctx_, "mq", kQuickTimings))), "Data source not found or not Kafka type");
  EXPECT_EQ(answer(run(get_kafka_topics(ctx_, "wide", kQuickTimings))), "端口号无效");

  // A topic the cluster lacks is its answer, never a network failure, whatever its name says.
  vn::testing::Socks5Fake proxy(vn::testing::Socks5Mode::relay);
  set_proxy(proxy.address());
  EXPECT_EQ(answer(run(get_kafka_partitions(ctx_, "k", "proxy-missing", kQuickTimings))),
            "Failed to get partitions: Topic proxy-missing not found");
  EXPECT_EQ(mode("k"), "0");
  // The unchanged mode alone would not rule out a failed retry; zero accepted connections does.
  EXPECT_EQ(proxy.accepted(), 0);
}

TEST_F(KafkaSource, NetworkFailuresSwitchTheModeOnce) {
  KafkaCluster cluster(1);
  cluster.create_topic("t", 1);
  vn::testing::Socks5Fake proxy(vn::testing::Socks5Mode::relay);
  // Reachable only through the proxy: the name resolves nowhere else.
  add_source("hidden", "kafka", "only-the-proxy.invalid", cluster.broker_port(1));
  // Only the prefix is compared, as the rest is the detail of the connection error.
  EXPECT_EQ(answer(run(get_kafka_topics(ctx_, "hidden", kQuickTimings))).rfind("Failed to get topics: Connection failed: ", 0),
            0u);
  EXPECT_EQ(mode("hidden"), "0");  // no proxy set: no retry, nothing stored
  set_proxy(proxy.address());
  // Opened after the first failure, so the warning can only come from the call that has a proxy to
  // fall back on.
  log::ScopedCapture logs(log::Level::warn);
  EXPECT_EQ(answer(run(get_kafka_topics(ctx_, "hidden", kQuickTimings))), R"(<ok ["t"]>)");
  EXPECT_EQ(mode("hidden"), "1");
  EXPECT_TRUE(logs.sink().contains("Kafka connection failed, retrying with proxy fallback"));

  // Mode on, the proxy never answers, the broker does directly: switched back off.
  add_source("direct", "kafka", "127.0.0.1", cluster.broker_port(1), 1);
  vn::testing::Socks5Fake stalling(vn::testing::Socks5Mode::stall);
  set_proxy(stalling.address());
  EXPECT_EQ(answer(run(get_kafka_topics(ctx_, "direct", kQuickTimings))), R"(<ok ["t"]>)");
  EXPECT_EQ(mode("direct"), "0");
}

// A proxy that cannot carry the connection makes the library say only that the broker went
// away ("Disconnected while requesting ApiVersion ..."); the tunnel saw the proxy fail, so the
// command still goes direct and stores the mode off.
TEST_F(KafkaSource, AFailingProxyFallsBackToDirect) {
  KafkaCluster cluster(1);
  cluster.create_topic("t", 1);
  struct Case {
    const char* name;
    std::optional<vn::testing::Socks5Mode> mode;  // none: nothing listens at the proxy's address
  };
  const Case cases[] = {{"dead", std::nullopt},
                        {"refusing", vn::testing::Socks5Mode::refuse},
                        {"closing", vn::testing::Socks5Mode::close_at_once},
                        {"garbled", vn::testing::Socks5Mode::garbage},
                        {"dying", vn::testing::Socks5Mode::die_mid_relay}};
  // The case name doubles as the source id, so every case starts from its own row with the mode on
  // and cannot inherit a switch made by the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty for the "dead" case; otherwise the fake must outlive the command, and it is torn
    // down at the end of the iteration.
    std::optional<vn::testing::Socks5Fake> proxy;
    if (c.mode) {
      proxy.emplace(*c.mode);
      proxy->die_after = 8;
      set_proxy(proxy->address());
    } else {
      set_proxy("127.0.0.1:" + std::to_string(vn::testing::closed_port()));
    }
    add_source(c.name, "kafka", "127.0.0.1", cluster.broker_port(1), 1);
    log::ScopedCapture logs(log::Level::warn);
    EXPECT_EQ(answer(run(get_kafka_topics(ctx_, c.name, kQuickTimings))), R"(<ok ["t"]>)");
    EXPECT_EQ(mode(c.name), "0");
    // The warning has the same wording in both directions; here the retry is the direct one.
    EXPECT_TRUE(logs.sink().contains("Kafka connection failed, retrying with proxy fallback"));
  }
}

TEST_F(KafkaSource, ACancelledReadIsNotRetried) {
  KafkaCluster cluster(1);
  cluster.create_topic("t", 1);
  cluster.fill("t", 0, 3, 10);
  cluster.push_errors(1, 1, {{0, 5000}});
  vn::testing::Socks5Fake proxy(vn::testing::Socks5Mode::relay);
  set_proxy(proxy.address());
  add_source("k", "kafka", "127.0.0.1", cluster.broker_port(1));
  // The token can be found only once the command has registered its run, so the thread polls for
  // it, up to 500 times 5 ms, about 2.5 s. The further 200 ms lets the read get under way. If no
  // token turns up, nothing is cancelled and the answer check below fails.
  std::thread canceller([&] {
    for (int i = 0; i < 500; ++i) {
      if (auto token = query::query_cancellations().newest_run("k")) {
        std::this_thread::sleep_for(200ms);
        token->cancel();
        return;
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto r = run(get_kafka_messages(ctx_, "k", "t", 0, std::nullopt, std::nullopt, KafkaTimings{10s, 100ms}));
  // A std::thread destroyed while still joinable terminates the program, so it is joined before
  // anything else.
  canceller.join();
  EXPECT_EQ(answer(std::move(r)), "Failed to get messages: 查询已取消");
  EXPECT_EQ(mode("k"), "0");
  // A proxy was set, so a retry was possible; the cancel must not count as a network failure.
  EXPECT_EQ(proxy.accepted(), 0);
}

TEST_F(KafkaSource, ConnectorTestVersionAndSync) {
  KafkaCluster cluster(1);
  std::vector<std::string> topics;
  for (int i = 0; i < 250; ++i) topics.push_back("topic-" + std::to_string(i));
  cluster.create_topics(topics, 1);
  // The cluster now holds 251 topics, yet the sync must report 250: this internal one is left out.
  cluster.create_topic("__consumer_offsets", 1);
  vn::testing::Socks5Fake proxy(vn::testing::Socks5Mode::relay);
  const connect::ConnectionConfig hidden{"only-the-proxy.invalid", cluster.broker_port(1)};
  connect::ConnectionConfig proxied = hidden;
  proxied.socks5_proxy = proxy.address();
  auto via_proxy = make_kafka_connector(proxied, kQuickTimings);
  EXPECT_TRUE(run(via_proxy->test_connection()));
  EXPECT_EQ(run(via_proxy->get_version()).value(), "");  // through the proxy too
  EXPECT_EQ(via_proxy->check_version_compatibility(""), records::VersionCompatibility::supported);
  // The same host fails without the proxy, which proves that the calls above went through it.
  EXPECT_EQ(run(make_kafka_connector(hidden, kQuickTimings)->test_connection()).error().rfind("Connection failed: ", 0), 0u);

  // Host 'h' and port 1 are never dialled, since the connector uses its own config.
  take(pool_->execute("INSERT INTO datasources (id, name, type, host, port) VALUES ('k', 'n', 'kafka', 'h', 1)"));
  auto summary = run(via_proxy->sync_metadata(sync_run("k")));
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->message, "同步完成：250 个 Topic");
  EXPECT_EQ(summary->object_count, 250u);
  // Besides the count, this checks the row shape: top level, path equal to name, and a version 4
  // UUID as id. In the 36-character form the version digit follows 8+1+4+1 characters, hence
  // position 15.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects WHERE type = 'kafka_topic' AND path = name AND "
                  "parent_id IS NULL AND length(id) = 36 AND substr(id, 15, 1) = '4' AND sync_batch_id = 'b-k'"),
            250);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects WHERE name = '__consumer_offsets'"), 0);
  auto progress = run(sync::read_sync_progress("k"));
  ASSERT_TRUE(progress);
  // Topics are counted as tables in the progress record, and the database total stays 0.
  EXPECT_EQ(progress->total_tables, 250u);
  EXPECT_EQ(progress->tables_synced, 250u);
  EXPECT_EQ(progress->total_databases, 0u);
}

TEST_F(KafkaSource, SyncOfNoTopicsAndACancelWhileListing) {
  KafkaCluster cluster(1);
  take(pool_->execute("INSERT INTO datasources (id, name, type, host, port) VALUES ('e', 'n', 'kafka', 'h', 1)"));
  take(pool_->execute("INSERT INTO datasources (id, name, type, host, port) VALUES ('c', 'n', 'kafka', 'h', 1)"));
  auto connector = make_kafka_connector(connect::ConnectionConfig{"127.0.0.1", cluster.broker_port(1)}, kQuickTimings);
  // An empty cluster is a successful sync with a count of zero, not an error.
  auto none = run(connector->sync_metadata(sync_run("e")));
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->message, "同步完成：0 个 Topic");
  EXPECT_EQ(none->object_count, 0u);

  // A broker that never answers; the cancel does not wait for the listing's deadline.
  vn::testing::FakeServer silent(vn::testing::stay_silent());
  auto slow = make_kafka_connector(connect::ConnectionConfig{"127.0.0.1", silent.port()}, KafkaTimings{20s, 100ms});
  auto run_c = sync_run("c");
  std::thread canceller([&] {
    // Gives the sync time to be waiting on the silent server before the cancel arrives.
    std::this_thread::sleep_for(300ms);
    run(sync::cancel_sync_progress("c"));
  });
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = run(slow->sync_metadata(run_c));
  canceller.join();
  EXPECT_EQ(cancelled ? std::string("<ok>") : cancelled.error(), "SYNC_CANCELLED");
  // The cancel comes after about 0.3 s and the time limit is 20 s, so finishing under 5 s shows
  // that the cancel broke the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace vn::kinds::kafka
