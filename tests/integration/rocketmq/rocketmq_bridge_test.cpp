/*
 * Runs the program against fake RocketMQ servers inside the test process and checks its commands,
 * its choice between proxy and direct connections, and the cancelling of a sync. The name server
 * fake hands out the broker fake's port, and broker_answer() scripts the broker by request code.
 * Creating a data source starts work in the background, so tests wait with settle(), or with
 * run_end() and run_gone(), before relying on a quiet program. The use_proxy column is read and
 * changed directly in the program's SQLite file while the program runs.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bridge_answers.h"
#include "bridge_client.h"
#include "rocketmq/rocketmq_fake.h"
#include "socks5_fake.h"
#include "temp_dir.h"
#include "test_env.h"

namespace vn::testing {
namespace {

using nlohmann::json;

// Copies the request's opaque number into the answer, which is how a RocketMQ client pairs a
// response with its request. Answers that consist only of header fields leave the body unset and
// fill `ext`.
FakeAnswer reply(int code, const RemotingRequestSeen& q, std::optional<std::string> body = std::nullopt,
                 std::map<std::string, std::string> ext = {}) {
  return FakeAnswer{response_frame(code, q.opaque, std::move(body), std::nullopt, std::move(ext))};
}

// The sync-progress events of `id` up to the end of its run: the last one.
json run_end(BridgeClient& b, const std::string& id) {
  // Parsing without exceptions turns a line that is not JSON into a value that is no object, so it
  // is skipped like other events, other ids and intermediate states. `out` is written only on a
  // match.
  auto ended = [&](const std::string& line, json& out) {
    json v = json::parse(line, nullptr, false);
    if (!v.is_object() || v.value("event", "") != "sync-progress") return false;
    const json& p = v["payload"];
    if (p.value("datasource_id", "") != id) return false;
    const std::string status = p.value("status", "");
    if (status != "completed" && status != "failed" && status != "cancelled") return false;
    out = p;
    return true;
  };
  json out;
  // Lines already collected in `others` are older than anything still to be read, so they go
  // first. Each one is removed as it is looked at, so a later wait for the same id cannot find the
  // same ending again.
  while (!b.others.empty()) {
    const std::string line = b.others.front();
    b.others.erase(b.others.begin());
    if (ended(line, out)) return out;
  }
  // The 30 seconds apply to each line, not to the whole run, so a sync that keeps reporting
  // progress may take longer.
  while (auto line = b.read_line(std::chrono::seconds(30))) {
    if (ended(*line, out)) return out;
  }
  // This failure does not stop the test, and the caller gets a null value.
  ADD_FAILURE() << "no end of the run of " << id;
  return out;
}

class RocketMQBridge : public ::testing::Test {
 protected:
  // The time zone is fixed because the expected message timestamps are written in Berlin local
  // time.
  RocketMQBridge()
      : broker_([](const RemotingRequestSeen& q) { return broker_answer(q); }),
        names_([this](const RemotingRequestSeen& q) {
          if (q.code == 106) {
            return reply(0, q, cluster_body({{"broker-a", {{"0", "10.0.0.7:" + std::to_string(broker_.port())}}}}));
          }
          return reply(0, q, R"({"queueDatas":[{"brokerName":"broker-a","readQueueNums":2}]})");
        }),
        bridge_(VARNITUDE_EXE, {{"VARNITUDE_DATA_DIR", (dir_.path / "data").string()},
                                {"XDG_DATA_HOME", (dir_.path / "xdg").string()},
                                {"TZ", "Europe/Berlin"}}) {}

  // Needs no fixture state, so a test can also use it as the fallback script of a broker of its
  // own.
  static FakeAnswer broker_answer(const RemotingRequestSeen& q) {
    switch (q.code) {
      case 21:
        // TBW102 is listed beside "orders" but must not show up in the topics the command returns,
        // and the same goes for CID_x among the groups below.
        return reply(0, q, R"({"topicConfigTable":{"TBW102":{},"orders":{"readQueueNums":2,"writeQueueNums":2,"perm":6}}})");
      case 201:
        return reply(0, q, R"({"subscriptionGroupTable":{"CID_x":{},"billing":{}}})");
      case 30:
        return reply(0, q, std::nullopt, {{"offset", "2"}});
      case 31:
        return reply(0, q, std::nullopt, {{"offset", "0"}});
      case 14:
        // Queue 0 has a consumer offset of 1, which with a maximum of 2 gives a lag of 2 - 1 = 1.
        // Queue 1 gets code 22 instead of an offset, and the test expects -1 for both its offset
        // and its lag.
        return q.ext.at("queueId") == "0" ? reply(0, q, std::nullopt, {{"offset", "1"}}) : reply(22, q);
      case 34:
        return reply(0, q);
      case 11: {
        StoredRecord r;
        r.queue_id = 1;
        r.queue_offset = 1;
        // 04:26:40 UTC on 2023-07-22, so 06:26:40 in Berlin at UTC+2. The stored time below falls
        // in November, at UTC+1, and 22:13:20.250 UTC becomes 23:13:20.250.
        r.born = 1'690'000'000'000;  // summer time in Berlin
        r.stored = 1'700'000'000'250;
        r.body = "{\"id\":7}";
        r.topic = "orders";
        // \x01 parts a name from its value and \x02 one pair from the next. The 17 is 4+1+2 for
        // KEYS, 1 for the separator and 4+1+4 for TAGS, so change it with the text. A hex escape
        // runs on over following hex digits, so a value starting with a to f or a digit would need
        // a split literal.
        r.properties = std::string("KEYS\x01k7\x02TAGS\x01paid", 17);
        return reply(0, q, stored_record(r));
      }
      default:
        return reply(1, q);
    }
  }

  // The counter keeps names distinct within a test. The password is a marker that the first test
  // looks for in the recorded requests.
  std::string create(const std::string& host, unsigned port) {
    json config = {{"name", "mq " + std::to_string(++created_)}, {"type", "rocketmq"}, {"host", host},
                   {"port", port}, {"password", "never-sent"}};
    return ok(bridge_.call("create_data_source", {{"config", config}}))["id"].get<std::string>();
  }

  std::string local(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_.path / "data" / "data.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "<null>";
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // Waits for the end of the sync the creation's check starts once it has stored its verdict.
  void settle(const std::string& id) {
    // The event has to come first: run_gone() takes a null progress for an ended run, so on its
    // own it could return before the sync has begun.
    run_end(bridge_, id);
    run_gone(id);
  }
  // Waits for the last step of a run that has announced its end: the entry of one that failed or
  // was cancelled goes, a completed one stays.
  void run_gone(const std::string& id) {
    // 800 tries 25 ms apart allow at least 20 seconds.
    for (int i = 0; i < 800; ++i) {
      const json p = ok(bridge_.call("get_sync_progress", {{"id", id}}));
      if (p.is_null() || p.value("status", "") == "completed") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "the sync of " << id << " did not end";
  }
  std::string use_proxy(const std::string& id) { return local("SELECT use_proxy FROM datasources WHERE id = '" + id + "'"); }
  // Changes the row behind the running program, so call it only once the source's background work
  // has settled; otherwise that work may write the same row.
  void set_use_proxy(const std::string& id, int on) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path / "data" / "data.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    const std::string sql = "UPDATE datasources SET use_proxy = " + std::to_string(on) + " WHERE id = '" + id + "'";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  // Members are built in this order and destroyed in reverse. bridge_ needs the directory for its
  // environment, and names_ reads the port of broker_ when it answers, so both must come after
  // what they use.
  TempDir dir_{"vn-rocketmq-bridge"};
  RocketMQFake broker_;
  RocketMQFake names_;
  BridgeClient bridge_;
  int created_ = 0;
};

TEST_F(RocketMQBridge, CommandsAnswerAndRefuseBadArguments) {
  const std::string id = create("127.0.0.1", names_.port());
  EXPECT_EQ(ok(bridge_.call("get_rocketmq_topics", {{"id", id}})),
            json::parse(R"([{"topic_name":"orders","read_queue_nums":2,"write_queue_nums":2,"perm":6}])"));
  EXPECT_EQ(ok(bridge_.call("get_rocketmq_topic_queues", {{"id", id}, {"topic", "orders"}})), json::parse("[0,1]"));
  EXPECT_EQ(ok(bridge_.call("get_rocketmq_messages", {{"id", id}, {"topic", "orders"}, {"queueId", 1}})),
            json::parse(R"([{"queue_id":1,"queue_offset":1,"born_timestamp":"2023-07-22 06:26:40","body":"{\"id\":7}",)"
                        R"("topic":"orders","tags":"paid","keys":"k7","store_timestamp":"2023-11-14 23:13:20.250"}])"));
  EXPECT_EQ(ok(bridge_.call("get_rocketmq_consumer_groups", {{"id", id}})), json::parse(R"([{"group_name":"billing"}])"));
  EXPECT_EQ(ok(bridge_.call("get_rocketmq_consumer_group_progress", {{"id", id}, {"group", "billing"}, {"topic", "orders"}})),
            json::parse(R"([{"queue_id":0,"consumer_offset":1,"min_offset":0,"max_offset":2,"lag":1},)"
                        R"({"queue_id":1,"consumer_offset":-1,"min_offset":0,"max_offset":2,"lag":-1}])"));
  // No request carries the stored password.
  for (const auto& q : broker_.requests()) EXPECT_EQ(q.header.find("never-sent"), std::string::npos);
  for (const auto& q : names_.requests()) EXPECT_EQ(q.header.find("never-sent"), std::string::npos);

  // The count is taken before the bad calls and compared after them, which shows that they are
  // refused before anything is sent to a server.
  const auto asked = names_.requests().size() + broker_.requests().size();
  // 1e2 is a whole number but a floating-point JSON value, and 2147483648 is one more than a
  // signed 32-bit integer can hold. The last two rows have a null topic and no group.
  const std::vector<std::pair<std::string, json>> bad{
      {"get_rocketmq_messages", {{"id", id}, {"topic", "orders"}, {"queueId", 0}, {"limit", -1}}},
      {"get_rocketmq_messages", {{"id", id}, {"topic", "orders"}, {"queueId", 0}, {"limit", 2.5}}},
      {"get_rocketmq_messages", {{"id", id}, {"topic", "orders"}, {"queueId", 0}, {"limit", 1e2}}},
      {"get_rocketmq_messages", {{"id", id}, {"topic", "orders"}, {"queueId", 2147483648LL}}},
      {"get_rocketmq_messages", {{"id", id}, {"topic", nullptr}, {"queueId", 0}}},
      {"get_rocketmq_consumer_group_progress", {{"id", id}, {"topic", "orders"}}},
  };
  for (const auto& [cmd, args] : bad) {
    const std::string text = err(bridge_.call(cmd, args));
    EXPECT_EQ(text.rfind("invalid args `", 0), 0u) << args.dump() << " " << text;
  }
  EXPECT_EQ(names_.requests().size() + broker_.requests().size(), asked);
  EXPECT_EQ(err(bridge_.call("get_rocketmq_topics", {{"id", "nope"}})), "Data source not found or not RocketMQ type");

  // The connection test and the version the health check stores.
  json r = ok(bridge_.call("test_connection", {{"id", id}}));
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["version"], "broker-a");
  EXPECT_EQ(bridge_.finish(), 0);
}

// The creation's background check and first sync settle before the mode is changed beside them.
TEST_F(RocketMQBridge, FallbackTable) {
  const std::string id = create("127.0.0.1", names_.port());
  settle(id);
  // Through the harness's proxy in proxy mode: it stays on.
  if (auto port = env("VN_TEST_SOCKS5_PORT")) {
    ok(bridge_.call("set_socks5_proxy", {{"addr", *env("VN_TEST_SOCKS5_HOST") + ":" + *port}}));
    set_use_proxy(id, 1);
    const auto before = broker_.accepted();
    EXPECT_EQ(ok(bridge_.call("get_rocketmq_consumer_groups", {{"id", id}})).size(), 1u);
    // A higher connection count shows that the answer came from the broker during this call.
    EXPECT_GT(broker_.accepted(), before);
    EXPECT_EQ(use_proxy(id), "1");
  } else if (::vn::testing::in_ci()) {
    FAIL() << "the SOCKS5 proxy of the test servers is required";
  }
  // A dead proxy in proxy mode: direct works, and is kept.
  ok(bridge_.call("set_socks5_proxy", {{"addr", "127.0.0.1:" + std::to_string(closed_port())}}));
  set_use_proxy(id, 1);
  EXPECT_EQ(ok(bridge_.call("get_rocketmq_topic_queues", {{"id", id}, {"topic", "orders"}})), json::parse("[0,1]"));
  EXPECT_EQ(use_proxy(id), "0");

  // A host only the proxy reaches.
  Socks5Fake vpn(Socks5Mode::relay);
  ok(bridge_.call("set_socks5_proxy", {{"addr", vpn.address()}}));
  // The top-level domain .invalid is reserved and never resolves, so a direct connection cannot
  // succeed and the relay is the only way.
  const std::string far = create("rocketmq.invalid", names_.port());
  settle(far);
  EXPECT_EQ(ok(bridge_.call("get_rocketmq_topics", {{"id", far}})).size(), 1u);
  EXPECT_EQ(use_proxy(far), "1");
  EXPECT_GE(vpn.requests().size(), 2u);

  // No proxy set, direct unreachable: the text, no retry, the mode unchanged.
  ok(bridge_.call("set_socks5_proxy", {{"addr", nullptr}}));
  const auto dead = closed_port();
  const std::string gone = create("127.0.0.1", dead);
  settle(gone);
  // 111 is ECONNREFUSED on Linux, so the expected text is tied to that platform.
  EXPECT_EQ(err(bridge_.call("get_rocketmq_topics", {{"id", gone}})),
            "Failed to connect to 127.0.0.1:" + std::to_string(dead) + ": Connection refused (os error 111)");
  EXPECT_EQ(use_proxy(gone), "0");
  EXPECT_EQ(bridge_.finish(), 0);
}

// A sync cancelled while its broker keeps the topic listing unanswered: the run ends cancelled
// at once, its connections close, and the next sync lists the topics.
TEST_F(RocketMQBridge, CancelWhileTheTopicsAreListed) {
  // Atomic because the fake's script reads it while the test thread clears it.
  std::atomic<bool> hold{true};
  RocketMQFake silent([&](const RemotingRequestSeen& q) {
    // Only code 21 is held back; everything else gets the usual script, so the sync gets as far as
    // the topic listing and stops there.
    return q.code == 21 && hold ? FakeAnswer{"", false, true} : broker_answer(q);
  });
  FakeCluster cluster;
  cluster.brokers = {{"broker-a", {{"0", "10.0.0.7:" + std::to_string(silent.port())}}}};
  RocketMQFake names(name_server_script(cluster));
  const std::string id = create("127.0.0.1", names.port());
  // The creation may have started a sync already; either way one runs now.
  const std::string started = ok(bridge_.call("sync_metadata", {{"id", id}}))["message"];
  EXPECT_TRUE(started == "同步已开始" || started == "同步正在进行中") << started;
  // True once the listing request has arrived and exactly one connection to the broker is open, so
  // the cancel below meets a sync that is waiting for its answer.
  auto listing = [&] {
    for (const auto& q : silent.requests()) {
      if (q.code == 21) return silent.open_connections() == 1;
    }
    return false;
  };
  for (int i = 0; i < 1000 && !listing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(listing());
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(ok(bridge_.call("cancel_sync", {{"id", id}})), true);
  EXPECT_EQ(run_end(bridge_, id)["status"], "cancelled");
  // That event is the command's; the run's own ending follows.
  run_gone(id);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10)) << "not the read deadline";
  // The sockets may close shortly after the run is gone, so this allows about 5 seconds before the
  // count is checked.
  for (int i = 0; i < 500 && silent.open_connections() + names.open_connections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(silent.open_connections() + names.open_connections(), 0);

  // Must be cleared before the next sync starts, or its listing would be held as well. This time
  // only "started" is accepted, since the cancelled run has gone.
  hold = false;
  EXPECT_EQ(ok(bridge_.call("sync_metadata", {{"id", id}}))["message"], "同步已开始");
  const json done = run_end(bridge_, id);
  EXPECT_EQ(done["status"], "completed") << done.dump();
  // The one table is "orders", the only topic left once TBW102 is dropped.
  EXPECT_EQ(done["total_tables"], 1) << done.dump();
  EXPECT_EQ(bridge_.finish(), 0);
}

}  // namespace
}  // namespace vn::testing
